// The two stored low-pass designs, measured as compiled: their frequency
// response on a dense grid against the figures they must meet. Figures are
// read at the precision they are given in (±0.00045 admits 0.000451).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <numbers>
#include <ostream>
#include <span>
#include <vector>

#include "IqSignal.h"

namespace {

// A listed tap and how near the stored one must be: the listed values come
// from a design of their own, which ours follows to about 5e-8 at the centre
// and 1e-8 at the edges.
struct TapValue {
  int index;
  double value;
  double tolerance;
};
constexpr double kCentre = 1e-7, kEdge = 2e-8;

struct DesignFigures {
  const char* name;
  std::span<const double> taps;
  std::size_t tapCount;
  std::vector<TapValue> listedTaps;  // the centre, its neighbours and the first taps
  double sum;
  double passEdge, ripple, rippleHalfUnit;
  double stopEdge, attenuationDb;
  double minus3dB;
};

const DesignFigures kDesigns[] = {
    {"g_Lowpass151",
     std::span<const double>(g_Lowpass151, std::size(g_Lowpass151)),
     151,
     {{75, 0.2943185, kCentre}, {72, 0.03793465, kCentre}, {73, 0.1526504, kCentre}, {74, 0.2539821, kCentre},
      {0, -2.86e-06, kEdge}, {1, 9.66e-06, kEdge}, {2, 4.118e-05, kEdge}, {3, 8.895e-05, kEdge}},
     1.00055674,
     0.1333, 0.00056, 0.000005,
     0.1666, 104.8,
     0.1439},
    {"g_Lowpass251",
     std::span<const double>(g_Lowpass251, std::size(g_Lowpass251)),
     251,
     {{125, 0.1163507, kCentre}, {122, 0.09422547, kCentre}, {123, 0.1061756, kCentre}, {124, 0.1137543, kCentre},
      {0, 2.326e-05, kEdge}, {1, -4.9e-07, kEdge}, {2, -6.72e-06, kEdge}, {3, -1.705e-05, kEdge}},
     0.9995507,
     0.05, 0.00045, 0.000005,
     0.068, 86.9,
     0.0563},
};

void PrintTo(const DesignFigures& d, std::ostream* os) { *os << d.name; }

// |H(f)| of a symmetric filter: the centre tap plus the cosine pairs.
double Magnitude(std::span<const double> h, double f) {
  const std::size_t c = h.size() / 2;
  double a = h[c];
  for (std::size_t k = 0; k < c; ++k)
    a += 2.0 * h[k] * std::cos(2.0 * std::numbers::pi * f * static_cast<double>(c - k));
  return std::fabs(a);
}

class StoredDesign : public ::testing::TestWithParam<DesignFigures> {};

TEST_P(StoredDesign, IsLinearPhaseWithSevenDigitTaps) {
  const DesignFigures& d = GetParam();
  ASSERT_EQ(d.taps.size(), d.tapCount);
  double sum = 0.0;
  for (std::size_t k = 0; k < d.taps.size(); ++k) {
    EXPECT_EQ(d.taps[k], d.taps[d.taps.size() - 1 - k]) << "tap " << k;
    // The double nearest to a decimal of seven significant digits reads back
    // from its own seven-digit rendering.
    char text[32];
    std::snprintf(text, sizeof text, "%.6e", d.taps[k]);
    EXPECT_EQ(std::strtod(text, nullptr), d.taps[k]) << "tap " << k << " " << text;
    sum += d.taps[k];
  }
  for (const TapValue& t : d.listedTaps)
    EXPECT_NEAR(d.taps[static_cast<std::size_t>(t.index)], t.value, t.tolerance) << t.index;
  EXPECT_NEAR(sum, d.sum, 3e-7);
}

TEST_P(StoredDesign, MeetsItsBandFigures) {
  const DesignFigures& d = GetParam();
  constexpr int kGridPoints = 50000;
  double passDeviation = 0.0, stopPeak = 0.0;
  for (int i = 0; i <= kGridPoints; ++i) {
    const double f = 0.5 * i / kGridPoints;
    if (f <= d.passEdge) passDeviation = std::max(passDeviation, std::fabs(Magnitude(d.taps, f) - 1.0));
    if (f >= d.stopEdge) stopPeak = std::max(stopPeak, Magnitude(d.taps, f));
  }
  // The band edges themselves, which the grid need not hit.
  passDeviation = std::max(passDeviation, std::fabs(Magnitude(d.taps, d.passEdge) - 1.0));
  stopPeak = std::max(stopPeak, Magnitude(d.taps, d.stopEdge));
  EXPECT_LT(passDeviation, d.ripple + d.rippleHalfUnit);
  EXPECT_GE(-20.0 * std::log10(stopPeak), d.attenuationDb - 0.05);

  // The -3 dB point, by bisection across the transition band (falling there).
  const double level = std::pow(10.0, -3.0 / 20.0);
  double lo = d.passEdge, hi = d.stopEdge;
  ASSERT_GT(Magnitude(d.taps, lo), level);
  ASSERT_LT(Magnitude(d.taps, hi), level);
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (Magnitude(d.taps, mid) > level ? lo : hi) = mid;
  }
  EXPECT_NEAR(lo, d.minus3dB, 0.00005);
}

INSTANTIATE_TEST_SUITE_P(IqSignal, StoredDesign, ::testing::ValuesIn(kDesigns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
