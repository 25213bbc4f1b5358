// Signal processing of the I/Q side (see IqSignal.h).
#include "IqSignal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// The caller's limits stop a debug or test build at once: a broken limit is
// a programming fault of the caller. IQ_REQUIRE only checks. IQ_LIMIT also
// yields the condition, so that a shipped build leaves a call it cannot serve
// within the arrays' sizes undone rather than read or write past them.
#if !defined(NDEBUG) || defined(ZT9300_TEST_HOOKS)
[[noreturn]] static void IqLimitBroken(const char* what, const char* where) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: caller's limit broken: %s\n", where, what);
  std::abort();
}
#define IQ_LIMIT(cond) ((cond) ? true : (IqLimitBroken(#cond, __func__), false))
#else
#define IQ_LIMIT(cond) static_cast<bool>(cond)
#endif
#define IQ_REQUIRE(cond) static_cast<void>(IQ_LIMIT(cond))

FirState g_Decim3A;
FirState g_Decim3B;
FirState g_Decim5A;
FirState g_Decim5B;

namespace {

constexpr std::int32_t kMax16 = 32767;

// A zeroed delay line of n doubles; a size in bytes past 32 bits fails like
// any other allocation (and so does one that cannot hold a sample).
double* NewDelayLine(std::int32_t n) {
  if (!IQ_LIMIT(n >= 1) || static_cast<std::uint64_t>(n) * sizeof(double) > 0xFFFFFFFFull) throw std::bad_alloc();
  return new double[static_cast<std::size_t>(n)]();
}

// The samples of a polyphase history: taps div factor, where the caller keeps
// taps a multiple of factor; at least one, so that a record outside that limit
// still stays within its delay line.
inline std::int32_t PolyphaseSize(std::int32_t taps, std::int32_t factor) {
  return taps / factor > 0 ? taps / factor : 1;
}

// The position moves down by one, from 0 to size - 1.
template <typename T>
inline T Down(T position, std::int32_t size) {
  return static_cast<T>(position == 0 ? size - 1 : position - 1);
}

// Four doubles at a time. Only locals of this type, never arguments: it stays
// out of every function's calling convention, whichever clone runs.
typedef double V4 __attribute__((vector_size(32)));

// The AVX2 clone is picked by a resolver that runs while the program loads,
// before ThreadSanitizer has set itself up; its checks in the resolver crash
// the program, so that build keeps the plain version.
#if !defined(__SANITIZE_THREAD__)
#define ZT_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZT_AVX2_CLONES
#endif

// sum over k < n of a[k] * b[k], added up in sixteen partial sums: the same
// products, a different order of additions than one running sum (so results
// differ from it by rounding only).
ZT_AVX2_CLONES double Dot(const double* a, const double* b, std::int32_t n) {
  V4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    V4 a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + k, sizeof a0);
    std::memcpy(&a1, a + k + 4, sizeof a1);
    std::memcpy(&a2, a + k + 8, sizeof a2);
    std::memcpy(&a3, a + k + 12, sizeof a3);
    std::memcpy(&b0, b + k, sizeof b0);
    std::memcpy(&b1, b + k + 4, sizeof b1);
    std::memcpy(&b2, b + k + 8, sizeof b2);
    std::memcpy(&b3, b + k + 12, sizeof b3);
    s0 += a0 * b0;
    s1 += a1 * b1;
    s2 += a2 * b2;
    s3 += a3 * b3;
  }
  for (; k + 4 <= n; k += 4) {
    V4 a0, b0;
    std::memcpy(&a0, a + k, sizeof a0);
    std::memcpy(&b0, b + k, sizeof b0);
    s0 += a0 * b0;
  }
  s0 = (s0 + s1) + (s2 + s3);
  double y = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  for (; k < n; ++k) y += a[k] * b[k];
  return y;
}

// sum over k < n of h[k] * d[(position + k) mod n], in the two contiguous runs
// of the circular history.
inline double CircularDot(const double* h, const double* d, std::int32_t position, std::int32_t n) {
  const std::int32_t first = n - position;
  return Dot(h, d + position, first) + Dot(h + first, d, position);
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

// What a transform of size n and angle step theta needs besides its data:
// - the pairs (i, r), i < r, that the bit-reversal permutation swaps, in its
//   order: a counter r starts at 0, and for i = 1 .. n - 2 it advances as a
//   bit-reversed counter (first bit n / 2);
// - the twiddle of group g of every butterfly stage: w = cos(theta q) +
//   j sin(theta q), where q runs as a bit-reversed counter whose first bit is
//   n / 4, restarting at 0 in each stage; a stage of half-size h uses the
//   first n / (2h) of them.
// Computed once per size and angle step (the last two kept per thread, so a
// forward and an inverse transform take turns without recomputing); the
// values are those of computing them in the passes.
struct FftTables {
  std::int32_t n = 0;
  double theta = 0.0;
  std::vector<std::int32_t> swapI, swapR;
  std::vector<double> twRe, twIm;
};

// Advances a bit-reversed counter whose first bit is `first`.
inline std::int32_t NextReversed(std::int32_t r, std::int32_t first) {
  std::int32_t b = first;
  r ^= b;
  while (b > r) {
    b >>= 1;
    r ^= b;
  }
  return r;
}

const FftTables& FftTablesFor(std::int32_t n, double theta) {
  thread_local FftTables kept[2];
  thread_local int older = 0;
  for (const FftTables& t : kept)
    if (t.n == n && t.theta == theta) return t;
  FftTables& t = kept[older];
  older ^= 1;
  t.n = 0;  // not valid until filled
  t.swapI.clear();
  t.swapR.clear();
  for (std::int32_t i = 1, r = 0; i <= n - 2; ++i) {
    r = NextReversed(r, n / 2);
    if (i < r) {
      t.swapI.push_back(i);
      t.swapR.push_back(r);
    }
  }
  const auto groups = static_cast<std::size_t>(n / 2);
  t.twRe.resize(groups);
  t.twIm.resize(groups);
  std::int32_t q = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    t.twRe[g] = std::cos(theta * q);
    t.twIm[g] = std::sin(theta * q);
    q = NextReversed(q, n / 4);
  }
  t.n = n;
  t.theta = theta;
  return t;
}

// One stage's butterflies on the groups of half-size h that start in
// [begin, end): for each group start g and j = g .. g + h - 1, k = j + h:
// t = x[j] - x[k]; x[j] += x[k]; x[k] = w t, with the twiddle of the group's
// index g / 2h. From half-size 4 on, four j at a time.
__attribute__((always_inline)) inline void Stage(std::int32_t h, std::int32_t begin, std::int32_t end,
                                                 const double* twRe, const double* twIm, double* re, double* im) {
  if (h < 4) {
    for (std::int32_t g = begin, group = begin / (2 * h); g < end; g += 2 * h, ++group) {
      const double wr = twRe[group], wi = twIm[group];
      for (std::int32_t j = g; j < g + h; ++j) {
        const std::int32_t k = j + h;
        const double tr = re[j] - re[k], ti = im[j] - im[k];
        re[j] += re[k];
        im[j] += im[k];
        re[k] = wr * tr - wi * ti;
        im[k] = wr * ti + wi * tr;
      }
    }
    return;
  }
  for (std::int32_t g = begin, group = begin / (2 * h); g < end; g += 2 * h, ++group) {
    const double w0 = twRe[group], w1 = twIm[group];
    const V4 wr = {w0, w0, w0, w0}, wi = {w1, w1, w1, w1};
    for (std::int32_t j = g; j < g + h; j += 4) {
      const std::int32_t k = j + h;
      V4 rj, ij, rk, ik;
      std::memcpy(&rj, re + j, sizeof rj);
      std::memcpy(&ij, im + j, sizeof ij);
      std::memcpy(&rk, re + k, sizeof rk);
      std::memcpy(&ik, im + k, sizeof ik);
      const V4 tr = rj - rk, ti = ij - ik;
      rj += rk;
      ij += ik;
      rk = wr * tr - wi * ti;
      ik = wr * ti + wi * tr;
      std::memcpy(re + j, &rj, sizeof rj);
      std::memcpy(im + j, &ij, sizeof ij);
      std::memcpy(re + k, &rk, sizeof rk);
      std::memcpy(im + k, &ik, sizeof ik);
    }
  }
}

// Every stage on the permuted data. A group never reaches past the aligned
// block of its size, so the small stages run block by block while a block of
// both arrays stays in the first-level cache, then the large stages over the
// whole; each element sees the same operations in the same order.
ZT_AVX2_CLONES void Butterflies(std::int32_t n, const double* twRe, const double* twIm, double* re, double* im) {
  constexpr std::int32_t kBlock = 2048;
  const std::int32_t block = n < kBlock ? n : kBlock;
  for (std::int32_t b = 0; b < n; b += block)
    for (std::int32_t h = 1; 2 * h <= block; h *= 2) Stage(h, b, b + block, twRe, twIm, re, im);
  for (std::int32_t h = block; 2 * h <= n; h *= 2) Stage(h, 0, n, twRe, twIm, re, im);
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
  if (!IQ_LIMIT(fir.taps >= 1)) return 0;
  const std::int32_t taps = fir.taps;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = samples[i];
    samples[i] = CircularDot(fir.coefficients, fir.delay, fir.position, taps);
    fir.position = Down(fir.position, taps);
  }
  return n;
}

std::int32_t FirDecimate(FirState& fir, double* samples, std::int32_t n) {
  if (!IQ_LIMIT(fir.taps >= 1 && fir.factor >= 1)) return 0;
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
  if (!IQ_LIMIT(taps >= 1 && factor >= 1)) return;
  IQ_REQUIRE(taps % factor == 0);
  const std::int32_t size = PolyphaseSize(taps, factor);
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
  outputCount = 0;
  IQ_REQUIRE(n <= kMax16);
  if (!IQ_LIMIT(taps >= 1 && up >= 1 && down >= 1)) return;
  const std::int32_t size = PolyphaseSize(taps, up);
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
  if (!IQ_LIMIT(fir.taps >= 1)) return 0;
  for (std::int32_t i = 0; i < n; ++i) {
    fir.delay[fir.position] = samples[i];
    samples[i] = CircularDot16(fir);
    fir.position = Down(fir.position, fir.taps);
  }
  return n;
}

std::int32_t FirDecimate16(FirState16& fir, std::int16_t* samples, std::int32_t n) {
  IQ_REQUIRE(n <= kMax16);
  if (!IQ_LIMIT(fir.taps >= 1 && fir.factor >= 1)) return 0;
  IQ_REQUIRE(n % fir.factor == 0);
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
  if (!IQ_LIMIT(taps >= 1 && factor >= 1)) return;
  IQ_REQUIRE(taps % factor == 0);
  const std::int32_t size = PolyphaseSize(taps, factor);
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
  if (!IQ_LIMIT(factor >= 1)) return 0;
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
  if (!IQ_LIMIT(n >= 1 && (n & (n - 1)) == 0) || n < 2) return;
  const FftTables& t = FftTablesFor(n, theta);
  for (std::size_t s = 0; s < t.swapI.size(); ++s) {
    std::swap(re[t.swapI[s]], re[t.swapR[s]]);
    std::swap(im[t.swapI[s]], im[t.swapR[s]]);
  }
  Butterflies(n, t.twRe.data(), t.twIm.data(), re, im);
}

void HannWindow(double* output, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) output[i] = 0.5 - 0.5 * std::cos(6.28316 * i / n);
}
