// The decoder of the stream's words, the walking-ones pattern, the half-word
// swap, the setters, the stopwatch and what construction sets up.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "Clock.h"
#include "IqRig.h"
#include "IqSignal.h"

using namespace iqtest;

namespace {

struct Decoded {
  std::vector<double> i, q;
};

// Decodes the blocks in order through the device object's decoder.
Decoded DecodeBlocks(DspLink& link, const Bytes& stream, const std::vector<std::size_t>& cuts) {
  Decoded d;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    const std::uint32_t n = static_cast<std::uint32_t>(end - from);
    std::vector<double> i(n / 8 + 1), q(n / 8 + 1);
    std::int32_t pairs = link.DecodeIqWords(stream.data() + from, n, i.data(), q.data());
    d.i.insert(d.i.end(), i.begin(), i.begin() + pairs);
    d.q.insert(d.q.end(), q.begin(), q.begin() + pairs);
    from = end;
  }
  return d;
}

// Puts the decoder where a block that starts with an I word leaves it, and
// forgets the stream cut that this may log.
void Align(DspLink& link) {
  Bytes pair(8);
  decsim::EncodeWord(0, true, pair.data());
  decsim::EncodeWord(0, false, pair.data() + 4);
  double i[2], q[2];
  link.DecodeIqWords(pair.data(), 8, i, q);
  std::remove("log.txt");
}

decsim::StreamConfig Tone() {
  decsim::StreamConfig c;
  c.toneHz = 1234;
  c.amplitude = 4.0e8;
  c.noise = 1.0e6;
  return c;
}

class Decoder : public ::testing::Test {
 protected:
  writertest::ScratchDir dir_;
  DspLink link_;
};

TEST_F(Decoder, WalkingOnesDecodeToThePowersOfTwoAndCarryNothing) {
  Align(link_);
  const std::int32_t pending[2] = {g_IqPending[0], g_IqPending[1]};
  double i[31], q[31];
  ASSERT_EQ(link_.DecodeIqWords(&link_.m_WalkingOnes[0][0], kWalkingOnesBytes, i, q), 30);
  for (int k = 0; k < 29; ++k) {
    EXPECT_EQ(i[k], static_cast<double>(1 << k)) << k;
    EXPECT_EQ(q[k], static_cast<double>(1 << k)) << k;
  }
  EXPECT_EQ(i[29], -536870912.0);
  EXPECT_EQ(q[29], -536870912.0);
  EXPECT_EQ(g_IqPending[0], pending[0]);
  EXPECT_EQ(g_IqPending[1], pending[1]);
  EXPECT_TRUE(dir_.LogLines().empty());
}

TEST_F(Decoder, BlockOfWholePairsAfterAnAlignedOneIsNoStreamCut) {
  Align(link_);
  const Bytes stream = StreamBytes(Tone(), 8 * 100);
  Decoded d = DecodeBlocks(link_, stream, {});
  EXPECT_EQ(d.i.size(), 100u);
  EXPECT_TRUE(dir_.LogLines().empty());
}

// Cut 2, 4 or 6 bytes past a pair boundary: the first block carries the
// split pair, the second emits it first; the second's head offset (6, 4, 2)
// is a stream cut.
TEST_F(Decoder, PairSplitBetweenTwoBlocksDecodesAsOne) {
  const Bytes stream = StreamBytes(Tone(), 8 * 64);
  Align(link_);
  const Decoded whole = DecodeBlocks(link_, stream, {});
  for (std::size_t past : {2u, 4u, 6u}) {
    SCOPED_TRACE(past);
    Align(link_);
    Decoded split = DecodeBlocks(link_, stream, {8 * 20 + past});
    EXPECT_EQ(split.i, whole.i);
    EXPECT_EQ(split.q, whole.q);
    EXPECT_EQ(dir_.LogLines(), std::vector<std::string>{"stream cut"});
    EXPECT_EQ(g_IqHeadOffset, static_cast<int>(8 - past));
  }
}

TEST_F(Decoder, RandomStreamCutIntoRandomBlocksDecodesAsAWhole) {
  decsim::StreamConfig c = Tone();
  c.amplitude = 5.3e8;
  c.noise = 3.0e7;  // samples over the whole range, sign bit included
  const Bytes stream = StreamBytes(c, 8 * 5000);
  Align(link_);
  const Decoded whole = DecodeBlocks(link_, stream, {});
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // Blocks of at least 8 bytes, cut at any even offset.
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (;;) {
      at += 8 + 2 * std::uniform_int_distribution<std::size_t>(0, 700)(random);
      if (at + 8 > stream.size()) break;
      cuts.push_back(at);
    }
    Align(link_);
    Decoded pieces = DecodeBlocks(link_, stream, cuts);
    ASSERT_EQ(pieces.i, whole.i) << "round " << round;
    ASSERT_EQ(pieces.q, whole.q) << "round " << round;
  }
}

TEST_F(Decoder, BlockShorterThanEightBytesDecodesNothing) {
  Bytes stream = StreamBytes(Tone(), 8 * 4);
  Align(link_);
  DecodeBlocks(link_, Bytes(stream.begin(), stream.begin() + 12), {});  // carries an I word
  ASSERT_TRUE(dir_.LogLines().empty());
  const std::int32_t pending[2] = {g_IqPending[0], g_IqPending[1]};
  const int head = g_IqHeadOffset;
  double i[2] = {7, 7}, q[2] = {7, 7};
  for (std::uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(link_.DecodeIqWords(stream.data() + 12, n, i, q), 0) << n;
  }
  EXPECT_EQ(i[0], 7);
  EXPECT_EQ(g_IqPending[0], pending[0]);
  EXPECT_EQ(g_IqPending[1], pending[1]);
  EXPECT_EQ(g_IqHeadOffset, head);
  EXPECT_TRUE(dir_.LogLines().empty());
}

// The decoder's carried state starts at zero with the process, so this runs
// in a process of its own: the first block, starting with a Q word, is a
// stream cut and emits one pair whose I sample is 0.
int FirstBlockStartingWithQ() {
  writertest::ScratchDir dir;
  DspLink link;
  Bytes stream = StreamBytes(Tone(), 8 * 3);
  double i[4], q[4];
  std::int32_t pairs = link.DecodeIqWords(stream.data() + 4, 20, i, q);
  bool ok = pairs == 3 && i[0] == 0.0 && q[0] != 0.0 && dir.LogLines() == std::vector<std::string>{"stream cut"};
  return ok ? 0 : 1;
}

TEST(DecoderFirstBlock, StartingWithAQWordIsACutAndEmitsIZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(FirstBlockStartingWithQ()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Decoder, WalkingOnesCopyGoesOnAcrossCallsAndWraps) {
  const std::uint8_t* table = &link_.m_WalkingOnes[0][0];
  const int start = g_WalkingOnesPos;
  Bytes a(100), b(200);
  link_.FillWalkingOnes(a.data(), 100);
  link_.FillWalkingOnes(b.data(), 200);
  for (int k = 0; k < 300; ++k) {
    const std::uint8_t got = k < 100 ? a[k] : b[k - 100];
    ASSERT_EQ(got, table[(start + k) % 240]) << k;
  }
  EXPECT_EQ(g_WalkingOnesPos, (start + 300) % 240);
}

TEST_F(Decoder, WalkingOnesTableEntries) {
  // Entry i encodes 2^i in an I word and in a Q word.
  for (int e = 0; e < kWalkingOnesEntries; ++e) {
    Bytes expected(8);
    const std::int32_t v = e == 29 ? -536870912 : 1 << e;
    decsim::EncodeWord(v, true, expected.data());
    decsim::EncodeWord(v, false, expected.data() + 4);
    EXPECT_EQ(Bytes(link_.m_WalkingOnes[e], link_.m_WalkingOnes[e] + 8), expected) << e;
  }
}

TEST_F(Decoder, SwapWordHalvesLeavesBytesPastTheLastWord) {
  Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  link_.SwapWordHalves(b.data(), 10);
  EXPECT_EQ(b, (Bytes{3, 4, 1, 2, 7, 8, 5, 6, 9, 10}));
}

TEST_F(Decoder, Setters) {
  link_.SetStreamMode(5, 2);
  EXPECT_EQ(link_.m_nStreamMode, 5);
  EXPECT_EQ(link_.m_bModeFlag, 0);
  link_.SetStreamMode(6, 1);
  EXPECT_EQ(link_.m_bModeFlag, 1);
  link_.SetStreamParamA(-1, 2);
  link_.SetStreamParamB(3, -4);
  EXPECT_EQ(link_.m_nParamA1, -1);
  EXPECT_EQ(link_.m_nParamA2, 2);
  EXPECT_EQ(link_.m_nParamB1, 3);
  EXPECT_EQ(link_.m_nParamB2, -4);
}

TEST(DeviceObject, ConstructionSetsUpTheStreamSideAndDestructionFreesIt) {
  {
    DspLink link;
    EXPECT_EQ(link.m_bModeFlag, 1);
    EXPECT_EQ(link.m_nStreamMode, 0);
    EXPECT_EQ(link.m_nParamA1 | link.m_nParamA2 | link.m_nParamB1 | link.m_nParamB2, 0);
    EXPECT_EQ(link.m_hStartEvent, nullptr);
    EXPECT_EQ(link.m_hBlockEvent, nullptr);
    EXPECT_EQ(link.m_hReadMutex, nullptr);
    EXPECT_EQ(link.m_hRingMutex, nullptr);
    EXPECT_EQ(link.m_hDevice, platform::usb::kInvalidHandle);
    EXPECT_EQ(link.m_bOpen, 0);
    EXPECT_EQ(link.m_nFreeSlots, 0);
    EXPECT_EQ(link.m_dwReadWait, 0u);
    EXPECT_EQ(link.m_bStop, 0);
    EXPECT_EQ(link.m_bThreadDone, 0);
    for (int s = 0; s < kIqSlots; ++s) {
      EXPECT_EQ(link.m_nSlotBytes[s], 0);
      ASSERT_NE(link.m_pSlot[s], nullptr);
      link.m_pSlot[s][0] = link.m_pSlot[s][kIqBlockBytes - 1] = 1;  // the whole 2 MiB is there
    }
    struct Filter {
      const FirState& fir;
      const double* taps;
      int factor, count;
    };
    for (const Filter& f : {Filter{g_Decim3A, g_Lowpass151, 3, 151}, Filter{g_Decim3B, g_Lowpass151, 3, 151},
                            Filter{g_Decim5A, g_Lowpass251, 5, 251}, Filter{g_Decim5B, g_Lowpass251, 5, 251}}) {
      EXPECT_EQ(f.fir.coefficients, f.taps);
      EXPECT_EQ(f.fir.factor, f.factor);
      EXPECT_EQ(f.fir.taps, f.count);
      EXPECT_NE(f.fir.delay, nullptr);
    }
    EXPECT_NE(g_Decim3A.delay, g_Decim3B.delay);
  }
  EXPECT_EQ(g_Decim3A.delay, nullptr);
  EXPECT_EQ(g_Decim5B.delay, nullptr);
}

TEST(Stopwatch, ElapsedRightAcrossTheCounterWrap) {
  // Started 16 ms before the 32-bit millisecond counter wrapped.
  const int slot = 7;
  StopwatchStart(slot);
  EXPECT_LT(StopwatchElapsed(slot), 1000u);
  g_StopwatchStart[slot] = 0xFFFFFFF0u;
  const std::uint32_t now = platform::GetTickCount();
  const std::uint32_t elapsed = StopwatchElapsed(slot);
  EXPECT_GE(elapsed, now + 16);
  EXPECT_LT(elapsed, now + 16 + 1000);
}

}  // namespace
