// The device-interface requests of the stream side (plain reads, the two
// control requests, the stream file) on the simulator link and on a file,
// and the stream thread's ways of ending, run by the test as its owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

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

// The first block of a freshly started stream, taken on the real clock: the
// tests below measure what happens after it, and on a loaded machine (or
// under ThreadSanitizer) a sped-up clock would let the first read's own
// bound run out before the block has come.
Bytes FirstBlock(StreamOwner& owner) {
  const double speed = platform::ClockSpeed();
  platform::SetClockSpeed(1);
  owner.Start();
  Bytes block = owner.TakeBlock();
  platform::SetClockSpeed(speed);
  return block;
}

// Whether the request of `ol`, under way, completes within a bound that only
// a hang reaches, in real time whatever the clock's speed.
bool CompletesInTime(DeviceHandle handle, Overlapped* ol) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!WaitForCompletion(handle, ol, 50)) {
    if (GetLastError() != kErrorIoIncomplete || std::chrono::steady_clock::now() > until) return false;
  }
  return true;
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

// Only a regular file is a stream file: a FIFO (with no writer, or with one
// that sent 100,000 bytes and then stays silent) or a device could hold the
// open or a read for as long as its other end pleases. Each is refused at
// once, before anything is read, and nothing changes.
TEST_F(StreamSide, OpenStreamFileTakesOnlyARegularFile) {
  // On the real clock: "at once" is told from an open that blocks until the
  // guard below ends it, in real time, however slow a loaded machine is.
  platform::SetClockSpeed(1);
  constexpr std::uint32_t kGuardMs = 5000;
  const std::string fifo = dir_.Path() + "/stream.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    bool writer;
  };
  for (const Case& k : {Case{"FIFO without a writer", fifo, false}, Case{"FIFO with a silent writer", fifo, true},
                        Case{"character device", "/dev/null", false}}) {
    SCOPED_TRACE(k.name);
    int writerFd = -1;
    if (k.writer) {
      // Holds both ends, so that it neither blocks nor sees the reader go.
      writerFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(writerFd, 0);
      ::fcntl(writerFd, F_SETPIPE_SZ, 1 << 20);
      const Bytes sent(100000, 0x5A);
      ASSERT_GT(::write(writerFd, sent.data(), sent.size()), 0);
    }
    // Should the open block after all, a writer that comes and goes ends it,
    // so the case fails instead of holding the suite.
    std::atomic<bool> returned{false};
    std::thread guard([&] {
      if (WaitUntil([&] { return returned.load(); }, kGuardMs, 10)) return;
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(link_.OpenStreamFile(k.path.c_str()));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    returned = true;
    guard.join();
    // An open that blocked has waited for the guard.
    EXPECT_LT(took, kGuardMs / 2);
    EXPECT_EQ(link_.m_hDevice, kInvalidHandle);
    EXPECT_EQ(link_.m_bOpen, 0);
    EXPECT_EQ(link_.m_bFileSource, 0);
    if (writerFd >= 0) ::close(writerFd);
  }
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

// A stream file is read in pieces, so that a wait for it stays bounded: a
// wait of no time takes one piece and leaves the read under way, and the
// read then completes with its bytes in order, the header skipped.
TEST_F(StreamSide, StreamFileReadWaitsInBoundedPieces) {
  const Bytes stream = StreamBytes(Stream(), kIqBlockBytes);
  ASSERT_TRUE(link_.OpenStreamFile(WriteStreamFile(stream).c_str()));
  std::vector<std::uint8_t> buffer(kIqBlockBytes);
  Overlapped ol;
  std::uint32_t got = 0;
  ASSERT_FALSE(ReadFile(link_.m_hDevice, buffer.data(), kIqBlockBytes, &got, &ol));
  ASSERT_EQ(GetLastError(), kErrorIoPending);
  EXPECT_FALSE(WaitForCompletion(link_.m_hDevice, &ol, 0));
  EXPECT_EQ(GetLastError(), kErrorIoIncomplete);
  ASSERT_TRUE(GetOverlappedResult(link_.m_hDevice, &ol, &got, kTransferWaitMs));
  EXPECT_EQ(got, kIqBlockBytes);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, stream.begin()));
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
// The block event tells of stored blocks only: once the eight are stored
// and taken note of, dropped blocks do not set it.
TEST_F(StreamSide, FullRingDropsTheNewestBlocks) {
  Connect();
  StreamOwner owner(link_);
  owner.Start();
  auto waitForDrops = [&](std::uint32_t n) { WaitUntil([&] { return link_.m_nDroppedBlocks >= n; }, 20000, 20); };
  // The first drop comes a pass after the eighth block was stored and told of.
  waitForDrops(1);
  owner.BlockEvent().Wait(0);
  waitForDrops(4);
  EXPECT_FALSE(owner.BlockEvent().Wait(0)) << "block event set for a dropped block";
  EXPECT_EQ(owner.Stop(), 1);
  EXPECT_GE(link_.m_nDroppedBlocks, 4u);
  EXPECT_EQ(link_.m_nFreeSlots, 0);
  std::vector<Bytes> blocks = owner.HeldBlocks();
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kIqSlots));
  Bytes held;
  for (const Bytes& b : blocks) held.insert(held.end(), b.begin(), b.end());
  EXPECT_EQ(held, StreamBytes(Stream(), held.size()));
  EXPECT_TRUE(owner.ReadMutex().IsFree());
}

// A stop that finds a read under way as soon as it has stored the previous
// block cancels the read and ends with both mutexes free. The simulator link
// has no way to call the read back and its answer is still to come, so the
// link ends; the next connect opens it afresh, in step.
TEST_F(StreamSide, StopJustAfterAReadWasIssuedCancelsIt) {
  decsim::StreamConfig c = Stream();
  c.slowReadsFrom = 1;
  c.slowReadDelayMs = 200;  // real milliseconds: the window in which the ring mutex is taken
  Connect(c);
  StreamOwner owner(link_);
  auto waitForReads = [&](int n) {
    WaitUntil([&] { return board_->Server().WithBoard([](decsim::DecoderBoard& b) { return b.PlainReads(); }) >= n; });
  };
  owner.Start();
  // Holding the ring mutex while the first read is awaited stops the thread
  // just before it stores the first block, with its second read under way;
  // the stop is then seen before the thread waits for that read.
  waitForReads(1);
  owner.RingMutex().Wait();
  waitForReads(2);
  link_.m_bStop = 1;
  owner.RingMutex().Release();
  EXPECT_EQ(owner.Stop(), 1);
  EXPECT_EQ(link_.m_bThreadDone, 1);
  EXPECT_TRUE(owner.ReadMutex().IsFree());
  EXPECT_TRUE(owner.RingMutex().IsFree());
  EXPECT_EQ(owner.HeldBlocks().size(), 1u);
  EXPECT_EQ(link_.OpenDsp(), "");
  link_.Disconnect();
  ASSERT_TRUE(link_.Connect());
  EXPECT_EQ(link_.OpenDsp(), "OK");
}

// A wait for a read whose answer the board holds back leaves it under way,
// and the read then completes with its bytes once the answer comes; a read
// whose whole answer has come is cancelled without losing step. Either way
// the link goes on.
TEST_F(StreamSide, ReadLeftUnderWayByAWaitOrCancelledWhenItsAnswerHasCome) {
  Connect();
  const Bytes expected = StreamBytes(Stream(), 200000);
  std::vector<std::uint8_t> buffer(kIqBlockBytes);
  Overlapped ol;
  std::uint32_t got = 0;
  board_->Server().HoldAnswers(true);
  ASSERT_FALSE(ReadFile(link_.m_hDevice, buffer.data(), 100000, &got, &ol));
  ASSERT_EQ(GetLastError(), kErrorIoPending);
  EXPECT_FALSE(WaitForCompletion(link_.m_hDevice, &ol, 20));
  EXPECT_EQ(GetLastError(), kErrorIoIncomplete);
  board_->Server().HoldAnswers(false);
  ASSERT_TRUE(CompletesInTime(link_.m_hDevice, &ol));
  ASSERT_TRUE(GetOverlappedResult(link_.m_hDevice, &ol, &got, 0));
  ASSERT_GT(got, 0u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, expected.begin()));

  ASSERT_FALSE(ReadFile(link_.m_hDevice, buffer.data(), 100000, &got, &ol));
  ASSERT_TRUE(CompletesInTime(link_.m_hDevice, &ol));
  EXPECT_TRUE(CancelIo(link_.m_hDevice, &ol, 0));
  EXPECT_EQ(link_.OpenDsp(), "OK");
  EXPECT_TRUE(board_->Server().Errors().empty());
}

// A stop while a read is under way is seen at once, whether the answer would
// have come 3 s later or never: the read is cancelled and the thread ends
// with both mutexes free. The stop runs on a clock at real time, so that "at
// once" is told from a stop that waits for the read by a margin of seconds:
// such a stop would last until the answer came, or until the transfer wait
// ran out. On the simulator link the answer could still come and be taken
// for a later reply, so the link ends there; the next connect opens it afresh.
TEST_F(StreamSide, StopWhileAReadIsUnderWayEndsTheThreadAtOnce) {
  struct Case {
    const char* name;
    bool silent;
  };
  constexpr double kSpeed = 5;  // for the connects and commands around the stop
  constexpr int kReplyLateMs = 3000;
  platform::SetClockSpeed(kSpeed);
  for (const Case& k : {Case{"reply 3 s late", false}, Case{"silent device", true}}) {
    SCOPED_TRACE(k.name);
    decsim::StreamConfig c = Stream();
    // Real milliseconds that a stop which waited for the read would last, at most.
    std::uint32_t readWaitMs;
    if (k.silent) {
      c.silentReadsFrom = 2;
      readWaitMs = kTransferWaitMs;
    } else {
      c.slowReadsFrom = 2;
      c.slowReadDelayMs = kReplyLateMs;  // real milliseconds
      readWaitMs = kReplyLateMs;
    }
    Connect(c);
    for (auto& n : link_.m_nSlotBytes) n = 0;  // the ring of the case before
    std::int64_t latency = 0;
    {
      StreamOwner owner(link_);
      platform::SetClockSpeed(1);
      owner.Start();
      // The first block is stored once the second read is under way.
      WaitUntil([&] { return !owner.HeldBlocks().empty(); });
      ASSERT_EQ(owner.HeldBlocks().size(), 1u);
      const auto stopAt = std::chrono::steady_clock::now();
      EXPECT_EQ(owner.Stop(), 1);
      latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt)
                    .count();
      platform::SetClockSpeed(kSpeed);
      EXPECT_EQ(link_.m_bThreadDone, 1);
      EXPECT_TRUE(owner.ReadMutex().IsFree());
      EXPECT_TRUE(owner.RingMutex().IsFree());
    }
    std::printf("stop latency, %s: %lld ms\n", k.name, static_cast<long long>(latency));
    // Half of it: the read was issued a moment before the stop.
    EXPECT_LT(latency, readWaitMs / 2);
    EXPECT_EQ(link_.OpenDsp(), "");
    link_.Disconnect();
    ASSERT_TRUE(link_.Connect());
    EXPECT_EQ(link_.OpenDsp(), "OK");
    link_.Disconnect();
    board_.reset();
  }
}

// Disconnecting the device object stops a stream thread its owner left
// running, whether it reads or still waits for its start, before the handle
// goes; a thread never started or already ended costs no wait. Disconnect
// runs on a clock at real time: its wait for the thread to end is then seconds
// long however loaded the machine, and a wait for a thread that is not there
// would last longer than a whole transfer wait.
TEST_F(StreamSide, DisconnectStopsARunningStreamThreadFirst) {
  enum class Thread { kReading, kWaitingForStart, kNeverStarted, kEnded };
  for (Thread t : {Thread::kReading, Thread::kWaitingForStart, Thread::kNeverStarted, Thread::kEnded}) {
    SCOPED_TRACE(static_cast<int>(t));
    Connect();
    {
      StreamOwner owner(link_);
      if (t == Thread::kReading) {
        ASSERT_FALSE(FirstBlock(owner).empty());
      } else if (t == Thread::kWaitingForStart) {
        owner.Launch();
        while (!link_.m_bThreadRunning) platform::Sleep(1);
      } else if (t == Thread::kEnded) {
        owner.Start();
        EXPECT_EQ(owner.Stop(), 1);
        link_.m_bStop = 0;
      }
      platform::SetClockSpeed(1);
      const std::uint32_t before = platform::GetTickCount();
      link_.Disconnect();
      const std::uint32_t took = platform::GetTickCount() - before;
      platform::SetClockSpeed(10);
      EXPECT_EQ(link_.m_hDevice, kInvalidHandle);
      EXPECT_EQ(link_.m_bThreadRunning, 0);
      if (t == Thread::kReading || t == Thread::kWaitingForStart) {
        EXPECT_EQ(link_.m_bThreadDone, 1);
        EXPECT_EQ(owner.Join(), 1);
        EXPECT_TRUE(owner.ReadMutex().IsFree());
        EXPECT_TRUE(owner.RingMutex().IsFree());
      } else {
        EXPECT_LT(took, kTransferWaitMs / 2);
        EXPECT_EQ(link_.m_bStop, 0);
      }
    }
    link_.m_bStop = 0;
    board_.reset();
  }
  EXPECT_TRUE(dir_.LogLines().empty());
}

// A thread that cannot end (its owner holds the read mutex) keeps the device:
// Disconnect waits a bounded time, says so in the log and leaves it open.
TEST_F(StreamSide, DisconnectLeavesTheDeviceToAThreadThatDoesNotEnd) {
  Connect();
  StreamOwner owner(link_);
  ASSERT_FALSE(FirstBlock(owner).empty());
  owner.ReadMutex().Wait();  // between two passes: the thread waits for it
  platform::SetClockSpeed(50);  // for the bounded wait of Disconnect
  const DeviceHandle open = link_.m_hDevice;
  link_.Disconnect();
  EXPECT_EQ(link_.m_hDevice, open);
  EXPECT_EQ(link_.m_bOpen, 1);
  EXPECT_EQ(link_.m_bThreadRunning, 1);
  ASSERT_EQ(dir_.LogLines().size(), 1u);
  EXPECT_EQ(dir_.LogLines()[0], "Disconnect: the stream thread did not end; the device stays open");
  owner.ReadMutex().Release();
  EXPECT_EQ(owner.Join(), 1);  // the stop was set
  link_.Disconnect();
  EXPECT_EQ(link_.m_hDevice, kInvalidHandle);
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

// Destroying the device object under a running stream thread stops the
// thread before the ring and the object go (the device object is the only
// one alive: it owns the process-wide filters).
TEST(StreamObject, DestroyingItStopsItsStreamThreadFirst) {
  platform::SetClockSpeed(10);
  writertest::ScratchDir dir;
  BoardOnLink board(Stream(), dir.Path());
  auto link = std::make_unique<DspLink>();
  ASSERT_TRUE(link->Connect());
  StreamOwner owner(*link);
  ASSERT_FALSE(FirstBlock(owner).empty());
  const DeviceHandle handle = link->m_hDevice;
  link.reset();
  owner.LinkDestroyed();
  EXPECT_EQ(owner.Join(), 1);
  CloseDeviceHandle(handle);  // the owner's to close; the thread is gone
  EXPECT_TRUE(dir.LogLines().empty());
  platform::SetClockSpeed(1);
}

}  // namespace
