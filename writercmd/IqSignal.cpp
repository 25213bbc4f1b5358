// Signal processing of the I/Q side (see IqSignal.h).
#include "IqSignal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

// The caller's limits are checked in debug and test builds only: a broken
// limit is a programming fault of the caller, and the shipped writer never
// runs these operations on data of its own.
#if !defined(NDEBUG) || defined(ZT9300_TEST_HOOKS)
#define IQ_REQUIRE(cond) ((cond) ? void(0) : IqLimitBroken(#cond, __func__))
[[noreturn]] static void IqLimitBroken(const char* what, const char* where) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: caller's limit broken: %s\n", where, what);
  std::abort();
}
#else
#define IQ_REQUIRE(cond) ((void)0)
#endif

FirState g_Decim3A;
FirState g_Decim3B;
FirState g_Decim5A;
FirState g_Decim5B;

namespace {

constexpr std::int32_t kMax16 = 32767;

// A zeroed delay line of n doubles; a size in bytes past 32 bits fails like
// any other allocation.
double* NewDelayLine(std::int32_t n) {
  IQ_REQUIRE(n >= 1);
  if (n < 1 || static_cast<std::uint64_t>(n) * sizeof(double) > 0xFFFFFFFFull) throw std::bad_alloc();
  return new double[static_cast<std::size_t>(n)]();
}

// The position moves down by one, from 0 to size - 1.
template <typename T>
inline T Down(T position, std::int32_t size) {
  return static_cast<T>(position == 0 ? size - 1 : position - 1);
}

// sum over k < n of h[k] * d[(position + k) mod n], in the two contiguous runs
// of the circular history.
inline double CircularDot(const double* h, const double* d, std::int32_t position, std::int32_t n) {
  double y = 0.0;
  const std::int32_t first = n - position;
  for (std::int32_t k = 0; k < first; ++k) y += h[k] * d[position + k];
  for (std::int32_t k = first; k < n; ++k) y += h[k] * d[k - first];
  return y;
}

// The 16-bit products summed in a wrapping 32-bit accumulator, shifted right
// arithmetically, the low 16 bits kept.
inline std::int16_t Narrow16(std::uint32_t accumulator, std::int16_t shift) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(accumulator) >> shift);
}

inline std::int16_t CircularDot16(const FirState16& fir) {
  std::uint32_t acc = 0;
  std::int32_t q = fir.position;
  for (std::int32_t k = 0; k < fir.taps; ++k) {
    acc += static_cast<std::uint32_t>(std::int32_t{fir.coefficients[k]} * std::int32_t{fir.delay[q]});
    if (++q == fir.taps) q = 0;
  }
  return Narrow16(acc, fir.shift);
}

// Tone times, one per generator, in seconds since program start.
double g_TimeCosA = 0.0, g_TimeCosB = 0.0, g_TimeSinA = 0.0, g_TimeSinB = 0.0;

// The generators' factor in place of 2 pi.
constexpr double kToneTwoPi = 6.2831924;

template <double (*Fn)(double)>
void Tone(double& t, double fs, double f, double amplitude, double* output, std::int32_t n) {
  IQ_REQUIRE(n <= kMax16);
  for (std::int32_t i = 0; i < n; ++i) {
    output[i] = amplitude * Fn(kToneTwoPi * f * t);
    t += 1.0 / fs;
  }
}

double Cos(double x) { return std::cos(x); }
double Sin(double x) { return std::sin(x); }

void SetUpFir(FirState& fir, const double* coefficients, double* delay, std::int32_t factor, std::int32_t taps) {
  fir.delay = delay;
  fir.length = taps;
  fir.position = 0;
  fir.coefficients = coefficients;
  fir.factor = factor;
  fir.taps = taps;
  fir.phase = 0;
}

void SetRates(FirState& fir, std::int32_t up, std::int32_t down) {
  fir.up = up;
  fir.down = down;
  fir.accumulator = 0;
}

}  // namespace

void InitFir(FirState& fir, const double* coefficients, std::int32_t factor, std::int32_t taps) {
  SetUpFir(fir, coefficients, NewDelayLine(taps), factor, taps);
}

void InitFirWithBuffer(FirState& fir, const double* coefficients, double* delay, std::int16_t factor,
                       std::int16_t taps, std::int32_t up, std::int32_t down) {
  IQ_REQUIRE(taps >= 1);
  for (std::int32_t k = 0; k < taps; ++k) delay[k] = 0.0;
  SetUpFir(fir, coefficients, delay, factor, taps);
  SetRates(fir, up, down);
}

void InitResampler(FirState& fir, const double* coefficients, std::int32_t taps, std::int32_t up,
                   std::int32_t down) {
  SetUpFir(fir, coefficients, NewDelayLine(taps), 0, taps);
  SetRates(fir, up, down);
}

void InitFir16(FirState16& fir, const std::int16_t* coefficients, std::int16_t* delay, std::int16_t factor,
               std::int16_t taps, std::int16_t shift) {
  IQ_REQUIRE(taps >= 1);
  IQ_REQUIRE(shift >= 0 && shift <= 31);
  fir.taps = taps;
  fir.factor = factor;
  fir.position = 0;
  fir.shift = shift;
  fir.coefficients = coefficients;
  fir.delay = delay;
}

void FreeFir(FirState& fir) {
  delete[] fir.delay;
  fir.delay = nullptr;
}

std::int32_t FirRun(FirState& fir, double* samples, std::int32_t n) {
  IQ_REQUIRE(fir.taps >= 1);
  const std::int32_t taps = fir.taps;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = samples[i];
    samples[i] = CircularDot(fir.coefficients, fir.delay, fir.position, taps);
    fir.position = Down(fir.position, taps);
  }
  return n;
}

std::int32_t FirDecimate(FirState& fir, double* samples, std::int32_t n) {
  IQ_REQUIRE(fir.taps >= 1);
  IQ_REQUIRE(fir.factor >= 1);
  const std::int32_t taps = fir.taps;
  std::int32_t out = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = samples[i];
    if (fir.phase == 0) samples[out++] = CircularDot(fir.coefficients, fir.delay, fir.position, taps);
    fir.position = Down(fir.position, taps);
    fir.phase = fir.phase + 1 == fir.factor ? 0 : fir.phase + 1;
  }
  return out;
}

void FirInterpolate(FirState& fir, const double* input, std::int32_t n, double* output) {
  const std::int32_t taps = fir.taps, factor = fir.factor;
  IQ_REQUIRE(taps >= 1);
  IQ_REQUIRE(factor >= 1 && taps % factor == 0);
  const std::int32_t size = taps / factor;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = input[i];
    for (std::int32_t p = 0; p < factor; ++p) {
      double y = 0.0;
      std::int32_t q = fir.position;
      for (std::int32_t m = 0; m * factor + p < taps; ++m) {
        y += fir.coefficients[m * factor + p] * fir.delay[q];
        if (++q == size) q = 0;
      }
      *output++ = y;
    }
    fir.position = Down(fir.position, size);
  }
}

void Resample(FirState& fir, const double* input, std::int32_t n, double* output, std::int32_t& outputCount) {
  const std::int32_t taps = fir.length, up = fir.up, down = fir.down;
  IQ_REQUIRE(n <= kMax16);
  IQ_REQUIRE(taps >= 1 && up >= 1 && down >= 1);
  // Outside the caller's limits (fewer taps than up) the history still stays
  // within the delay line.
  const std::int32_t size = taps / up > 0 ? taps / up : 1;
  outputCount = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = input[i];
    fir.accumulator += up;
    while (fir.accumulator >= down) {
      fir.accumulator -= down;
      const std::int32_t p = up - 1 - fir.accumulator;
      for (std::int32_t m = 0; m * up < taps; ++m)
        if (m * up + p >= taps) std::fputs("ddd", stdout);
      IQ_REQUIRE(taps % up == 0);
      double y = 0.0;
      std::int32_t q = fir.position;
      for (std::int32_t m = 0; m * up + p < taps; ++m) {
        y += fir.coefficients[m * up + p] * fir.delay[q];
        if (++q == size) q = 0;
      }
      output[outputCount++] = y;
    }
    fir.position = Down(fir.position, size);
  }
}

std::int32_t FirRun16(FirState16& fir, std::int16_t* samples, std::int32_t n) {
  IQ_REQUIRE(n <= kMax16);
  IQ_REQUIRE(fir.taps >= 1);
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = samples[i];
    samples[i] = CircularDot16(fir);
    fir.position = Down(fir.position, fir.taps);
  }
  return n;
}

std::int32_t FirDecimate16(FirState16& fir, std::int16_t* samples, std::int32_t n) {
  IQ_REQUIRE(n <= kMax16);
  IQ_REQUIRE(fir.taps >= 1);
  IQ_REQUIRE(fir.factor >= 1 && n % fir.factor == 0);
  std::int32_t out = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = samples[i];
    if (i % fir.factor == 0) samples[out++] = CircularDot16(fir);
    fir.position = Down(fir.position, fir.taps);
  }
  return out;
}

void FirInterpolate16(FirState16& fir, const std::int16_t* input, std::int32_t n, std::int16_t* output) {
  const std::int32_t taps = fir.taps, factor = fir.factor;
  IQ_REQUIRE(n <= kMax16);
  IQ_REQUIRE(taps >= 1);
  IQ_REQUIRE(factor >= 1 && taps % factor == 0);
  const std::int32_t size = taps / factor;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = input[i];
    for (std::int32_t p = 0; p < factor; ++p) {
      std::uint32_t acc = 0;
      std::int32_t q = fir.position;
      for (std::int32_t m = 0; m * factor + p < taps; ++m) {
        acc += static_cast<std::uint32_t>(std::int32_t{fir.coefficients[m * factor + p]} * std::int32_t{fir.delay[q]});
        if (++q == size) q = 0;
      }
      *output++ = Narrow16(acc, fir.shift);
    }
    fir.position = Down(fir.position, size);
  }
}

std::int32_t ZeroStuff(std::int32_t factor, const double* input, std::int32_t n, double* output) {
  IQ_REQUIRE(factor >= 1);
  const std::int32_t total = n * factor;
  for (std::int32_t i = 0; i < total; ++i) output[i] = 0.0;
  for (std::int32_t i = 0; i < n; ++i) output[i * factor] = input[i];
  return total;
}

void GenCosA(double fs, double f, double amplitude, double* output, std::int32_t n) {
  Tone<Cos>(g_TimeCosA, fs, f, amplitude, output, n);
}
void GenCosB(double fs, double f, double amplitude, double* output, std::int32_t n) {
  Tone<Cos>(g_TimeCosB, fs, f, amplitude, output, n);
}
void GenSinA(double fs, double f, double amplitude, double* output, std::int32_t n) {
  Tone<Sin>(g_TimeSinA, fs, f, amplitude, output, n);
}
void GenSinB(double fs, double f, double amplitude, double* output, std::int32_t n) {
  Tone<Sin>(g_TimeSinB, fs, f, amplitude, output, n);
}

void ShiftFrequency(double* re, double* im, std::int32_t n, double fs, double f) {
  IQ_REQUIRE(n <= kMax16);
  if (n <= 0) return;
  std::vector<double> s(static_cast<std::size_t>(n)), c(static_cast<std::size_t>(n));
  GenSinB(fs, f, 1.0, s.data(), n);
  GenCosB(fs, f, 1.0, c.data(), n);
  for (std::int32_t i = 0; i < n; ++i) {
    const double r = re[i], m = im[i];
    re[i] = r * c[i] - m * s[i];
    im[i] = r * s[i] + m * c[i];
  }
}

void Fft(std::int32_t n, double theta, double* re, double* im) {
  IQ_REQUIRE(n >= 1 && (n & (n - 1)) == 0);
  // Bit-reversal permutation.
  std::int32_t r = 0;
  for (std::int32_t i = 1; i <= n - 2; ++i) {
    std::int32_t b = n / 2;
    r ^= b;
    while (b > r) {
      b >>= 1;
      r ^= b;
    }
    if (i < r) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  // Butterflies, the twiddle of each group in bit-reversed order.
  for (std::int32_t h = 1; 2 * h <= n; h *= 2) {
    std::int32_t q = 0;
    for (std::int32_t g = 0; g < n; g += 2 * h) {
      const double wr = std::cos(theta * q), wi = std::sin(theta * q);
      std::int32_t b = n / 4;
      q ^= b;
      while (b > q) {
        b >>= 1;
        q ^= b;
      }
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

void HannWindow(double* output, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) output[i] = 0.5 - 0.5 * std::cos(6.28316 * i / n);
}
