// The stream side end to end, with the test as the stream's owner: the stream
// thread fills the ring from the simulated board (and once from a stream
// file); a consumer takes the blocks, decodes them, decimates I and Q by 3 and
// by 5 with the device object's four filters, windows and transforms them,
// and finds the board's tone at its frequency. The stream is then stopped.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Clock.h"
#include "IqRig.h"
#include "IqSignal.h"

using namespace iqtest;

namespace {

constexpr int kPoints = 1024;
constexpr double kPi = 3.14159265358979323846;

decsim::StreamConfig Tone() {
  decsim::StreamConfig c;
  c.sampleRate = 48000;
  c.toneHz = 437.5;  // bin 140 of 1024 points at 48000 / 15
  c.amplitude = 2.0e8;
  c.noise = 2.0e7;
  c.minChunk = 3000;
  c.maxChunk = 40000;
  c.seed = 11;
  return c;
}

// Takes blocks until kPoints decimated pairs are there; the frequency (Hz)
// of the strongest bin of their spectrum, and how far above the median bin it
// stands.
struct Peak {
  double hz = 0;
  double overMedian = 0;
};

Peak ConsumeAndFindTone(DspLink& link, StreamOwner& owner, double sampleRate) {
  std::vector<double> re, im;
  while (re.size() < static_cast<std::size_t>(kPoints)) {
    Bytes block = owner.TakeBlock(10000);
    if (block.empty()) {
      ADD_FAILURE() << "no block from the stream; thread done " << int(link.m_bThreadDone) << ", dropped "
                    << link.m_nDroppedBlocks << ", " << re.size() << " points so far, last error "
                    << platform::usb::LastErrorDetail();
      return {};
    }
    const std::uint32_t n = static_cast<std::uint32_t>(block.size());
    std::vector<double> i(n / 8 + 1), q(n / 8 + 1);
    const std::int32_t pairs = link.DecodeIqWords(block.data(), n, i.data(), q.data());
    std::int32_t a = FirDecimate(g_Decim3A, i.data(), pairs);
    std::int32_t b = FirDecimate(g_Decim3B, q.data(), pairs);
    EXPECT_EQ(a, b);
    a = FirDecimate(g_Decim5A, i.data(), a);
    b = FirDecimate(g_Decim5B, q.data(), b);
    EXPECT_EQ(a, b);
    re.insert(re.end(), i.begin(), i.begin() + a);
    im.insert(im.end(), q.begin(), q.begin() + b);
  }
  // The filters' start-up lies at the front: take the last kPoints.
  re.erase(re.begin(), re.end() - kPoints);
  im.erase(im.begin(), im.end() - kPoints);
  std::vector<double> window(kPoints);
  HannWindow(window.data(), kPoints);
  for (int k = 0; k < kPoints; ++k) {
    re[k] *= window[k];
    im[k] *= window[k];
  }
  Fft(kPoints, -2 * kPi / kPoints, re.data(), im.data());
  std::vector<double> power(kPoints);
  int best = 0;
  for (int k = 0; k < kPoints; ++k) {
    power[k] = re[k] * re[k] + im[k] * im[k];
    if (power[k] > power[best]) best = k;
  }
  std::vector<double> sorted = power;
  std::nth_element(sorted.begin(), sorted.begin() + kPoints / 2, sorted.end());
  const int signedBin = best < kPoints / 2 ? best : best - kPoints;
  return {signedBin * sampleRate / 15 / kPoints, power[best] / sorted[kPoints / 2]};
}

class Owner : public ::testing::Test {
 protected:
  // Slow enough that a loaded machine still meets the reads' bounded wait.
  void SetUp() override { platform::SetClockSpeed(5); }
  void TearDown() override { platform::SetClockSpeed(1); }

  void RunAndStop(DspLink& link) {
    StreamOwner owner(link);
    owner.Start();
    Peak peak = ConsumeAndFindTone(link, owner, Tone().sampleRate);
    EXPECT_NEAR(peak.hz, Tone().toneHz, 48000.0 / 15 / kPoints);
    EXPECT_GT(peak.overMedian, 1000.0);
    EXPECT_EQ(owner.Stop(), 1);
    EXPECT_EQ(link.m_bThreadDone, 1);
    EXPECT_TRUE(owner.ReadMutex().IsFree());
    EXPECT_TRUE(owner.RingMutex().IsFree());
  }

  writertest::ScratchDir dir_;
};

TEST_F(Owner, FindsTheBoardsToneOverTheLink) {
  BoardOnLink board(Tone(), dir_.Path());
  DspLink link;
  ASSERT_TRUE(link.Connect());
  RunAndStop(link);
  link.Disconnect();
  EXPECT_TRUE(board.Server().Errors().empty());
}

TEST_F(Owner, FindsTheToneInAStreamFile) {
  const std::string path = dir_.Path() + "/recorded.iq";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string header(kStreamFileHeaderBytes, '\0');
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Begins in the middle of a pair, as a recording may.
    const Bytes stream = StreamBytes(Tone(), 8 * 20000 + 6);
    out.write(reinterpret_cast<const char*>(stream.data()) + 6, static_cast<std::streamsize>(stream.size() - 6));
  }
  DspLink link;
  ASSERT_TRUE(link.OpenStreamFile(path.c_str()));
  RunAndStop(link);
  link.Disconnect();
}

}  // namespace
