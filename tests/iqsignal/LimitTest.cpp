// Calls that break the caller's limits stop a test build at once, before any
// array is read or written past its size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <vector>

#include "IqSignal.h"

namespace {

// Pairs a label for the failure message with a call that breaks one limit.
struct BrokenLimit {
  const char* what;
  std::function<void()> call;
};

TEST(CallersLimits, AreCaughtInTestBuilds) {
  // The arrays are static so that the captureless lambdas can use them.
  static double h[16], d[16], x[64], y[256];
  static std::int16_t h16[16], d16[16], x16[64];
  const BrokenLimit cases[] = {
      {"tap count below 1", [] { FirState f; InitFir(f, h, 1, 0); }},
      {"resampler tap count below 1", [] { FirState f; InitResampler(f, h, 0, 2, 3); }},
      {"16-bit tap count below 1", [] { FirState16 f; InitFir16(f, h16, d16, 1, 0, 0); }},
      {"interpolator taps not a multiple of L",
       [] { FirState f; InitFirWithBuffer(f, h, d, 3, 10, 0, 0); FirInterpolate(f, x, 4, y); }},
      {"16-bit interpolator taps not a multiple of L",
       [] { FirState16 f; InitFir16(f, h16, d16, 3, 10, 0); FirInterpolate16(f, x16, 4, x16); }},
      {"decimator factor 0", [] { FirState f; InitFirWithBuffer(f, h, d, 0, 4, 0, 0); FirDecimate(f, x, 4); }},
      {"16-bit decimation of n not a multiple of the factor",
       [] { FirState16 f; InitFir16(f, h16, d16, 3, 6, 0); FirDecimate16(f, x16, 4); }},
      {"16-bit count above 32767",
       [] { FirState16 f; InitFir16(f, h16, d16, 1, 4, 0); FirRun16(f, x16, 32768); }},
      {"shift above 31", [] { FirState16 f; InitFir16(f, h16, d16, 1, 4, 32); }},
      {"FFT size not a power of two", [] { Fft(6, 1.0, x, y); }},
      {"frequency shift of more than 32767", [] { ShiftFrequency(x, y, 32768, 1.0, 0.1); }},
  };
  // Each call must end the process with the limit message. The label shows which case did not.
  for (const BrokenLimit& c : cases) EXPECT_DEATH(c.call(), "caller's limit broken") << c.what;
}

// The diagnostic of a coefficient index past the table comes first, then the
// stop.
TEST(CallersLimits, ResampleSaysDddBeforeItStops) {
  const auto resampleWithFiveTapsByTwo = [] {
    static double h[5] = {1, 2, 3, 4, 5};
    // stdout is pointed at stderr, so whatever is printed to stdout before the stop reaches the
    // stream that the death test matches.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    FirState f;
    // 5 taps with up 2 leaves taps % up at 1.
    InitResampler(f, h, 5, 2, 2);
    double in = 1.0, out[2];
    std::int32_t count = 0;
    Resample(f, &in, 1, out, count);
  };
  // The pattern requires "ddd" to appear before the limit message, which checks the order of the
  // two.
  EXPECT_DEATH(resampleWithFiveTapsByTwo(), "ddd.*caller's limit broken: taps % up == 0");
}

}  // namespace
