// The filters against straightforward sums over the whole input history, fed
// in blocks of uneven lengths so that the circular delay lines wrap and the
// phases carry across calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "IqSignal.h"

namespace {

// Values are drawn uniformly from -1 to 1 by the caller's generator; each test seeds its own with
// a fixed number, so every run sees the same inputs.
std::vector<double> RandomDoubles(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

// The range covers every 16-bit value, -32768 included, so products and their sums reach past 32
// bits and the wrap is exercised.
std::vector<std::int16_t> RandomInt16(std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> u(-32768, 32767);
  std::vector<std::int16_t> v(n);
  for (std::int16_t& x : v) x = static_cast<std::int16_t>(u(rng));
  return v;
}

// Block lengths that add up to total: 1, 2, 3, ... cycling, cut to fit.
std::vector<std::int32_t> UnevenBlocks(std::int32_t total) {
  std::vector<std::int32_t> blocks;
  // len runs 1, 2, ..., 37 and then back to 1, since 37 % 37 + 1 is 1; the last block is cut to
  // what is left, so total 5 gives 1, 2, 2.
  for (std::int32_t len = 1, done = 0; done < total; len = len % 37 + 1) {
    const std::int32_t b = std::min(len, total - done);
    blocks.push_back(b);
    done += b;
  }
  return blocks;
}

// sum over the taps k with k = m * stride + offset < taps of h[k] * x[i - m];
// samples before the input's start are 0.
double Reference(std::span<const double> h, std::span<const double> x, std::int64_t i, std::int32_t stride = 1,
                 std::int32_t offset = 0) {
  double y = 0.0;
  // m steps back through the input while the tap index m * stride + offset stays inside h. With
  // stride 4, offset 1 and 36 taps, the taps used are 1, 5, ..., 33 against x[i], x[i-1], ...,
  // x[i-8].
  for (std::int64_t m = 0; m * stride + offset < static_cast<std::int64_t>(h.size()) && i - m >= 0; ++m)
    y += h[static_cast<std::size_t>(m * stride + offset)] * x[static_cast<std::size_t>(i - m)];
  return y;
}

// The 16-bit twin: a wrapping 32-bit sum, shifted right, low 16 bits.
std::int16_t Reference16(std::span<const std::int16_t> h, std::span<const std::int16_t> x, std::int64_t i, int shift,
                         std::int32_t stride = 1, std::int32_t offset = 0) {
  std::int64_t y = 0;
  for (std::int64_t m = 0; m * stride + offset < static_cast<std::int64_t>(h.size()) && i - m >= 0; ++m)
    y += std::int64_t{h[static_cast<std::size_t>(m * stride + offset)]} * x[static_cast<std::size_t>(i - m)];
  // Only the low 32 bits of the exact sum are kept, read back as signed. The shift on a negative
  // value is arithmetic, and the cast to int16 keeps the low 16 bits.
  const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(y & 0xFFFFFFFF));
  return static_cast<std::int16_t>(wrapped >> shift);
}

// With a 4-tap line, the impulse's outputs are h[0] to h[3]; after that it has left the delay line
// and the output is 0.
TEST(FirRun, UnitImpulseGivesTheCoefficientsNewestFirst) {
  const double h[] = {0.5, -0.25, 0.125, 2.0};
  FirState fir;
  InitFir(fir, h, 1, 4);
  std::vector<double> x = {1, 0, 0, 0, 0, 0};
  // FirRun filters in place and returns the count it was given.
  EXPECT_EQ(FirRun(fir, x.data(), 6), 6);
  EXPECT_EQ(x, (std::vector<double>{0.5, -0.25, 0.125, 2.0, 0, 0}));
  FreeFir(fir);
  // FreeFir releases the delay line and leaves the pointer null.
  EXPECT_EQ(fir.delay, nullptr);
}

TEST(FirRun, MatchesTheReferenceAcrossBlocks) {
  std::mt19937 rng(1);
  const auto h = RandomDoubles(151, rng);
  const auto x = RandomDoubles(1000, rng);
  FirState fir;
  InitFir(fir, h.data(), 1, 151);
  std::vector<double> y = x;
  std::int32_t at = 0;
  // The running offset relies on FirRun returning b. Blocks shorter than the 151 taps make the
  // circular line wrap in the middle of calls.
  for (std::int32_t b : UnevenBlocks(1000)) at += FirRun(fir, y.data() + at, b);
  for (std::int64_t i = 0; i < 1000; ++i) ASSERT_NEAR(y[i], Reference(h, x, i), 1e-12) << i;
  FreeFir(fir);
}

TEST(FirDecimate, PhaseCarriesAcrossBlocks) {
  const double h[] = {1.0, 0.1, 0.01};
  FirState fir;
  InitFir(fir, h, 3, 3);
  std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // With factor 3, outputs come at inputs 0 and 3, written to the front of the block. The output
  // at input 3 is 4 + 0.1 * 3 + 0.01 * 2.
  ASSERT_EQ(FirDecimate(fir, x.data(), 4), 2);
  EXPECT_DOUBLE_EQ(x[0], 1.0);                     // input 0
  EXPECT_DOUBLE_EQ(x[1], 4.0 + 0.3 + 0.02);        // input 3
  // Four inputs have been taken, one past the output at 3. The next output therefore falls two
  // samples in, at input 6, and not at the block's first sample.
  ASSERT_EQ(FirDecimate(fir, x.data() + 4, 6), 2);
  EXPECT_DOUBLE_EQ(x[4], 7.0 + 0.6 + 0.05);        // input 6
  EXPECT_DOUBLE_EQ(x[5], 10.0 + 0.9 + 0.08);       // input 9
  FreeFir(fir);
}

// The device object's use: the stored designs by 3 and by 5.
TEST(FirDecimate, StoredDesignsMatchTheReference) {
  struct Case {
    const double* h;
    std::int32_t taps, factor;
  };
  std::mt19937 rng(2);
  // Each case gets fresh random input from the one generator.
  for (const Case& c : {Case{g_Lowpass151, 151, 3}, Case{g_Lowpass251, 251, 5}}) {
    const auto x = RandomDoubles(3000, rng);
    FirState fir;
    InitFir(fir, c.h, c.factor, c.taps);
    std::vector<double> block = x, out;
    std::int32_t at = 0;
    for (std::int32_t b : UnevenBlocks(3000)) {
      const std::int32_t made = FirDecimate(fir, block.data() + at, b);
      // The decimator writes its outputs at the front of the block it was given, so only the first
      // made values are copied out.
      out.insert(out.end(), block.begin() + at, block.begin() + at + made);
      at += b;
    }
    // 3000 divides by both 3 and 5, so the totals are 1000 and 600, however the blocks split the
    // phase.
    ASSERT_EQ(out.size(), 3000u / c.factor);
    const std::span<const double> h(c.h, static_cast<std::size_t>(c.taps));
    for (std::size_t j = 0; j < out.size(); ++j)
      ASSERT_NEAR(out[j], Reference(h, x, static_cast<std::int64_t>(j) * c.factor), 1e-12) << c.taps << " " << j;
    FreeFir(fir);
  }
}

// Each input gives L outputs. Output p uses taps p, p + L, p + 2L, ..., which is why the reference
// is called with stride L and offset p. The 36 taps are a multiple of L.
TEST(FirInterpolate, EachInputGivesItsPhasesInOrder) {
  std::mt19937 rng(3);
  const std::int32_t L = 4, taps = 36;
  const auto h = RandomDoubles(taps, rng);
  const auto x = RandomDoubles(300, rng);
  FirState fir;
  InitFir(fir, h.data(), L, taps);
  std::vector<double> y(x.size() * L);
  std::int32_t at = 0;
  for (std::int32_t b : UnevenBlocks(300)) {
    // The outputs of block input at land at at * L.
    FirInterpolate(fir, x.data() + at, b, y.data() + at * L);
    at += b;
  }
  for (std::int64_t i = 0; i < 300; ++i)
    for (std::int32_t p = 0; p < L; ++p)
      ASSERT_NEAR(y[static_cast<std::size_t>(i * L + p)], Reference(h, x, i, L, p), 1e-12) << i << " " << p;
  FreeFir(fir);
}

// Output j comes from the input i at which the accumulator passes down for
// the (j+1)-th time; its phase is up - 1 - what the accumulator keeps.
std::vector<double> ResampleReference(std::span<const double> h, std::span<const double> x, std::int32_t up,
                                      std::int32_t down) {
  std::vector<double> y;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(x.size()); ++i)
    for (std::int64_t j = static_cast<std::int64_t>(y.size()); (j + 1) * down <= (i + 1) * up; ++j) {
      // For up 2 and down 3: at input 1, kept is 4 - 3 = 1, so the phase is 0. At input 2, kept is
      // 6 - 6 = 0, so the phase is 1.
      const auto kept = static_cast<std::int32_t>((i + 1) * up - (j + 1) * down);
      y.push_back(Reference(h, x, i, up, up - 1 - kept));
    }
  return y;
}

TEST(Resample, TwoOverThreeGivesTwoOutputsPerThreeInputs) {
  const double h[] = {1.0, 10.0};
  FirState fir;
  InitResampler(fir, h, 2, 2, 3);
  // These are the per-input counts that ResampleReference gives for up 2 and down 3: the pattern
  // 0, 1, 1 repeats every three inputs.
  const std::vector<std::int32_t> expected = {0, 1, 1, 0, 1, 1, 0, 1, 1};
  double y[2];
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double x = static_cast<double>(i + 1);
    // Starting at -1 shows that Resample wrote the count, even when the count is 0.
    std::int32_t count = -1;
    Resample(fir, &x, 1, y, count);
    EXPECT_EQ(count, expected[i]) << "input " << i;
  }
  FreeFir(fir);
}

TEST(Resample, MatchesTheReferenceForSeveralRatios) {
  struct Case {
    std::int32_t up, down, taps;
  };
  std::mt19937 rng(4);
  // The cases cover a pure downsampler (1/4) and a pure upsampler (4/1). Every tap count is a
  // multiple of its up.
  for (const Case& c : {Case{2, 3, 24}, Case{3, 2, 30}, Case{5, 7, 55}, Case{1, 4, 9}, Case{4, 1, 16}}) {
    const auto h = RandomDoubles(static_cast<std::size_t>(c.taps), rng);
    const auto x = RandomDoubles(400, rng);
    FirState fir;
    InitResampler(fir, h.data(), c.taps, c.up, c.down);
    // The resampler leaves factor at 0 and length at the tap count.
    EXPECT_EQ(fir.factor, 0);
    EXPECT_EQ(fir.length, c.taps);
    std::vector<double> y;
    std::int32_t at = 0;
    for (std::int32_t b : UnevenBlocks(400)) {
      // Room for n * up / down raised to the next whole number.
      std::vector<double> out(static_cast<std::size_t>((b * c.up + c.down - 1) / c.down));
      std::int32_t count = -1;
      Resample(fir, x.data() + at, b, out.data(), count);
      ASSERT_LE(count, static_cast<std::int32_t>(out.size()));
      y.insert(y.end(), out.begin(), out.begin() + count);
      at += b;
    }
    const auto ref = ResampleReference(h, x, c.up, c.down);
    // The total count must also match, so no output is lost or doubled where blocks meet.
    ASSERT_EQ(y.size(), ref.size()) << c.up << "/" << c.down;
    for (std::size_t j = 0; j < y.size(); ++j) ASSERT_NEAR(y[j], ref[j], 1e-12) << c.up << "/" << c.down << " " << j;
    FreeFir(fir);
  }
}

TEST(InitFirWithBuffer, ClearsTheCallersDelayLineAndSetsTheRates) {
  const double h[] = {1.0, 2.0, 3.0, 4.0};
  // The 9s show that init clears the caller's buffer. The buffer stays the caller's: no FreeFir is
  // called here.
  double delay[4] = {9, 9, 9, 9};
  FirState fir;
  // A nonzero accumulator beforehand shows that init resets it to 0.
  fir.accumulator = 5;
  // The arguments are factor 2, 4 taps, up 2 and down 3.
  InitFirWithBuffer(fir, h, delay, 2, 4, 2, 3);
  EXPECT_EQ(fir.delay, delay);
  for (double d : delay) EXPECT_EQ(d, 0.0);
  EXPECT_EQ(fir.taps, 4);
  EXPECT_EQ(fir.length, 4);
  EXPECT_EQ(fir.factor, 2);
  EXPECT_EQ(fir.up, 2);
  EXPECT_EQ(fir.down, 3);
  EXPECT_EQ(fir.accumulator, 0);
  double x[3] = {1, 0, 0};
  // Three inputs with factor 2 give outputs at inputs 0 and 2. Here n need not be a multiple of
  // the factor. The second output is h[2] * 1 = 3.
  EXPECT_EQ(FirDecimate(fir, x, 3), 2);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], 3.0);
}

TEST(FirRun16, WrapsAndKeepsTheLowSixteenBits) {
  const std::int16_t h[] = {32767, 32767};
  std::int16_t delay[2] = {0, 0};
  FirState16 fir;
  // The arguments are factor 1, 2 taps and a shift of 15; the delay line is the caller's array.
  InitFir16(fir, h, delay, 1, 2, 15);
  std::int16_t x[2] = {32767, 32767};
  EXPECT_EQ(FirRun16(fir, x, 2), 2);
  // 32767 * 32767 = 1,073,676,289, and shifting right by 15 gives 32766.
  EXPECT_EQ(x[0], 32766);
  EXPECT_EQ(x[1], -4);  // 2,147,352,578 >> 15 = 65,532
}

TEST(Filters16, MatchTheReference) {
  std::mt19937 rng(5);
  const std::int16_t taps = 12, factor = 3;
  const auto h = RandomInt16(taps, rng);
  const auto x = RandomInt16(600, rng);
  // A shift of 0 keeps the low 16 bits of the wrapped sum. A shift of 31, the largest allowed,
  // leaves only 0 or -1.
  for (std::int16_t shift : {std::int16_t{0}, std::int16_t{9}, std::int16_t{31}}) {
    std::vector<std::int16_t> delay(taps, 0);
    FirState16 fir;

    InitFir16(fir, h.data(), delay.data(), 1, taps, shift);
    std::vector<std::int16_t> run = x;
    std::int32_t at = 0;
    for (std::int32_t b : UnevenBlocks(600)) at += FirRun16(fir, run.data() + at, b);
    for (std::int64_t i = 0; i < 600; ++i) ASSERT_EQ(run[i], Reference16(h, x, i, shift)) << shift << " " << i;

    // The delay line is zeroed before each new filter, so each starts from silence, as the
    // reference assumes.
    std::fill(delay.begin(), delay.end(), 0);
    InitFir16(fir, h.data(), delay.data(), factor, taps, shift);
    std::vector<std::int16_t> dec = x, out;
    at = 0;
    // The 16-bit decimator takes only counts that are multiples of the factor, so the blocks are
    // whole groups of 3 inputs.
    for (std::int32_t b : UnevenBlocks(600 / factor)) {
      const std::int32_t n = b * factor;
      const std::int32_t made = FirDecimate16(fir, dec.data() + at, n);
      // The decimator must make exactly n / factor outputs for a whole group.
      ASSERT_EQ(made, n / factor);
      out.insert(out.end(), dec.begin() + at, dec.begin() + at + made);
      at += n;
    }
    ASSERT_EQ(out.size(), 600u / factor);
    for (std::size_t j = 0; j < out.size(); ++j)
      ASSERT_EQ(out[j], Reference16(h, x, static_cast<std::int64_t>(j) * factor, shift)) << shift << " " << j;

    std::fill(delay.begin(), delay.end(), 0);
    // The same 12 taps are used, now as an interpolator by 3; 12 is a multiple of 3.
    InitFir16(fir, h.data(), delay.data(), factor, taps, shift);
    std::vector<std::int16_t> up(x.size() * factor);
    at = 0;
    for (std::int32_t b : UnevenBlocks(600)) {
      FirInterpolate16(fir, x.data() + at, b, up.data() + at * factor);
      at += b;
    }
    for (std::int64_t i = 0; i < 600; ++i)
      for (std::int32_t p = 0; p < factor; ++p)
        ASSERT_EQ(up[static_cast<std::size_t>(i * factor + p)], Reference16(h, x, i, shift, factor, p))
            << shift << " " << i << " " << p;
  }
}

TEST(ZeroStuff, PutsEachInputAtTheStartOfItsGroup) {
  const double x[] = {1.5, -2.5};
  double y[6] = {7, 7, 7, 7, 7, 7};
  // The slots are filled with 7 first, so that every zero in the result was written by ZeroStuff.
  EXPECT_EQ(ZeroStuff(3, x, 2, y), 6);
  EXPECT_EQ(std::vector<double>(y, y + 6), (std::vector<double>{1.5, 0, 0, -2.5, 0, 0}));
}

// 536870912 taps of 8 bytes each come to 2^32 bytes.
TEST(InitFir, ATapCountPastThirtyTwoBitBytesFailsAsAllocation) {
  FirState fir;
  EXPECT_THROW(InitFir(fir, g_Lowpass151, 1, 536870912), std::bad_alloc);
  EXPECT_THROW(InitResampler(fir, g_Lowpass151, 536870912, 1, 1), std::bad_alloc);
  // After the failed allocations, the delay pointer is still null.
  EXPECT_EQ(fir.delay, nullptr);
}

}  // namespace
