// The component against the recording comm port: what it asks of the port, in
// which order, and what its callers see.
#include "CommX.h"
#include "Clock.h"
#include "MessageBox.h"
#include "RecordingComm.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace platform::comm;
using commtest::CommCall;
using commtest::RecordingDriver;
using commtest::RecordingPort;
using platform::rig::WaitUntil;

namespace {

constexpr int kWaitMs = 20000;

class CommXUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockSpeed(10);
    driver = std::make_shared<RecordingDriver>();
    SetActiveDriver(driver);
  }
  void TearDown() override {
    comm.reset();
    SetActiveDriver(nullptr);
    platform::SetClockSpeed(1);
  }

  TCommX& Open() {
    comm->PortOpen();
    port = driver->Last();
    return *comm;
  }

  // The calls of the port since `from`, leaving out the workers' own
  // (event waits and error reads are not logged; writes are).
  std::vector<std::string> Ops(std::size_t from = 0) {
    std::vector<std::string> out;
    std::vector<CommCall> calls = driver->log->Calls();
    for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].op);
    return out;
  }

  // The calls since `from` with repeats of the same purge (ClearTransBuf's
  // loop) counted once.
  std::vector<std::string> Steps(std::size_t from) {
    std::vector<std::string> out;
    std::vector<CommCall> calls = driver->log->Calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      bool repeat = i > from && calls[i].op == "PurgeComm" && calls[i - 1].op == "PurgeComm" && calls[i].a == calls[i - 1].a;
      // The ending reader clears the event mask whenever it gets to it.
      bool readerEnd = calls[i].op == "SetCommMask" && calls[i].a == 0;
      if (!repeat && !readerEnd) out.push_back(calls[i].op);
    }
    return out;
  }

  std::shared_ptr<RecordingDriver> driver;
  std::unique_ptr<TCommX> comm = std::make_unique<TCommX>();
  std::shared_ptr<RecordingPort> port;
};

TEST_F(CommXUnit, ANewObjectHasTheDefaultsAndIsClosed) {
  EXPECT_EQ(comm->PortNo(), 1);
  EXPECT_EQ(comm->BitRate(), 9600);
  EXPECT_EQ(comm->CharSize(), 8);
  EXPECT_EQ(comm->ParityBit(), cpbNone);
  EXPECT_EQ(comm->StopBit(), csb1);
  EXPECT_EQ(comm->FlowCtrl(), cfcRtsCts);
  EXPECT_EQ(comm->TimeOutTrans(), 3000);
  EXPECT_EQ(comm->TimeOutReceive(), 3000);
  EXPECT_EQ(comm->XonChar(), 17);
  EXPECT_EQ(comm->XoffChar(), 19);
  EXPECT_EQ(comm->BufLenTrans(), 2048);
  EXPECT_EQ(comm->BufLenReceive(), 2048);
  EXPECT_FALSE(comm->IsOpen());
  EXPECT_EQ(comm->Handle(), TCustomCommX::InvalidHandle);
  EXPECT_FALSE(comm->OnReceive || comm->OnBreak || comm->OnError);
}

TEST_F(CommXUnit, AClosedPortAnswersWithoutTouchingAnyPort) {
  comm->SetBitRate(115200);
  comm->SetCharSize(7);
  comm->SetParityBit(cpbEven);
  comm->SetStopBit(csb2);
  comm->SetFlowCtrl(cfcXonXoff);
  comm->SetTimeOutTrans(10);
  comm->SetTimeOutReceive(10);
  comm->SetXonChar(1);
  comm->SetXoffChar(2);
  comm->SetBufLenTrans(0);
  comm->SetBufLenReceive(-5);
  comm->SetPortNo(4);
  EXPECT_TRUE(comm->TransBlock("x", 0));
  EXPECT_FALSE(comm->TransBlock("x", 1));
  EXPECT_FALSE(comm->TransChar('x'));
  EXPECT_TRUE(comm->TransString(""));
  EXPECT_FALSE(comm->TransString("x"));
  char buf[4];
  EXPECT_EQ(comm->ReceiveBlock(buf, 4), -1);
  EXPECT_EQ(comm->ReceiveChar(), -1);
  EXPECT_EQ(comm->GetReceiveLength(), 0);
  EXPECT_EQ(comm->GetTransLength(), 0);
  EXPECT_FALSE(comm->IsCtsSignal() || comm->IsDsrSignal() || comm->IsRingSignal() || comm->IsRlsdSignal());
  // On the real clock, so that a loaded machine cannot pass for a pause: the
  // shortest pause any of these makes on an open port is 100 ms.
  platform::SetClockSpeed(1);
  std::uint32_t start = platform::GetTickCount();
  comm->SendBreak();
  comm->PortClose();
  comm->ClearTransBuf();
  comm->ClearReceiveBuf();
  comm->SetRtsSignal(true);
  comm->SetDtrSignal(true);
  EXPECT_LT(platform::GetTickCount() - start, 100u);  // no pause at all
  EXPECT_TRUE(driver->log->Calls().empty());
}

TEST_F(CommXUnit, PortOpenAndPortCloseGoThroughTheirStepsInOrder) {
  comm->SetPortNo(3);
  std::uint32_t start = platform::GetTickCount();
  Open();
  std::uint32_t opened = platform::GetTickCount();
  EXPECT_TRUE(comm->IsOpen());
  EXPECT_EQ(comm->Handle(), port->Handle());
  std::vector<CommCall> calls = driver->log->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].data, "COM3");
  EXPECT_EQ(Ops(), (std::vector<std::string>{"Open", "SetupComm", "PurgeComm", "PurgeComm", "GetCommState",
                                             "SetCommState", "SetCommState", "SetCommState", "SetCommState",
                                             "SetCommState", "GetCommTimeouts", "SetCommTimeouts", "SetCommState",
                                             "SetCommState", "SetCommMask"}));
  EXPECT_EQ(calls[1].a, 2048u);
  EXPECT_EQ(calls[1].b, 2048u);
  EXPECT_EQ(calls[2].a, PURGE_TXABORT | PURGE_TXCLEAR);
  EXPECT_EQ(calls[3].a, PURGE_RXABORT | PURGE_RXCLEAR);
  EXPECT_EQ(calls[14].a, 0xC1u);
  EXPECT_EQ(calls[11].timeouts, (COMMTIMEOUTS{0, 0, 3000, 0, 3000}));
  // The block as the last setter wrote it: every default in place.
  const DCB& last = calls[13].dcb;
  EXPECT_EQ(last.DCBlength, sizeof(DCB));
  EXPECT_EQ(last.BaudRate, 9600u);
  EXPECT_EQ(last.ByteSize, 8);
  EXPECT_EQ(last.Parity, 0);
  EXPECT_EQ(last.StopBits, 0);
  EXPECT_EQ(last.Flags, 0x2017u);
  EXPECT_EQ(last.XonLim, 512);
  EXPECT_EQ(last.XoffLim, 512);
  EXPECT_EQ(last.XonChar, 17);
  EXPECT_EQ(last.XoffChar, 19);
  EXPECT_GE(opened - start, 95u);  // the pause after starting the threads

  std::size_t before = driver->log->Calls().size();
  start = platform::GetTickCount();
  comm->PortClose();
  EXPECT_GE(platform::GetTickCount() - start, 290u);
  EXPECT_FALSE(comm->IsOpen());
  calls = driver->log->Calls();
  std::vector<std::string> closing = Steps(before);
  EXPECT_EQ(closing, (std::vector<std::string>{"Escape", "Escape", "PurgeComm", "PurgeComm", "Close"}));
  EXPECT_EQ(calls[before].a, CLRDTR);
  EXPECT_EQ(calls[before + 1].a, CLRRTS);
  EXPECT_EQ(calls[before + 2].a, PURGE_TXABORT | PURGE_TXCLEAR);
  std::vector<CommCall> purges = driver->log->Calls("PurgeComm");
  EXPECT_EQ(purges.back().a, PURGE_RXABORT | PURGE_RXCLEAR);
  EXPECT_LT(purges.back().tick + 95, driver->log->Calls("Close").back().tick + 1);  // 100 ms between

  // The threads let go of the port: only the test holds it.
  EXPECT_TRUE(WaitUntil([&] { return port.use_count() <= 2; }, kWaitMs));  // the test and the driver
}

struct SetterCase {
  const char* name;
  std::function<void(TCommX&)> set;
  std::function<void(const DCB&)> check;
};

TEST_F(CommXUnit, EachSetterWritesItsFieldsOfTheBlockWhileOpen) {
  const SetterCase cases[] = {
      {"BitRate", [](TCommX& c) { c.SetBitRate(115200); }, [](const DCB& d) { EXPECT_EQ(d.BaudRate, 115200u); }},
      {"CharSize", [](TCommX& c) { c.SetCharSize(0x107); }, [](const DCB& d) { EXPECT_EQ(d.ByteSize, 7); }},
      {"ParityOdd", [](TCommX& c) { c.SetParityBit(cpbOdd); }, [](const DCB& d) { EXPECT_EQ(d.Parity, 1); }},
      {"ParityEven", [](TCommX& c) { c.SetParityBit(cpbEven); }, [](const DCB& d) { EXPECT_EQ(d.Parity, 2); }},
      {"StopOneAndAHalf", [](TCommX& c) { c.SetStopBit(csb1p5); }, [](const DCB& d) { EXPECT_EQ(d.StopBits, 1); }},
      {"StopTwo", [](TCommX& c) { c.SetStopBit(csb2); }, [](const DCB& d) { EXPECT_EQ(d.StopBits, 2); }},
      {"XonChar", [](TCommX& c) { c.SetXonChar('A'); }, [](const DCB& d) { EXPECT_EQ(d.XonChar, 'A'); }},
      {"XoffChar", [](TCommX& c) { c.SetXoffChar('B'); }, [](const DCB& d) { EXPECT_EQ(d.XoffChar, 'B'); }},
  };
  Open();
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = driver->log->Calls("SetCommState").size();
    c.set(*comm);
    std::vector<CommCall> writes = driver->log->Calls("SetCommState");
    ASSERT_EQ(writes.size(), before + 1);
    c.check(writes.back().dcb);
    EXPECT_EQ(writes.back().dcb.Flags, 0x2017u);  // the rest of the block stays
  }
}

TEST_F(CommXUnit, FlowControlWritesTheWholeFlagWordAndTheLimits) {
  struct Row {
    TCommFlowCtrls mode;
    std::uint32_t word;
  } rows[] = {{cfcRtsCts, 0x2017}, {cfcDtrDsr, 0x102B}, {cfcXonXoff, 0x1313},
              {cfcHalfHigh, 0x0013}, {cfcHalfLow, 0x1013}, {cfcNone, 0x1013}};
  Open();
  for (const Row& r : rows) {
    comm->SetFlowCtrl(r.mode);
    DCB d = driver->log->Calls("SetCommState").back().dcb;
    EXPECT_EQ(d.Flags, r.word) << int(r.mode);
    EXPECT_EQ(d.XonLim, 512);
    EXPECT_EQ(d.XoffLim, 512);
  }

  // A new input queue size asks the driver first, then moves the limits.
  comm->SetFlowCtrl(cfcXonXoff);
  std::size_t before = driver->log->Calls().size();
  comm->SetBufLenReceive(4096);
  std::vector<CommCall> calls = driver->log->Calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].op, "SetupComm");
  EXPECT_EQ(calls[before].a, 4096u);
  EXPECT_EQ(calls[before].b, 2048u);
  EXPECT_EQ(calls[before + 1].dcb.Flags, 0x1313u);
  EXPECT_EQ(calls[before + 1].dcb.XonLim, 1024);
  EXPECT_EQ(calls[before + 1].dcb.XoffLim, 1024);

  // Time-outs and the output queue.
  comm->SetTimeOutReceive(250);
  comm->SetTimeOutTrans(40);
  EXPECT_EQ(driver->log->Calls("SetCommTimeouts").back().timeouts, (COMMTIMEOUTS{0, 0, 250, 0, 40}));
  comm->SetBufLenTrans(100);
  EXPECT_EQ(driver->log->Calls("SetupComm").back().b, 100u);

  // Values outside the enumerations are stored and not applied.
  before = driver->log->Calls().size();
  comm->SetParityBit(static_cast<TCommParityBits>(7));
  comm->SetStopBit(static_cast<TCommStopBits>(9));
  EXPECT_EQ(comm->ParityBit(), 7);
  EXPECT_EQ(driver->log->Calls().size(), before);
}

struct RefusalCase {
  const char* message;
  std::function<void(RecordingPort&)> refuse;
  std::function<void(TCommX&)> set;  // the setter that applies it while open
};

TEST_F(CommXUnit, RefusedSettingsRaiseTheirMessages) {
  // The port refuses a block that carries the value the setter under test writes.
  auto refuse = [](std::function<bool(const DCB&)> carries) {
    return [carries](RecordingPort& p) { p.acceptState = [carries](const DCB& d) { return !carries(d); }; };
  };
  const RefusalCase cases[] = {
      {"Error at CharSize setting", refuse([](const DCB& d) { return d.ByteSize == 5; }),
       [](TCommX& c) { c.SetCharSize(5); }},
      {"Error at ParityBit setting", refuse([](const DCB& d) { return d.Parity == 1; }),
       [](TCommX& c) { c.SetParityBit(cpbOdd); }},
      {"Error at StopBit setting", refuse([](const DCB& d) { return d.StopBits == 2; }),
       [](TCommX& c) { c.SetStopBit(csb2); }},
      {"Error at FlowCtrl setting", refuse([](const DCB& d) { return d.Flags == 0x1013; }),
       [](TCommX& c) { c.SetFlowCtrl(cfcNone); }},
      {"Error at XonChar setting", refuse([](const DCB& d) { return d.XonChar == 5; }),
       [](TCommX& c) { c.SetXonChar(5); }},
      {"Error at XoffChar setting", refuse([](const DCB& d) { return d.XoffChar == 5; }),
       [](TCommX& c) { c.SetXoffChar(5); }},
      {"Error at BitRate setting", refuse([](const DCB& d) { return d.BaudRate == 19200; }),
       [](TCommX& c) { c.SetBitRate(19200); }},
      {"Error at BitRate setting", [](RecordingPort&) {}, [](TCommX& c) { c.SetBitRate(9); }},
      {"Error at TimeOut setting", [](RecordingPort& p) { p.acceptTimeouts = false; }, nullptr},
      {"Can not create COM buffer", [](RecordingPort& p) { p.acceptSetup = false; }, nullptr},
      {"Can not create TX thread", [](RecordingPort& p) { p.flushThreadWorks = false; }, nullptr},
      {"Can not create COM buffer", [](RecordingPort&) {}, [](TCommX& c) { c.SetBufLenTrans(0); }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.message);
    driver->onOpen = c.refuse;
    if (c.set) {
      // Refused while open: the port stays open, the value is stored.
      TCommX open;
      open.PortOpen();
      try {
        c.set(open);
        ADD_FAILURE() << "accepted";
      } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      EXPECT_TRUE(open.IsOpen());
    }
    // Refused while opening: the opening ends closed.
    TCommX opening;
    if (c.set) c.set(opening);
    try {
      opening.PortOpen();
      ADD_FAILURE() << "opened";
    } catch (const ECommError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(opening.IsOpen());
    EXPECT_TRUE(driver->Last()->Closed());
  }
}

TEST_F(CommXUnit, OpeningErrorsLeaveTheObjectUsable) {
  comm->SetPortNo(42);
  for (int number : {42, 123456789}) {
    comm->SetPortNo(number);
    try {
      comm->PortOpen();
      FAIL();
    } catch (const ECommError& e) {
      EXPECT_STREQ(e.what(), "Can not open the COM port");
    }
    EXPECT_FALSE(comm->IsOpen());
  }
  EXPECT_EQ(driver->log->Calls("Open").size(), 1u);  // nine digits never reach the driver
  comm->SetPortNo(2);
  Open();
  try {
    comm->PortOpen();
    FAIL();
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Already opened the COM poer");
  }
  EXPECT_TRUE(comm->IsOpen());
  EXPECT_FALSE(port->Closed());

  // Moving the port number while open closes this port and opens the new one.
  comm->SetPortNo(5);
  EXPECT_TRUE(port->Closed());
  EXPECT_EQ(driver->log->Calls("Open").back().data, "COM5");
  EXPECT_TRUE(comm->IsOpen());
}

TEST_F(CommXUnit, ChunksAreCutAtBufLenTransAndCountedWhileQueued) {
  Open();
  port->HoldWrites(true);
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(comm->TransBlock(data.data(), 5000));
  EXPECT_EQ(comm->GetTransLength(), 5000);
  port->HoldWrites(false);
  ASSERT_TRUE(WaitUntil([&] { return comm->GetTransLength() == 0; }, kWaitMs));
  std::vector<CommCall> writes = driver->log->Calls("Write");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].a, 2048u);
  EXPECT_EQ(writes[1].a, 2048u);
  EXPECT_EQ(writes[2].a, 904u);
  EXPECT_EQ(writes[0].data + writes[1].data + writes[2].data, data);
}

TEST_F(CommXUnit, TheThirtyThirdChunkWaitsForRoomWhileTheWindowRuns) {
  comm->SetBufLenTrans(10);
  Open();
  port->HoldWrites(true);
  int lengthWhileWaiting = -1;
  QTimer::singleShot(50, [&] {
    lengthWhileWaiting = comm->GetTransLength();
    port->HoldWrites(false);
  });
  std::string data;
  for (int i = 0; i < 33 * 10; ++i) data += static_cast<char>('0' + i % 10 + (i / 10) % 3);
  ASSERT_TRUE(comm->TransBlock(data.data(), static_cast<int>(data.size())));
  EXPECT_EQ(lengthWhileWaiting, 320);  // 32 chunks of 10 outstanding, the 33rd waiting
  ASSERT_TRUE(WaitUntil([&] { return comm->GetTransLength() == 0; }, kWaitMs));
  std::string written;
  for (const CommCall& w : driver->log->Calls("Write")) written += w.data;
  EXPECT_EQ(written, data);
}

TEST_F(CommXUnit, ClosingThePortWhileTransBlockWaitsMakesItReturnFalse) {
  comm->SetBufLenTrans(1);
  Open();
  port->HoldWrites(true);
  // The close comes while the writer's first write is held, however late the
  // writer gets to it (bounded: a writer that never writes fails the count).
  QElapsedTimer waited;
  waited.start();
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (driver->log->Calls("Write").empty() && waited.elapsed() < kWaitMs) return;
    closer.stop();
    comm->PortClose();
  });
  closer.start(1);
  std::string data(100, 'x');
  EXPECT_FALSE(comm->TransBlock(data.data(), 100));
  EXPECT_FALSE(comm->IsOpen());
  EXPECT_EQ(driver->log->Calls("Write").size(), 1u);  // the held one; the rest discarded unwritten
}

TEST_F(CommXUnit, ClearTransBufDiscardsEverythingQueued) {
  comm->SetBufLenTrans(4);
  Open();
  port->HoldWrites(true);
  ASSERT_TRUE(comm->TransString("aaaabbbbccccdddd"));
  ASSERT_TRUE(WaitUntil([&] { return driver->log->Calls("Write").size() == 1; }, kWaitMs));
  comm->ClearTransBuf();
  EXPECT_EQ(comm->GetTransLength(), 0);
  port->HoldWrites(false);
  WaitUntil([] { return false; }, 100);
  EXPECT_EQ(driver->log->Calls("Write").size(), 1u);
  // The port is still good for more.
  ASSERT_TRUE(comm->TransString("eeee"));
  ASSERT_TRUE(WaitUntil([&] { return driver->log->Calls("Write").size() == 2; }, kWaitMs));
  EXPECT_EQ(driver->log->Calls("Write").back().data, "eeee");
}

TEST_F(CommXUnit, ClearTransBufDoesNotWaitOnTheWritersErrorReport) {
  comm->OnError = [](TCustomCommX*, int) {};
  int reported = 0;
  comm->OnError = [&](TCustomCommX*, int flags) { reported = flags; };
  Open();
  port->HoldWrites(true);
  ASSERT_TRUE(comm->TransString("abc"));
  ASSERT_TRUE(WaitUntil([&] { return driver->log->Calls("Write").size() == 1; }, kWaitMs));
  // The held write fails with a framing error: the writer reports it into the
  // window thread, which is busy in ClearTransBuf without handling messages.
  port->Event(0, CE_FRAME);
  comm->ClearTransBuf();
  EXPECT_EQ(comm->GetTransLength(), 0);
  // The report is not lost: it is handled once the window thread takes messages.
  EXPECT_TRUE(WaitUntil([&] { return reported == CE_FRAME; }, kWaitMs));
}

struct HalfDuplexCase {
  const char* name;
  TCommFlowCtrls mode;
  int openRate;
  int laterRate;  // 0: unchanged
  std::uint32_t raise, lower;
  std::uint32_t wait;  // HalfWaitTim
};

void PrintTo(const HalfDuplexCase& c, std::ostream* os) { *os << c.name; }

class CommXHalfDuplex : public CommXUnit, public ::testing::WithParamInterface<HalfDuplexCase> {};

TEST_P(CommXHalfDuplex, RtsIsSwitchedOnceAroundEachBatch) {
  const HalfDuplexCase& c = GetParam();
  comm->SetFlowCtrl(c.mode);
  comm->SetBitRate(c.openRate);
  comm->SetBufLenTrans(3);
  Open();
  if (c.laterRate != 0) comm->SetBitRate(c.laterRate);
  platform::SetClockSpeed(1);  // the pauses are short; measure them at real time
  std::size_t before = driver->log->Calls().size();
  std::uint32_t queued = platform::GetTickCount();
  ASSERT_TRUE(comm->TransString("abcdefghi"));  // three chunks queued before the first write
  ASSERT_TRUE(WaitUntil([&] { return comm->GetTransLength() == 0; }, kWaitMs));
  WaitUntil([] { return false; }, 100);
  std::vector<CommCall> calls = driver->log->Calls();
  std::vector<CommCall> mine(calls.begin() + static_cast<long>(before), calls.end());
  std::vector<std::string> ops;
  for (const CommCall& k : mine) ops.push_back(k.op);
  if (c.mode == cfcNone) {
    EXPECT_EQ(ops, (std::vector<std::string>{"Write", "Write", "Write"}));
    return;
  }
  ASSERT_EQ(ops, (std::vector<std::string>{"Escape", "Write", "Write", "Write", "Flush", "Escape"}));
  EXPECT_EQ(mine[0].a, c.raise);
  EXPECT_EQ(mine[5].a, c.lower);
  EXPECT_GE(mine[0].tick - queued, 49u);
  EXPECT_GE(mine[1].tick - mine[0].tick, c.wait - 1);
  EXPECT_GE(mine[5].tick - mine[3].tick, c.wait - 1);
  EXPECT_EQ(mine[1].data + mine[2].data + mine[3].data, "abcdefghi");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommXHalfDuplex,
    ::testing::Values(HalfDuplexCase{"high9600", cfcHalfHigh, 9600, 0, SETRTS, CLRRTS, 2},
                      HalfDuplexCase{"low9600", cfcHalfLow, 9600, 0, CLRRTS, SETRTS, 2},
                      HalfDuplexCase{"high1200", cfcHalfHigh, 1200, 0, SETRTS, CLRRTS, 9},
                      HalfDuplexCase{"rateChangedWhileOpen", cfcHalfHigh, 115200, 300, SETRTS, CLRRTS, 34},
                      HalfDuplexCase{"none", cfcNone, 9600, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<HalfDuplexCase>& info) { return std::string(info.param.name); });

TEST_F(CommXUnit, PortEventsBecomeEventsInErrorBreakReceiveOrder) {
  std::vector<std::string> seen;
  comm->OnError = [&](TCustomCommX* s, int flags) {
    EXPECT_EQ(s, comm.get());
    seen.push_back("error " + std::to_string(flags));
  };
  comm->OnBreak = [&](TCustomCommX*) { seen.push_back("break"); };
  comm->OnReceive = [&](TCustomCommX* s, int size) {
    std::string buf(static_cast<std::size_t>(size), '\0');
    int n = s->ReceiveBlock(buf.data(), size);
    seen.push_back("receive " + std::to_string(size) + " " + buf.substr(0, static_cast<std::size_t>(std::max(n, 0))));
  };
  Open();
  port->Event(EV_ERR | EV_BREAK, CE_FRAME | CE_BREAK | CE_RXOVER);
  port->Receive("0123456789");
  ASSERT_TRUE(WaitUntil([&] { return seen.size() >= 3; }, kWaitMs));
  EXPECT_EQ(seen, (std::vector<std::string>{"error 8", "break", "receive 10 0123456789"}));

  // A notification that finds the queue empty calls no handler; unassigned
  // events leave the bytes waiting.
  seen.clear();
  comm->OnReceive = nullptr;
  port->Receive("left");
  WaitUntil([] { return false; }, 100);
  EXPECT_EQ(comm->GetReceiveLength(), 4);
  EXPECT_TRUE(seen.empty());
}

TEST_F(CommXUnit, ReceiveBlockWaitsForItsBytesAndRefusesASecondRead) {
  comm->SetTimeOutReceive(2000);
  Open();
  int nested = 0;
  QTimer::singleShot(20, [&] {
    char other[2];
    nested = comm->ReceiveBlock(other, 2);  // while the first read is pending
    port->Receive("wxyz");
  });
  char buf[4] = {};
  // The bytes come 20 real ms in; on the real clock the read's time-out is
  // 2 s of slack for a loaded machine to deliver them.
  platform::SetClockSpeed(1);
  std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(comm->ReceiveBlock(buf, 4), 4);
  EXPECT_LT(platform::GetTickCount() - start, 2000u);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
  EXPECT_EQ(nested, -1);
  platform::SetClockSpeed(10);

  // Too few bytes: the count that came, after the read time-out.
  port->Receive("ab");
  start = platform::GetTickCount();
  EXPECT_EQ(comm->ReceiveBlock(buf, 4), 2);
  EXPECT_GE(platform::GetTickCount() - start, 1900u);
  EXPECT_EQ(comm->ReceiveChar(), -1);

  // A read that fails reports the line errors first, then answers -1.
  int reported = 0;
  comm->OnError = [&](TCustomCommX*, int flags) { reported = flags; };
  QTimer::singleShot(20, [&] {
    port->Event(0, CE_OVERRUN | CE_RXPARITY);
    comm->ClearReceiveBuf();  // aborts the pending read
  });
  EXPECT_EQ(comm->ReceiveBlock(buf, 4), -1);
  EXPECT_EQ(reported, CE_OVERRUN | CE_RXPARITY);

  // Closing the port under a pending read.
  QTimer::singleShot(20, [&] { comm->PortClose(); });
  EXPECT_EQ(comm->ReceiveBlock(buf, 4), -1);
}

TEST_F(CommXUnit, ModemLinesAndBreak) {
  driver->onOpen = [](RecordingPort& p) { p.modemStatus = MS_CTS_ON | MS_RLSD_ON; };
  Open();
  EXPECT_TRUE(comm->IsCtsSignal());
  EXPECT_FALSE(comm->IsDsrSignal());
  EXPECT_FALSE(comm->IsRingSignal());
  EXPECT_TRUE(comm->IsRlsdSignal());
  port->modemSupported = false;  // a device without modem lines fills nothing
  EXPECT_FALSE(comm->IsCtsSignal());
  port->clearErrorWorks = false;
  port->Receive("zz");
  EXPECT_EQ(comm->GetReceiveLength(), 0);

  std::size_t before = driver->log->Calls().size();
  std::uint32_t start = platform::GetTickCount();
  comm->SendBreak();
  EXPECT_GE(platform::GetTickCount() - start, 295u);
  std::vector<CommCall> calls = driver->log->Calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].a, SETBREAK);
  EXPECT_EQ(calls[before + 1].a, CLRBREAK);
  comm->SetRtsSignal(true);
  comm->SetDtrSignal(true);
  EXPECT_EQ(driver->log->Calls("Escape").back().a, SETDTR);
}

TEST_F(CommXUnit, EveryOpeningHasItsOwnThreadsAndEarlierOnesLeaveTheNewPortAlone) {
  std::string received;
  comm->OnReceive = [&](TCustomCommX* s, int size) {
    std::string buf(static_cast<std::size_t>(size), '\0');
    if (s->ReceiveBlock(buf.data(), size) == size) received += buf;
  };
  for (int round = 0; round < 3; ++round) {
    Open();
    port->Receive(std::string("r").append(std::to_string(round)));
    ASSERT_TRUE(comm->TransString("t"));
    ASSERT_TRUE(WaitUntil([&] { return received.size() == static_cast<std::size_t>(2 * (round + 1)); }, kWaitMs));
    // (PortClose discards what the writer has not taken yet.)
    ASSERT_TRUE(WaitUntil([&] { return comm->GetTransLength() == 0; }, kWaitMs));
    comm->PortClose();
  }
  EXPECT_EQ(received, "r0r1r2");
  std::vector<std::shared_ptr<RecordingPort>> ports = driver->All();
  ASSERT_EQ(ports.size(), 3u);
  for (const CommCall& w : driver->log->Calls("Write")) EXPECT_EQ(w.data, "t");
  EXPECT_EQ(driver->log->Calls("Write").size(), 3u);
  // Each opening's threads touched only their own port (one write each).
  for (int i = 0; i < 3; ++i) {
    int writes = 0;
    for (const CommCall& w : driver->log->Calls("Write")) writes += w.port == i + 1;
    EXPECT_EQ(writes, 1);
  }
}

TEST_F(CommXUnit, DestroyingAnOpenPortWhileAWorkerWaitsOnTheWindow) {
  comm->OnReceive = [](TCustomCommX*, int) {};
  Open();
  port->Receive("x");  // the reader now waits for the window thread, which never takes messages here
  platform::Sleep(50);
  std::weak_ptr<RecordingPort> watch = port;
  port.reset();
  comm.reset();  // closes and ends both threads without pumping
  driver.reset();
  SetActiveDriver(nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST_F(CommXUnit, TheCloseEndsTheReaderWhicheverWayItsWaitEnds) {
  struct Case {
    const char* name;
    bool closeTakesWake;
    bool lineGoneFirst;
  };
  const Case cases[] = {
      {"the wait answers the wake", false, false},
      {"the wait takes the wake and fails with the close", true, false},
      {"the wait failed before the close", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver->onOpen = [&](RecordingPort& p) { p.closeTakesWake = c.closeTakesWake; };
    Open();
    if (c.lineGoneFirst) {
      port->FailWaits();
      ASSERT_TRUE(WaitUntil([&] { return port->WaitsFailed() > 0; }, kWaitMs));
    }
    comm->PortClose();
    // Neither thread holds the port any more: only the test and the driver.
    EXPECT_EQ(port.use_count(), 2);
  }
}

}  // namespace
