// The end of a half-duplex batch on the Linux comm layer: RTS turns only after
// the last byte has left the line, without the writer thread spinning while it
// waits, and a drain that cannot end (a line held up) is bounded by the write
// time-out and ended by the close. A pseudo-terminal's output leaves at once
// and it has no RTS, so the port's output side is played by a slow UART in
// front of the pty: its queue and FIFO take a set time per byte.
#include "Clock.h"
#include "CommX.h"
#include "CpuTime.h"
#include "MessageBox.h"
#include "NoThreadsChild.h"
#include "PtyPair.h"
#include "TtyOutput.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using platform::rig::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWaitMs = 20000;

class SlowUart : public platform::comm::TtyOutput {
 public:
  explicit SlowUart(std::chrono::milliseconds perByte) : perByte_(perByte) {}

  struct RtsChange {
    bool raised;
    Clock::time_point at;
  };

  // The far end holds the line (CTS low, XOFF): nothing leaves it.
  void Hold(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = on;
    changed_.notify_all();
  }
  Clock::time_point LineFreeAt() {
    std::lock_guard<std::mutex> guard(lock_);
    return freeAt_;
  }
  std::vector<RtsChange> Rts() {
    std::lock_guard<std::mutex> guard(lock_);
    return rts_;
  }
  int Drains() {
    std::lock_guard<std::mutex> guard(lock_);
    return drains_;
  }

  ssize_t Write(int fd, const void* data, std::size_t size) override {
    ssize_t n = write(fd, data, size);
    if (n > 0) {
      std::lock_guard<std::mutex> guard(lock_);
      freeAt_ = std::max(freeAt_, Clock::now()) + perByte_ * n;
    }
    return n;
  }
  int Drain(int) override {
    std::unique_lock<std::mutex> lock(lock_);
    ++drains_;
    std::uint64_t discards = discards_;
    while (discards == discards_ && (held_ || Clock::now() < freeAt_)) {
      if (held_) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, freeAt_);
      }
    }
    return 0;
  }
  void Discard(int fd) override {
    tcflush(fd, TCOFLUSH);
    std::lock_guard<std::mutex> guard(lock_);
    freeAt_ = Clock::now();
    ++discards_;
    changed_.notify_all();
  }
  int SetModemLines(int, int lines, bool on) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (lines & TIOCM_RTS) rts_.push_back({on, Clock::now()});
    return 0;
  }

 private:
  std::chrono::milliseconds perByte_;
  std::mutex lock_;
  std::condition_variable changed_;
  Clock::time_point freeAt_ = Clock::now();
  bool held_ = false;
  std::uint64_t discards_ = 0;
  int drains_ = 0;
  std::vector<RtsChange> rts_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class HalfDuplexDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    uart = std::make_shared<SlowUart>(std::chrono::milliseconds(10));
    platform::comm::SetTtyOutput(uart);
  }
  void TearDown() override {
    comm.reset();
    platform::comm::SetTtyOutput(nullptr);
    platform::SetClockSpeed(1);
  }

  void Open(TCommFlowCtrls mode, int timeOutTrans = 3000) {
    comm = std::make_unique<TCommX>();
    comm->SetPortNo(pty.PortNumber());
    comm->SetBitRate(9600);
    comm->SetFlowCtrl(mode);
    comm->SetTimeOutTrans(timeOutTrans);
    platform::SetClockSpeed(10);
    comm->PortOpen();
    // The pauses around RTS are a few milliseconds: measure at real time.
    platform::SetClockSpeed(1);
  }

  // RTS changes after the opening's own resting level.
  std::vector<SlowUart::RtsChange> RtsSince(std::size_t from) {
    std::vector<SlowUart::RtsChange> all = uart->Rts();
    return std::vector<SlowUart::RtsChange>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }

  PtyPair pty;
  std::shared_ptr<SlowUart> uart;
  std::unique_ptr<TCommX> comm;
};

TEST_F(HalfDuplexDrain, RtsTurnsOnlyAfterTheLastByteHasLeftAndTheWriterSleepsMeanwhile) {
  Open(cfcHalfHigh);
  std::size_t before = uart->Rts().size();
  const std::string batch(30, 'U');  // 300 ms on the line
  double cpuBefore = ProcessCpuSeconds();
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(comm->TransString(batch));
  ASSERT_TRUE(WaitUntil([&] { return RtsSince(before).size() >= 2; }, kWaitMs));
  Clock::time_point end = Clock::now();
  double cpu = ProcessCpuSeconds() - cpuBefore;

  std::vector<SlowUart::RtsChange> rts = RtsSince(before);
  ASSERT_EQ(rts.size(), 2u);
  EXPECT_TRUE(rts[0].raised);
  EXPECT_FALSE(rts[1].raised);
  // HalfWaitTim (2 ms at 9600) after the line is free, not when the driver
  // took the bytes.
  EXPECT_GE(rts[1].at - uart->LineFreeAt(), std::chrono::milliseconds(1));
  EXPECT_GE(rts[1].at - rts[0].at, std::chrono::milliseconds(300));
  EXPECT_EQ(uart->Drains(), 1);
  EXPECT_EQ(pty.Read(batch.size(), kWaitMs).size(), batch.size());
  // Every thread of the process together, the test's own included, stays far
  // below one busy core over the drain.
  EXPECT_LT(cpu, Seconds(end - start) * 0.3) << cpu << " s of CPU in " << Seconds(end - start) << " s";
}

TEST_F(HalfDuplexDrain, AHeldLineEndsTheDrainAtTheWriteTimeOutAndTheCloseDoesNotWait) {
  Open(cfcHalfLow, 400);
  std::size_t before = uart->Rts().size();
  uart->Hold(true);
  double cpuBefore = ProcessCpuSeconds();
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(comm->TransString("held"));
  ASSERT_TRUE(WaitUntil([&] { return RtsSince(before).size() >= 2; }, kWaitMs));
  double took = Seconds(Clock::now() - start);
  double cpu = ProcessCpuSeconds() - cpuBefore;
  std::vector<SlowUart::RtsChange> rts = RtsSince(before);
  EXPECT_FALSE(rts[0].raised);
  EXPECT_TRUE(rts[1].raised);  // back at the resting level once the time-out ran out
  EXPECT_GE(took, 0.4);
  EXPECT_LT(cpu, took * 0.3);

  // Another batch waits on the drain still under way; the close ends it.
  ASSERT_TRUE(comm->TransString("more"));
  ASSERT_TRUE(WaitUntil([&] { return RtsSince(before).size() >= 3; }, kWaitMs));
  start = Clock::now();
  comm->PortClose();
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);
  EXPECT_FALSE(comm->IsOpen());
}

// An opening has every thread its batches need from the start: once no more
// threads can be made, half-duplex batches still go out one by one with the
// line turned round after each, and the close still ends everything.
TEST_F(HalfDuplexDrain, BatchesTurnTheLineRoundWhenNoMoreThreadsCanBeMade) {
  nothreads::RunInChild(
      [&]() -> std::string {
        Open(cfcHalfHigh);
        std::string stopped = nothreads::StopThreads({});
        if (!stopped.empty()) return stopped;
        nothreads::ChildReport report;
        std::size_t before = uart->Rts().size();
        std::size_t turns = 0;
        for (const std::string batch : {"one", "two"}) {
          report.Expect(comm->TransString(batch), "not queued: " + batch);
          std::vector<std::uint8_t> sent = pty.Read(batch.size(), kWaitMs);
          report.Expect(std::string(sent.begin(), sent.end()) == batch, "not sent: " + batch);
          turns += 2;
          report.Expect(WaitUntil([&] { return RtsSince(before).size() >= turns; }, kWaitMs),
                        "the line was not turned round after " + batch);
        }
        platform::SetClockSpeed(10);
        comm->PortClose();
        report.Expect(!comm->IsOpen(), "left open");
        return report.text;
      },
      kWaitMs * 2);
}

// The comm layer alone: a drain waiting for a held line ends when the port
// closes, from another thread.
TEST_F(HalfDuplexDrain, ClosingThePortEndsADrainWithoutATimeLimit) {
  std::shared_ptr<platform::comm::CommPort> port = platform::comm::OpenDevice(pty.SlavePath());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->StartFlushThread());
  uart->Hold(true);
  std::uint32_t done = 0;
  ASSERT_EQ(port->StartWrite("x", 1, done), platform::comm::IoStatus::Done);
  bool drained = true;
  std::thread waiter([&] { drained = port->FlushFileBuffers(); });
  ASSERT_TRUE(WaitUntil([&] { return uart->Drains() == 1; }, kWaitMs));
  Clock::time_point start = Clock::now();
  port->Close();
  waiter.join();
  EXPECT_FALSE(drained);
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);
}

// A purge that aborts the output ends a drain as failed: the bytes were
// discarded, not sent. The drain thread, ended by the same discard, and the
// waiting caller race to see it; the answer must not depend on which wins, so
// the race is run many times.
TEST_F(HalfDuplexDrain, APurgeThatEndsADrainMakesItFailWhicheverThreadSeesItFirst) {
  std::shared_ptr<platform::comm::CommPort> port = platform::comm::OpenDevice(pty.SlavePath());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->StartFlushThread());
  uart->Hold(true);
  int drainedAnyway = 0;
  for (int i = 0; i < 50; ++i) {
    std::uint32_t done = 0;
    ASSERT_EQ(port->StartWrite("x", 1, done), platform::comm::IoStatus::Done);
    int before = uart->Drains();
    bool drained = true;
    std::thread waiter([&] { drained = port->FlushFileBuffers(); });
    ASSERT_TRUE(WaitUntil([&] { return uart->Drains() == before + 1; }, kWaitMs));
    EXPECT_TRUE(port->PurgeComm(platform::comm::PURGE_TXABORT | platform::comm::PURGE_TXCLEAR));
    waiter.join();
    drainedAnyway += drained ? 1 : 0;
  }
  EXPECT_EQ(drainedAnyway, 0) << "of 50 purged drains";
  port->Close();
}

// On the plain pseudo-terminal the batches go out whole, and RTS switching
// (which a pty does not have) costs nothing: the writer sleeps through the
// pauses around it. Those pauses are measured at real clock speed (about 50 ms
// before each batch), long enough for a thread that spins to show plainly
// against real time, and the test's own thread sleeps meanwhile.
TEST(HalfDuplexOnPty, BatchesGoOutWholeWithoutSpinning) {
  PtyPair pty;
  TCommX comm;
  comm.SetPortNo(pty.PortNumber());
  comm.SetFlowCtrl(cfcHalfHigh);
  platform::SetClockSpeed(10);
  comm.PortOpen();
  platform::SetClockSpeed(1);
  double cpu = 0;
  double real = 0;
  for (int i = 0; i < 5; ++i) {
    std::string batch(100, static_cast<char>('a' + i));
    double cpuBefore = ProcessCpuSeconds();
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(comm.TransString(batch));
    EXPECT_EQ(pty.Read(batch.size(), kWaitMs).size(), batch.size());
    // The turn-round after the batch; nothing more comes.
    EXPECT_TRUE(pty.ReadFor(20).empty());
    cpu += ProcessCpuSeconds() - cpuBefore;
    real += Seconds(Clock::now() - start);
    ASSERT_TRUE(WaitUntil([&] { return comm.GetTransLength() == 0; }, kWaitMs));
  }
  EXPECT_LT(cpu, real * 0.2) << cpu << " s of CPU in " << real << " s";
  platform::SetClockSpeed(10);
  comm.PortClose();
  platform::SetClockSpeed(1);
}

}  // namespace
