// The component and the Linux comm layer on real pseudo-terminal pairs,
// listed through ZT9300_COMPORTS.
#include "CommX.h"
#include "Clock.h"
#include "CpuTime.h"
#include "MessageBox.h"
#include "NoThreadsChild.h"
#include "ProcessCounts.h"
#include "PtyPair.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using platform::rig::WaitUntil;

namespace {

constexpr int kWaitMs = 20000;  // generous: the machine runs several builds at once

class CommPty : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockSpeed(10); }
  void TearDown() override { platform::SetClockSpeed(1); }

  // A port on `pty` that collects what OnReceive delivers.
  std::unique_ptr<TCommX> OpenOn(PtyPair& pty, int rate = 115200) {
    auto comm = std::make_unique<TCommX>();
    comm->SetPortNo(pty.PortNumber());
    comm->SetBitRate(rate);
    comm->SetFlowCtrl(cfcNone);
    comm->OnReceive = [this](TCustomCommX* sender, int size) {
      sizes.push_back(size);
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
      int n = sender->ReceiveBlock(buf.data(), size);
      if (n > 0) received.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    };
    comm->PortOpen();
    return comm;
  }

  static std::string Text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

  std::string received;
  std::vector<int> sizes;
};

TEST_F(CommPty, SendsAndDeliversReceivedBytesThroughOnReceive) {
  PtyPair pty;
  auto comm = OpenOn(pty);
  ASSERT_TRUE(comm->IsOpen());
  EXPECT_EQ(pty.SlaveSettings().rate, 115200u);

  ASSERT_TRUE(comm->TransString("VR\r\n"));
  EXPECT_EQ(Text(pty.Read(4, kWaitMs)), "VR\r\n");

  // 5000 bytes go out in order across several chunks.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(comm->TransBlock(big.data(), static_cast<int>(big.size())));
  EXPECT_EQ(Text(pty.Read(big.size(), kWaitMs)), big);
  EXPECT_TRUE(WaitUntil([&] { return comm->GetTransLength() == 0; }, kWaitMs));

  ASSERT_TRUE(pty.Write("0123456789"));
  ASSERT_TRUE(WaitUntil([&] { return received.size() >= 10; }, kWaitMs));
  EXPECT_EQ(received, "0123456789");
  ASSERT_FALSE(sizes.empty());
  EXPECT_GE(sizes.front(), 1);
  EXPECT_LE(sizes.front(), 10);
}

struct LineCase {
  const char* name;
  int rate;
  int charSize;
  TCommParityBits parity;
  TCommStopBits stop;
  TCommFlowCtrls flow;
  const char* error;  // null: accepted
  int wantStop;
  bool wantRtsCts;
  bool wantXon;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommPtyLine : public CommPty, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommPtyLine, SettingsReachTheLineOrAreRefused) {
  const LineCase& c = GetParam();
  PtyPair pty;
  TCommX comm;
  comm.SetPortNo(pty.PortNumber());
  comm.SetBitRate(c.rate);
  comm.SetCharSize(c.charSize);
  comm.SetParityBit(c.parity);
  comm.SetStopBit(c.stop);
  comm.SetFlowCtrl(c.flow);
  if (c.error != nullptr) {
    try {
      comm.PortOpen();
      FAIL() << "opened";
    } catch (const ECommError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_FALSE(comm.IsOpen());
    return;
  }
  comm.PortOpen();
  PtyPair::LineSettings s = pty.SlaveSettings();
  EXPECT_EQ(s.rate, static_cast<std::uint32_t>(c.rate));
  // The kernel's pseudo-terminals always keep 8 data bits and no parity
  // (other sizes and parities read back otherwise and are refused below), so
  // size and parity are checked on the recording port and the translation table.
  EXPECT_EQ(s.stopBits, c.wantStop);
  EXPECT_EQ(s.rtsCts, c.wantRtsCts);
  EXPECT_EQ(s.xonXoff, c.wantXon);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommPtyLine,
    ::testing::Values(
        LineCase{"terminal", 115200, 8, cpbNone, csb1, cfcNone, nullptr, 1, false, false},
        LineCase{"bootStart", 9600, 8, cpbNone, csb1, cfcNone, nullptr, 1, false, false},
        LineCase{"twoStopHalfHigh", 1200, 8, cpbNone, csb2, cfcHalfHigh, nullptr, 2, false, false},
        LineCase{"halfLow", 19200, 8, cpbNone, csb1, cfcHalfLow, nullptr, 1, false, false},
        LineCase{"sevenBitsThePtyDoesNotTake", 1200, 7, cpbOdd, csb2, cfcHalfHigh, "Error at CharSize setting", 1, false, false},
        LineCase{"parityThePtyDoesNotTake", 19200, 8, cpbEven, csb1, cfcNone, "Error at ParityBit setting", 1, false, false},
        LineCase{"nonStandardRate", 250000, 8, cpbNone, csb1, cfcNone, nullptr, 1, false, false},
        LineCase{"rtsCts", 57600, 8, cpbNone, csb1, cfcRtsCts, nullptr, 1, true, false},
        LineCase{"xonXoff", 38400, 8, cpbNone, csb1, cfcXonXoff, nullptr, 1, false, true},
        LineCase{"oneAndAHalfStop", 9600, 8, cpbNone, csb1p5, cfcNone, "Error at StopBit setting", 1, false, false},
        LineCase{"dtrDsr", 9600, 8, cpbNone, csb1, cfcDtrDsr, "Error at FlowCtrl setting", 1, false, false},
        LineCase{"nineBits", 9600, 9, cpbNone, csb1, cfcNone, "Error at CharSize setting", 1, false, false},
        LineCase{"rateBelowTen", 9, 8, cpbNone, csb1, cfcNone, "Error at BitRate setting", 1, false, false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(CommPty, ReadTimesOutWithWhatArrivedAndKeepsTheWindowResponsive) {
  PtyPair pty;
  TCommX comm;
  comm.SetPortNo(pty.PortNumber());
  comm.SetFlowCtrl(cfcNone);
  comm.PortOpen();
  ASSERT_TRUE(pty.Write("abc"));
  ASSERT_TRUE(WaitUntil([&] { return comm.GetReceiveLength() == 3; }, kWaitMs));

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  std::uint8_t buf[10] = {};
  std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(comm.ReceiveBlock(buf, 10), 3);
  std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_GE(took, 2900u);  // TimeOutReceive, 3000 ms of the platform clock
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");

  comm.SetTimeOutReceive(500);
  start = platform::GetTickCount();
  EXPECT_EQ(comm.ReceiveChar(), -1);
  EXPECT_GE(platform::GetTickCount() - start, 450u);
}

TEST_F(CommPty, ClosesAndReopensWithFreshThreadsAndHoldsThePortExclusively) {
  PtyPair pty;
  auto comm = OpenOn(pty);
  TCommX other;
  other.SetPortNo(pty.PortNumber());
  try {
    other.PortOpen();
    FAIL() << "a second opening of a held port";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Can not open the COM port");
  }
  try {
    comm->PortOpen();
    FAIL() << "opened twice";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Already opened the COM poer");
  }
  EXPECT_TRUE(comm->IsOpen());

  for (int round = 0; round < 2; ++round) {
    comm->PortClose();
    EXPECT_FALSE(comm->IsOpen());
    comm->PortClose();  // a second close does nothing
    // Bytes that arrive while closed are thrown away by the next opening.
    ASSERT_TRUE(pty.Write("stale"));
    comm->PortOpen();
    received.clear();
    ASSERT_TRUE(pty.Write("fresh"));
    ASSERT_TRUE(WaitUntil([&] { return received.size() >= 5; }, kWaitMs));
    EXPECT_EQ(received, "fresh");
    ASSERT_TRUE(comm->TransString("ok"));
    EXPECT_EQ(Text(pty.Read(2, kWaitMs)), "ok");
  }
  comm->PortClose();
  other.PortOpen();  // released
  EXPECT_TRUE(other.IsOpen());
}

TEST_F(CommPty, PortNoMovedWhileOpenMovesTheOpening) {
  PtyPair first, second;
  auto comm = OpenOn(first);
  comm->SetPortNo(second.PortNumber());
  ASSERT_TRUE(comm->IsOpen());
  EXPECT_EQ(second.SlaveSettings().rate, 115200u);
  ASSERT_TRUE(comm->TransString("moved"));
  EXPECT_EQ(Text(second.Read(5, kWaitMs)), "moved");
  EXPECT_TRUE(first.Read(1, 50).empty());
  TCommX other;
  other.SetPortNo(first.PortNumber());
  other.PortOpen();  // the first port was let go
  EXPECT_TRUE(other.IsOpen());

  // Moving to a port that cannot be opened leaves the object closed.
  try {
    comm->SetPortNo(first.PortNumber());
    FAIL() << "opened a held port";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Can not open the COM port");
  }
  EXPECT_FALSE(comm->IsOpen());
}

TEST_F(CommPty, MissingPortsAreRefused) {
  TCommX comm;
  for (int number : {0, 4242, 123456789, -1}) {
    comm.SetPortNo(number);
    try {
      comm.PortOpen();
      FAIL() << number;
    } catch (const ECommError& e) {
      EXPECT_STREQ(e.what(), "Can not open the COM port");
    }
    EXPECT_FALSE(comm.IsOpen());
  }
  PtyPair pty;
  comm.SetPortNo(pty.PortNumber());
  comm.PortOpen();  // an earlier failure leaves nothing behind
  EXPECT_TRUE(comm.IsOpen());
}

TEST_F(CommPty, FarEndClosingUnderAnOpenPortEndsTheWaitsWithoutSpinning) {
  PtyPair pty;
  // ThreadSanitizer starts a thread of its own with the first thread started.
  std::thread([] {}).join();
  const std::set<pid_t> before = ThreadIds();
  auto comm = OpenOn(pty);
  const std::set<pid_t> workers = NewThreads(before, ThreadIds());
  ASSERT_EQ(workers.size(), 3u);  // the writer, the reader and the port's flush thread
  pty.CloseMaster();

  std::uint8_t buf[4];
  EXPECT_EQ(comm->ReceiveBlock(buf, 4), -1);
  EXPECT_EQ(comm->GetReceiveLength(), 0);
  EXPECT_TRUE(comm->TransString("lost"));  // queued; the writer's failure is its own
  EXPECT_TRUE(WaitUntil([&] { return comm->GetTransLength() == 0; }, kWaitMs));

  // Idle with a dead line: no worker may spin. Each is measured on its
  // own: the test's polling and the sanitizers' threads are no worker's.
  std::map<pid_t, double> start;
  for (pid_t id : workers) start[id] = ThreadCpuSeconds(id);
  auto begun = std::chrono::steady_clock::now();
  WaitUntil([] { return false; }, 500);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  for (pid_t id : workers) {
    double cpu = ThreadCpuSeconds(id) - start[id];
    EXPECT_LT(cpu, wall * 0.3) << "thread " << id << ": " << cpu << " s of CPU in " << wall << " s";
  }

  comm->PortClose();
  EXPECT_FALSE(comm->IsOpen());
}

TEST_F(CommPty, DestroyingAnOpenPortWhileBytesArriveEndsEverything) {
  PtyPair pty;
  for (int i = 0; i < 3; ++i) {
    auto comm = OpenOn(pty);
    ASSERT_TRUE(pty.Write("x"));
    ASSERT_TRUE(comm->TransString("y"));
    comm.reset();  // closes the port and ends both threads
  }
  // Bytes that nobody reads while the port is open stay in its input queue.
  TCommX quiet;
  quiet.SetPortNo(pty.PortNumber());
  quiet.PortOpen();
  ASSERT_TRUE(pty.Write("kept"));
  ASSERT_TRUE(WaitUntil([&] { return quiet.GetReceiveLength() == 4; }, kWaitMs));
  WaitUntil([] { return false; }, 100);
  EXPECT_EQ(quiet.GetReceiveLength(), 4);
}

struct CycleCase {
  const char* name;
  TCommFlowCtrls flow;
  bool send;  // each opening sends a line and sees it arrive before the close
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class CommPtyCycles : public CommPty, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CommPtyCycles, EachCloseEndsItsOpeningsThreadsAndClosesItsDescriptors) {
  const CycleCase& c = GetParam();
  platform::SetClockSpeed(50);  // the open and close pauses are the whole cost here
  PtyPair pty;
  TCommX comm;
  comm.SetPortNo(pty.PortNumber());
  comm.SetBitRate(115200);
  comm.SetFlowCtrl(c.flow);
  auto cycle = [&] {
    comm.PortOpen();
    if (c.send) {
      ASSERT_TRUE(comm.TransString("ping\r"));
      EXPECT_EQ(Text(pty.Read(5, kWaitMs)), "ping\r");
    }
    comm.PortClose();
  };
  const CycleCounts counts = CountAroundCycles(20, [&] {
    cycle();
    return !HasFatalFailure();
  });
  ASSERT_TRUE(counts.completed);
  EXPECT_EQ(counts.after, counts.before);
}

INSTANTIATE_TEST_SUITE_P(Table, CommPtyCycles,
                         ::testing::Values(CycleCase{"idle", cfcNone, false}, CycleCase{"sending", cfcNone, true},
                                           CycleCase{"halfDuplexSending", cfcHalfHigh, true},
                                           CycleCase{"halfDuplexIdle", cfcHalfLow, false}),
                         [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

// No thread to be had: an opening is refused with the message of the thread
// it could not make and leaves no thread or descriptor behind, plain or
// half-duplex; once threads can be made again the same object opens and
// sends. Half-duplex batches also need the port's flush thread, which the
// opening makes first, with the writer: with room for the writer and the
// reader only, the opening is refused at the reader, so that no batch ever
// finds the flush thread missing.
struct NoThreadCase {
  const char* name;
  TCommFlowCtrls flow;
  rlim_t room;  // threads that can still be made
  const char* message;
};

void PrintTo(const NoThreadCase& c, std::ostream* os) { *os << c.name; }

class CommPtyNoThreads : public CommPty, public ::testing::WithParamInterface<NoThreadCase> {};

TEST_P(CommPtyNoThreads, AnOpeningIsRefusedAndLeavesNothingBehind) {
  const NoThreadCase& c = GetParam();
  PtyPair pty;
  nothreads::RunInChild(
      [&]() -> std::string {
        nothreads::ChildReport report;
        TCommX comm;
        comm.SetPortNo(pty.PortNumber());
        comm.SetBitRate(115200);
        comm.SetFlowCtrl(c.flow);
        const ProcessCounts before = ProcessCounts::Now();
        std::string stopped = nothreads::StopThreads({pty.SlavePath()}, c.room);
        if (!stopped.empty()) return stopped;
        try {
          comm.PortOpen();
          report.Expect(false, "opened with room for " + std::to_string(c.room) + " threads");
          comm.PortClose();
        } catch (const ECommError& e) {
          report.Expect(std::string(e.what()) == c.message, std::string("raised ") + e.what());
        }
        report.Expect(!comm.IsOpen(), "left open");
        // The threads of a refused opening are joined, but /proc may list
        // one for a moment after.
        ProcessCounts after;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((after = ProcessCounts::Now()) != before && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::ostringstream counts;
        counts << "left behind: before " << before << ", after " << after;
        report.Expect(after == before, counts.str());
        nothreads::AllowThreads();
        comm.PortOpen();
        report.Expect(comm.TransString("again\r"), "not queued");
        report.Expect(Text(pty.Read(6, kWaitMs)) == "again\r", "not sent");
        comm.PortClose();
        return report.text;
      },
      kWaitMs);
}

INSTANTIATE_TEST_SUITE_P(Table, CommPtyNoThreads,
                         ::testing::Values(NoThreadCase{"plain", cfcNone, 0, "Can not create TX thread"},
                                           NoThreadCase{"halfDuplexNoRoom", cfcHalfHigh, 0, "Can not create TX thread"},
                                           NoThreadCase{"halfDuplex", cfcHalfHigh, 2, "Can not create RX thread"}),
                         [](const ::testing::TestParamInfo<NoThreadCase>& info) { return std::string(info.param.name); });

// The closing and a wake that come together: the wait may answer either way,
// but a wake it does not answer for stays set, so a thread that waits on its
// wake after a failed wait is still woken.
TEST_F(CommPty, AWaitEndedByTheCloseLeavesTheWakeItDidNotAnswerFor) {
  PtyPair pty;
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    std::shared_ptr<platform::comm::CommPort> port = platform::comm::OpenDevice(pty.SlavePath());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->SetCommMask(platform::comm::EV_RXCHAR));
    platform::comm::WakeEvent wake;
    std::atomic<platform::comm::WaitStatus> status{platform::comm::WaitStatus::Event};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
      std::uint32_t events = 0;
      started.store(true);
      status.store(port->WaitCommEvent(events, wake));
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // into the wait, most rounds
    wake.Set();
    port->Close();
    waiter.join();
    if (status.load() == platform::comm::WaitStatus::Failed) {
      ++failed;
      EXPECT_TRUE(wake.Consume()) << "round " << round;
    } else {
      EXPECT_EQ(status.load(), platform::comm::WaitStatus::Woken) << "round " << round;
      EXPECT_FALSE(wake.Consume()) << "round " << round;
    }
  }
  RecordProperty("failedWaits", failed);
}

}  // namespace
