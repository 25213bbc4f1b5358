// FFT, window, tone generators and the frequency shift.
//
// The tone times start at 0 with the program and are never reset, so only one
// test uses the A generators and only one the B generators (through
// ShiftFrequency): their expectations hold whether a test runs alone or with
// the whole program.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "IqSignal.h"

namespace {

constexpr double kToneTwoPi = 6.2831924;

struct Signal {
  std::vector<double> re, im;
};

Signal RandomSignal(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Signal s{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    s.re[i] = u(rng);
    s.im[i] = u(rng);
  }
  return s;
}

// X[k] = sum over j of x[j] e^(sign 2 pi i j k / n), term by term.
Signal DirectDft(const Signal& x, int sign) {
  const std::size_t n = x.re.size();
  Signal y{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += std::complex<double>(x.re[j], x.im[j]) * std::polar(1.0, angle);
    }
    y.re[k] = sum.real();
    y.im[k] = sum.imag();
  }
  return y;
}

void RunFft(Signal& s, int sign) {
  const auto n = static_cast<std::int32_t>(s.re.size());
  Fft(n, sign * 2.0 * std::numbers::pi / n, s.re.data(), s.im.data());
}

TEST(Fft, MatchesTheDirectDftBothWays) {
  std::mt19937 rng(7);
  for (std::size_t n : {1u, 2u, 4u, 8u, 16u, 64u, 256u, 1024u}) {
    for (int sign : {-1, +1}) {
      const Signal x = RandomSignal(n, rng);
      const Signal expected = DirectDft(x, sign);
      Signal y = x;
      RunFft(y, sign);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_NEAR(y.re[k], expected.re[k], 1e-11 * static_cast<double>(n)) << n << " " << sign << " " << k;
        ASSERT_NEAR(y.im[k], expected.im[k], 1e-11 * static_cast<double>(n)) << n << " " << sign << " " << k;
      }
    }
  }
}

TEST(Fft, ForwardThenInverseGivesNTimesTheInput) {
  std::mt19937 rng(8);
  for (std::size_t n : {2u, 32u, 4096u, 65536u}) {
    const Signal x = RandomSignal(n, rng);
    Signal y = x;
    RunFft(y, -1);
    RunFft(y, +1);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(y.re[i], static_cast<double>(n) * x.re[i], 1e-9 * static_cast<double>(n)) << n << " " << i;
      ASSERT_NEAR(y.im[i], static_cast<double>(n) * x.im[i], 1e-9 * static_cast<double>(n)) << n << " " << i;
    }
  }
}

// The transform as its steps read, twiddles computed in the passes: the
// kept tables and the four-wide butterflies must give exactly its values.
void AdvanceReversed(std::int32_t& r, std::int32_t first) {
  std::int32_t b = first;
  r ^= b;
  while (b > r) {
    b >>= 1;
    r ^= b;
  }
}

void StepByStepFft(std::int32_t n, double theta, double* re, double* im) {
  std::int32_t r = 0;
  for (std::int32_t i = 1; i <= n - 2; ++i) {
    AdvanceReversed(r, n / 2);
    if (i < r) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  for (std::int32_t h = 1; 2 * h <= n; h *= 2) {
    std::int32_t q = 0;
    for (std::int32_t g = 0; g < n; g += 2 * h) {
      const double wr = std::cos(theta * q), wi = std::sin(theta * q);
      AdvanceReversed(q, n / 4);
      for (std::int32_t j = g; j < g + h; ++j) {
        const std::int32_t k = j + h;
        const double tr = re[j] - re[k], ti = im[j] - im[k];
        re[j] += re[k];
        im[j] += im[k];
        re[k] = wr * tr - wi * ti;
        im[k] = wr * ti + wi * tr;
      }
    }
  }
}

TEST(Fft, GivesExactlyTheValuesOfItsSteps) {
  std::mt19937 rng(9);
  // Sizes and directions in turns, so that kept tables are reused and replaced.
  for (int round = 0; round < 2; ++round)
    for (std::int32_t n = 2; n <= 4096; n *= 2)
      for (int sign : {-1, +1}) {
        const Signal x = RandomSignal(static_cast<std::size_t>(n), rng);
        Signal expected = x, y = x;
        const double theta = sign * 2.0 * std::numbers::pi / n;
        StepByStepFft(n, theta, expected.re.data(), expected.im.data());
        Fft(n, theta, y.re.data(), y.im.data());
        ASSERT_EQ(y.re, expected.re) << n << " " << sign;
        ASSERT_EQ(y.im, expected.im) << n << " " << sign;
      }
}

TEST(Fft, ImpulseAndConstantOfEight) {
  Signal impulse{{1, 0, 0, 0, 0, 0, 0, 0}, std::vector<double>(8, 0.0)};
  RunFft(impulse, -1);
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(impulse.re[k], 1.0, 1e-15) << k;
    EXPECT_NEAR(impulse.im[k], 0.0, 1e-15) << k;
  }
  Signal constant{std::vector<double>(8, 1.0), std::vector<double>(8, 0.0)};
  RunFft(constant, -1);
  EXPECT_NEAR(constant.re[0], 8.0, 1e-15);
  for (int k = 0; k < 8; ++k) {
    if (k > 0) {
      EXPECT_NEAR(constant.re[k], 0.0, 1e-15) << k;
    }
    EXPECT_NEAR(constant.im[k], 0.0, 1e-15) << k;
  }
}

TEST(HannWindow, PeriodicFormWithItsOwnFactor) {
  double w[4];
  HannWindow(w, 4);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_NEAR(w[1], 0.4999968, 1e-7);
  EXPECT_NEAR(w[2], 0.99999999996, 1e-11);
  EXPECT_NEAR(w[3], 0.5000095, 1e-7);
}

// The only test of the A generators.
TEST(Tones, EachGeneratorKeepsItsOwnTime) {
  const double fs = 1000.0, f = 37.0, amplitude = 2.5;
  double cosA[40], sinA[25];
  GenCosA(fs, f, amplitude, cosA, 10);
  GenCosA(fs, f, amplitude, cosA + 10, 30);  // goes on where the first call stopped
  GenSinA(fs, f, amplitude, sinA, 25);       // starts at its own time 0
  double t = 0.0;
  for (int i = 0; i < 40; ++i) {
    EXPECT_NEAR(cosA[i], amplitude * std::cos(kToneTwoPi * f * t), 1e-12) << i;
    if (i < 25) {
      EXPECT_NEAR(sinA[i], amplitude * std::sin(kToneTwoPi * f * t), 1e-12) << i;
    }
    t += 1.0 / fs;
  }
}

// The only test of the B generators.
TEST(ShiftFrequency, QuarterRateTurnsByAQuarterAndRunsOn) {
  const double fs = 48000.0, f = fs / 4;
  double re[4] = {1, 1, 1, 1}, im[4] = {0, 0, 0, 0};
  ShiftFrequency(re, im, 4, fs, f);
  const double quarterRe[4] = {1, 0, -1, 0}, quarterIm[4] = {0, 1, 0, -1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(re[i], quarterRe[i], 2e-5) << i;
    EXPECT_NEAR(im[i], quarterIm[i], 2e-5) << i;
  }
  // The second call continues at sample 4, on an arbitrary complex input.
  double re2[3] = {0.5, -0.25, 2.0}, im2[3] = {0.75, 1.0, -0.5};
  const double inRe[3] = {0.5, -0.25, 2.0}, inIm[3] = {0.75, 1.0, -0.5};
  ShiftFrequency(re2, im2, 3, fs, f);
  double t = 0.0;
  for (int i = 0; i < 4; ++i) t += 1.0 / fs;
  for (int i = 0; i < 3; ++i) {
    const std::complex<double> expected =
        std::complex<double>(inRe[i], inIm[i]) * std::complex<double>(std::cos(kToneTwoPi * f * t), std::sin(kToneTwoPi * f * t));
    EXPECT_NEAR(re2[i], expected.real(), 1e-12) << i;
    EXPECT_NEAR(im2[i], expected.imag(), 1e-12) << i;
    t += 1.0 / fs;
  }
}

}  // namespace
