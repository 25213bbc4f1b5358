// The device-interface requests of the stream side (plain reads, the two
// control requests, the stream file) on the simulator link and on a file,
// and the stream thread's ways of ending, run by the test as its owner.
#include <gtest/gtest.h>

#include <fstream>

#include "Clock.h"
#include "IqRig.h"

using namespace iqtest;
using namespace platform::usb;

namespace {

decsim::StreamConfig Stream() {
  decsim::StreamConfig c;
  c.minChunk = 20000;
  c.maxChunk = 90000;
  return c;
}

class StreamSide : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockSpeed(10); }
  void TearDown() override {
    link_.Disconnect();
    board_.reset();
    platform::SetClockSpeed(1);
  }
  void Connect(const decsim::StreamConfig& config = Stream()) {
    board_ = std::make_unique<BoardOnLink>(config, dir_.Path());
    ASSERT_TRUE(link_.Connect());
  }
  std::string WriteStreamFile(const Bytes& stream) {
    const std::string path = dir_.Path() + "/stream.iq";
    std::ofstream out(path, std::ios::binary);
    const std::string header(kStreamFileHeaderBytes, 'H');
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    return path;
  }

  writertest::ScratchDir dir_;
  std::unique_ptr<BoardOnLink> board_;
  DspLink link_;
};

TEST_F(StreamSide, ControlRequestsReachTheBoardWithTheirByte) {
  Connect();
  const std::uint8_t a = 0x5C, b = 0x01;
  EXPECT_EQ(DoByteControl2(link_.m_hDevice, &a), 1);
  EXPECT_EQ(DoByteControl5(link_.m_hDevice, &b), 1);
  std::vector<decsim::ControlRequest> got = board_->Server().ControlRequests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 0x228008u);
  EXPECT_EQ(got[0].byte, 0x5C);
  EXPECT_EQ(got[1].code, 0x228014u);
  EXPECT_EQ(got[1].byte, 0x01);
  EXPECT_TRUE(board_->Server().Errors().empty());
}

TEST_F(StreamSide, ControlRequestResults) {
  decsim::StreamConfig c = Stream();
  c.controlStatus = 9;
  Connect(c);
  const std::uint8_t byte = 0;
  // Failed after it was under way: the error of the request.
  EXPECT_EQ(DoByteControl2(link_.m_hDevice, &byte), static_cast<std::int32_t>(kErrorGenFailure));
  // Not issued at all: 0, and the error stays the thread's last error.
  EXPECT_EQ(DoByteControl5(kInvalidHandle, &byte), 0);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(StreamSide, PlainReadOnTheLinkDeliversAtMostWhatWasAsked) {
  Connect();
  std::vector<std::uint8_t> buffer(kIqBlockBytes);
  const Bytes expected = StreamBytes(Stream(), 400000);
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    Overlapped ol;
    std::uint32_t got = 0;
    ASSERT_FALSE(ReadFile(link_.m_hDevice, buffer.data(), 100000, &got, &ol));
    ASSERT_EQ(GetLastError(), kErrorIoPending);
    ASSERT_TRUE(GetOverlappedResult(link_.m_hDevice, &ol, &got, kTransferWaitMs));
    EXPECT_GE(got, 20000u - 2);
    EXPECT_LE(got, 90000u);
    EXPECT_NE(got % 8, 0u);
    ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, expected.begin() + static_cast<long>(at)));
    at += got;
  }
  EXPECT_TRUE(board_->Server().Errors().empty());  // code 0, zeroed control block, no data
}

TEST_F(StreamSide, OpenStreamFileRefusesWhileADeviceIsOpen) {
  Connect();
  const DeviceHandle before = link_.m_hDevice;
  EXPECT_FALSE(link_.OpenStreamFile(WriteStreamFile(Bytes(100, 1)).c_str()));
  EXPECT_EQ(link_.m_hDevice, before);
  EXPECT_EQ(link_.m_bFileSource, 0);
}

TEST_F(StreamSide, OpenStreamFileThatCannotBeOpened) {
  EXPECT_FALSE(link_.OpenStreamFile((dir_.Path() + "/missing.iq").c_str()));
  EXPECT_FALSE(link_.OpenStreamFile(dir_.Path().c_str()));  // a folder
  EXPECT_EQ(link_.m_hDevice, kInvalidHandle);
  EXPECT_EQ(link_.m_bOpen, 0);
}

// Replayed in order: the header skipped once, each read the next bytes, and
// the file's end ends the stream; the last block reaches the ring as the read
// after it fails.
TEST_F(StreamSide, StreamFileIsReplayedOnceInOrder) {
  const Bytes stream = StreamBytes(Stream(), 2 * kIqBlockBytes + 300006);
  ASSERT_TRUE(link_.OpenStreamFile(WriteStreamFile(stream).c_str()));
  EXPECT_EQ(link_.m_bOpen, 1);
  EXPECT_EQ(link_.m_bFileSource, 1);
  StreamOwner owner(link_);
  owner.Start();
  EXPECT_EQ(owner.Join(), 1);
  EXPECT_EQ(link_.m_bThreadDone, 1);
  EXPECT_TRUE(owner.ReadMutex().IsFree());
  std::vector<Bytes> blocks = owner.HeldBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  Bytes replay;
  for (const Bytes& b : blocks) replay.insert(replay.end(), b.begin(), b.end());
  EXPECT_EQ(replay, stream);
  EXPECT_EQ(link_.m_nFreeSlots, kIqSlots - 3);
  link_.Disconnect();
  EXPECT_EQ(link_.m_hDevice, kInvalidHandle);
}

// A read that fails ends the thread quietly with the read mutex released; the
// ring keeps what it holds.
TEST_F(StreamSide, FailedReadEndsTheThreadWithTheMutexFree) {
  decsim::StreamConfig c = Stream();
  c.failReadsFrom = 4;
  Connect(c);
  StreamOwner owner(link_);
  owner.Start();
  EXPECT_EQ(owner.Join(), 1);
  EXPECT_EQ(link_.m_bThreadDone, 1);
  EXPECT_TRUE(owner.ReadMutex().IsFree());
  EXPECT_TRUE(owner.RingMutex().IsFree());
  EXPECT_EQ(owner.HeldBlocks().size(), 3u);
  EXPECT_TRUE(dir_.LogLines().empty());
}

// A full ring never overwrites a block the consumer has not released: the
// newest blocks are dropped and counted, and the ring keeps the oldest.
TEST_F(StreamSide, FullRingDropsTheNewestBlocks) {
  Connect();
  StreamOwner owner(link_);
  owner.Start();
  const std::uint32_t until = platform::GetTickCount() + 20000;
  while (link_.m_nDroppedBlocks < 3 && static_cast<std::int32_t>(until - platform::GetTickCount()) > 0) {
    platform::Sleep(20);
  }
  EXPECT_EQ(owner.Stop(), 1);
  EXPECT_GE(link_.m_nDroppedBlocks, 3u);
  EXPECT_EQ(link_.m_nFreeSlots, 0);
  std::vector<Bytes> blocks = owner.HeldBlocks();
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kIqSlots));
  Bytes held;
  for (const Bytes& b : blocks) held.insert(held.end(), b.begin(), b.end());
  EXPECT_EQ(held, StreamBytes(Stream(), held.size()));
  EXPECT_TRUE(owner.ReadMutex().IsFree());
}

// A stop that finds a read under way cancels it and waits for it to end, so
// the buffers are not returned under the read and the link stays in step: a
// command after the stream gets its own reply.
TEST_F(StreamSide, StopDuringAnOutstandingReadWaitsForItAndKeepsTheLinkInStep) {
  decsim::StreamConfig c = Stream();
  c.slowReadsFrom = 2;
  c.slowReadDelayMs = 40;  // within the bounded wait of the cancellation
  Connect(c);
  StreamOwner owner(link_);
  // Holding the ring mutex stops the thread just before it stores the first
  // block, with its second read under way; the stop is then seen before the
  // thread waits for that read.
  owner.RingMutex().Wait();
  owner.Start();
  const std::uint32_t until = platform::GetTickCount() + 20000;
  while (board_->Server().WithBoard([](decsim::DecoderBoard& b) { return b.PlainReads(); }) < 2 &&
         static_cast<std::int32_t>(until - platform::GetTickCount()) > 0) {
    platform::Sleep(5);
  }
  link_.m_bStop = 1;
  owner.RingMutex().Release();
  EXPECT_EQ(owner.Stop(), 1);
  EXPECT_EQ(link_.m_bThreadDone, 1);
  EXPECT_TRUE(owner.ReadMutex().IsFree());
  EXPECT_EQ(owner.HeldBlocks().size(), 1u);
  EXPECT_EQ(link_.OpenDsp(), "OK");
}

TEST_F(StreamSide, StopBeforeTheStartEndsAtTheFirstPass) {
  Connect();
  StreamOwner owner(link_);
  owner.Launch();
  EXPECT_EQ(owner.Stop(), 1);
  EXPECT_EQ(link_.m_bThreadDone, 1);
  EXPECT_TRUE(owner.ReadMutex().IsFree());
  EXPECT_EQ(board_->Server().WithBoard([](decsim::DecoderBoard& b) { return b.PlainReads(); }), 0);
}

}  // namespace
