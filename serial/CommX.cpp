#include "CommX.h"

#include "Application.h"
#include "Clock.h"

#include <QMetaObject>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

using namespace platform::comm;

// ------------------------------------------------------------ hidden window

class TCommWindow : public QObject {
 public:
  explicit TCommWindow(TCustomCommX* owner) : owner_(owner) {}

  // Runs in the window thread. A message of an opening that has been closed
  // since it was sent is dropped.
  void Deliver(std::uint64_t opening, std::uint32_t msg, std::intptr_t wParam, std::intptr_t lParam) {
    if (opening != owner_->FOpening) return;
    std::intptr_t result = 0;
    owner_->CommWndProc(msg, wParam, lParam, result);
  }

 private:
  TCustomCommX* owner_;
};

namespace {

// The writer thread's pause around RTS switching: one ten-bit character in
// whole milliseconds, plus 1.
int HalfWait(int bitRate) {
  if (bitRate / 10 <= 0) throw std::domain_error("bit rate below 10");
  return 1000 / (bitRate / 10) + 1;
}

std::uint32_t FlowWord(TCommFlowCtrls mode, bool& known) {
  known = true;
  switch (mode) {
    case cfcRtsCts: return 0x2017;
    case cfcDtrDsr: return 0x102B;
    case cfcXonXoff: return 0x1313;
    case cfcHalfHigh: return 0x0013;
    case cfcHalfLow: return 0x1013;
    case cfcNone: return 0x1013;
  }
  known = false;
  return 0;
}

}  // namespace

// ------------------------------------------------------------- TCommThread

TCommThread::TCommThread(std::shared_ptr<CommPort> port, TCommWindow* window, std::uint64_t opening)
    : Port(std::move(port)), window_(window), opening_(opening) {}

TCommThread::~TCommThread() { WaitFor(); }

void TCommThread::Start() { thread_ = std::thread([this] { Run(); }); }

void TCommThread::Run() {
  Execute();
  Port.reset();  // the port is let go as soon as the thread has ended, not when it is joined
  finished_.store(true);
}

void TCommThread::Terminate() {
  terminated_.store(true);
  WakeWaiter();
}

void TCommThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TCommThread::WakeWaiter() {
  std::lock_guard<std::mutex> guard(sync_->lock);
  sync_->changed.notify_all();
}

void TCommThread::SendWindowMessage(std::uint32_t msg, std::intptr_t wParam, std::intptr_t lParam) {
  // Marks the message handled when the queued call has run (or was dropped
  // unrun because the window went away).
  struct Completion {
    std::shared_ptr<Sync> sync;
    std::shared_ptr<bool> done;
    ~Completion() {
      std::lock_guard<std::mutex> guard(sync->lock);
      *done = true;
      sync->changed.notify_all();
    }
  };
  auto done = std::make_shared<bool>(false);
  std::shared_ptr<Completion> completion(new Completion{sync_, done});
  TCommWindow* window = window_;
  std::uint64_t opening = opening_;
  bool posted = QMetaObject::invokeMethod(
      window,
      [window, opening, msg, wParam, lParam, completion] { window->Deliver(opening, msg, wParam, lParam); },
      Qt::QueuedConnection);
  completion.reset();
  if (!posted) return;
  std::unique_lock<std::mutex> lock(sync_->lock);
  sync_->changed.wait(lock, [&] { return *done || GiveUpWaiting(); });
}

void TCommThread::ReportLineErrors() {
  std::uint32_t errors = 0, waiting = 0;
  if (!Port->ClearCommError(errors, waiting)) return;  // nothing to take from an unfilled answer
  errors &= CE_OVERRUN | CE_RXPARITY | CE_FRAME;
  if (errors != 0) SendWindowMessage(WM_COMMERROR, 0, static_cast<std::intptr_t>(errors));
}

// -------------------------------------------------------- TCommTransThread

TCommTransThread::TCommTransThread(TCustomCommX* Owner, std::uint32_t Handle, TCommWindow* Window)
    : TCommThread(Owner->FPort, Window, Owner->FOpening), FOwner(Owner), CommHandle(Handle), CommWindow(Window) {}

TCommTransThread::~TCommTransThread() {
  Terminate();
  PostThreadMessage(WM_TRANSWAKE, 0, nullptr);
  WaitFor();
}

void TCommTransThread::SetMsgClearFlg(bool on) {
  MsgClearFlg.store(on);
  if (on) WakeWaiter();
}

bool TCommTransThread::PostThreadMessage(std::uint32_t msg, std::uint32_t wParam, std::unique_ptr<std::uint8_t[]> block,
                                         bool toWindow) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (queueClosed_) return false;
  queue_.push_back({msg, wParam, std::move(block), toWindow});
  queueFilled_.notify_one();
  return true;
}

void TCommTransThread::CountOff(std::uint32_t length) {
  std::lock_guard<std::mutex> guard(FOwner->Critical2);
  int len = static_cast<int>(length);
  FOwner->TransBufLen = FOwner->TransBufLen > len ? FOwner->TransBufLen - len : 0;
  if (FOwner->TransCnt > 0) --FOwner->TransCnt;
}

void TCommTransThread::Execute() {
  auto takeOne = [this](ThreadMessage& out) {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  };
  while (!Terminated()) {
    bool batch = false;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      queueFilled_.wait(lock, [this] { return !queue_.empty(); });
    }
    ThreadMessage m;
    while (takeOne(m)) {
      if (m.message != WM_TRANSDATA || m.toWindow || !m.block) continue;
      if (!MsgClearFlg.load() && !Terminated()) {
        if (!batch) {
          batch = true;
          BeginHalfDuplex();
        }
        WriteChunk(m.block.get(), m.wParam);
      }
      m.block.reset();
      CountOff(m.wParam);
    }
    if (batch) EndHalfDuplex();
  }
  // No more messages from here on; anything still queued is counted off.
  std::deque<ThreadMessage> rest;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    queueClosed_ = true;
    rest.swap(queue_);
  }
  for (ThreadMessage& m : rest) {
    if (m.message == WM_TRANSDATA && !m.toWindow && m.block) CountOff(m.wParam);
  }
  platform::Sleep(100);
}

void TCommTransThread::WriteChunk(const std::uint8_t* data, std::uint32_t length) {
  while (!MsgClearFlg.load() && !Terminated()) {
    std::uint32_t done = 0;
    IoStatus started;
    {
      std::lock_guard<std::mutex> guard(FOwner->Critical1);
      started = Port->StartWrite(data, length, done);
    }
    if (started == IoStatus::Done) return;
    if (started == IoStatus::Failed) {
      ReportLineErrors();
      return;
    }
    if (Port->FinishWrite(done)) return;  // short after the write time-out is done too
    ReportLineErrors();
    // Only a write that made progress is worth going on with; one that wrote
    // nothing would fail the same way again.
    if (done == 0 || done >= length) return;
    data += done;
    length -= done;
  }
}

void TCommTransThread::BeginHalfDuplex() {
  TCommFlowCtrls mode = FOwner->FFlowCtrl.load();
  if (mode != cfcHalfHigh && mode != cfcHalfLow) return;
  platform::Sleep(50);
  Port->EscapeCommFunction(mode == cfcHalfHigh ? SETRTS : CLRRTS);
  platform::Sleep(static_cast<std::uint32_t>(std::max(0, HalfWaitTim.load())));
}

void TCommTransThread::EndHalfDuplex() {
  TCommFlowCtrls mode = FOwner->FFlowCtrl.load();
  if (mode != cfcHalfHigh && mode != cfcHalfLow) return;
  // A write ends when the device has the bytes; the line must not turn round
  // before they have left it.
  Port->FlushFileBuffers();
  platform::Sleep(static_cast<std::uint32_t>(std::max(0, HalfWaitTim.load())));
  Port->EscapeCommFunction(mode == cfcHalfHigh ? CLRRTS : SETRTS);
}

// ------------------------------------------------------ TCommReceiveThread

TCommReceiveThread::TCommReceiveThread(TCustomCommX* Owner, std::uint32_t Handle, TCommWindow* Window)
    : TCommThread(Owner->FPort, Window, Owner->FOpening), CommHandle(Handle), CommWindow(Window) {
  // Without its event the thread could never be woken, and the close waits for it.
  if (exitEvent_.Fd() < 0) throw std::runtime_error("no exit event");
  ExitHandle.store(&exitEvent_);
}

TCommReceiveThread::~TCommReceiveThread() {
  Terminate();
  exitEvent_.Set();
  WaitFor();
}

void TCommReceiveThread::Execute() {
  while (!Terminated()) {
    std::uint32_t mask = 0;
    WaitStatus status = Port->WaitCommEvent(mask, exitEvent_);
    // A wait that cannot go on (port gone) delivers nothing more until the
    // port is closed. The close sets the terminate flag before it sets the
    // event, and a failing wait may have taken the event with it (the close
    // sets the port's own closing signal at the same time): the flag, not the
    // event, says when to stop waiting.
    if (status == WaitStatus::Failed) {
      while (!Terminated()) exitEvent_.Wait();
    }
    if (Terminated()) break;
    ReportLineErrors();
    if (mask & EV_BREAK) SendWindowMessage(WM_COMMBREAK, 0, static_cast<std::intptr_t>(mask));
    if (mask & EV_RXCHAR) SendWindowMessage(WM_COMMRECEIVE, 0, 0);
  }
  Port->SetCommMask(0);
  platform::Sleep(100);
  ExitHandle.store(nullptr);
}

// ------------------------------------------------------------ TCustomCommX

TCustomCommX::TCustomCommX(QObject* AOwner) : QObject(AOwner) {
  FHWnd = new TCommWindow(this);
  FDCB.DCBlength = sizeof(DCB);
}

TCustomCommX::~TCustomCommX() {
  if (IsOpen()) PortClose();
  JoinThreads();
  delete FHWnd;
}

void TCustomCommX::JoinThreads() {
  FThreads.clear();  // each thread object ends and joins its thread
}

void TCustomCommX::PortOpen() {
  if (IsOpen()) throw ECommError("Already opened the COM poer");
  // "\\.\COM" and the number fit 15 characters: at most 8 characters of number.
  std::string number = std::to_string(FPortNo);
  if (number.size() > 8) throw ECommError("Can not open the COM port");
  std::shared_ptr<CommPort> port = ActiveDriver()->Open("COM" + number);
  if (!port) throw ECommError("Can not open the COM port");
  FPort = std::move(port);
  FHandle = FPort->Handle();
  if (FHandle == InvalidHandle) FHandle = 0;
  ++FOpening;
  {
    std::lock_guard<std::mutex> guard(Critical2);
    TransBufLen = 0;
    TransCnt = 0;
  }
  try {
    ApplyBufferSizes();
    FPort->PurgeComm(PURGE_TXABORT | PURGE_TXCLEAR);
    FPort->PurgeComm(PURGE_RXABORT | PURGE_RXCLEAR);
    FPort->GetCommState(FDCB);
    SetBitRate(FBitRate);
    SetCharSize(FCharSize);
    SetParityBit(FParityBit);
    SetStopBit(FStopBit);
    SetFlowCtrl(FFlowCtrl.load());
    ApplyTimeOuts();
    SetXonChar(FXonChar);
    SetXoffChar(FXoffChar);
    FPort->SetCommMask(EV_RXCHAR | EV_BREAK | EV_ERR);
    ReadHandle = 1;
    StartThreads();
  } catch (...) {
    PortClose();
    throw;
  }
}

void TCustomCommX::StartThreads() {
  TransThread = nullptr;
  ReceiveThread = nullptr;
  try {
    auto writer = std::make_unique<TCommTransThread>(this, FHandle, FHWnd);
    writer->HalfWaitTim.store(HalfWait(FBitRate));
    // The writer ends each half-duplex batch on the port's flush thread. It is
    // made with the writer, in every mode since the flow control may change
    // while the port is open: inside the writer a thread that cannot be made
    // could not be refused.
    if (!FPort->StartFlushThread()) throw std::runtime_error("no flush thread");
    writer->Start();
    TransThread = writer.get();
    FThreads.push_back(std::move(writer));
  } catch (...) {
    throw ECommError("Can not create TX thread");
  }
  try {
    auto reader = std::make_unique<TCommReceiveThread>(this, FHandle, FHWnd);
    reader->Start();
    ReceiveThread = reader.get();
    FThreads.push_back(std::move(reader));
  } catch (...) {
    throw ECommError("Can not create RX thread");
  }
  platform::Sleep(100);
}

void TCustomCommX::PortClose() {
  if (!IsOpen()) return;
  SetDtrSignal(false);
  SetRtsSignal(false);
  ClearTransBuf();
  ClearReceiveBuf();
  platform::Sleep(100);
  if (TransThread) {
    TransThread->Terminate();
    TransThread->PostThreadMessage(WM_TRANSWAKE, 0, nullptr);
  }
  if (ReceiveThread) {
    ReceiveThread->Terminate();
    if (WakeEvent* exit = ReceiveThread->ExitHandle.load()) exit->Set();
  }
  TransThread = nullptr;
  ReceiveThread = nullptr;
  ReadHandle = 0;
  FPort->Close();
  FPort.reset();
  FHandle = InvalidHandle;
  ++FOpening;
  platform::Sleep(200);
  // The threads normally end within the pause. Once told to end, neither
  // waits for the window thread any more, so waiting here is bounded by their
  // own short pauses; a thread left running would keep the port's
  // descriptors and its own for the rest of the run, one set per opening.
  JoinThreads();
}

void TCustomCommX::SetRtsSignal(bool Signal) {
  if (IsOpen()) FPort->EscapeCommFunction(Signal ? SETRTS : CLRRTS);
}

void TCustomCommX::SetDtrSignal(bool Signal) {
  if (IsOpen()) FPort->EscapeCommFunction(Signal ? SETDTR : CLRDTR);
}

void TCustomCommX::ClearReceiveBuf() {
  if (IsOpen()) FPort->PurgeComm(PURGE_RXABORT | PURGE_RXCLEAR);
}

void TCustomCommX::WriteState(const char* message) {
  if (!FPort->SetCommState(FDCB)) throw ECommError(message);
}

void TCustomCommX::ApplyTimeOuts() {
  if (!IsOpen()) return;
  COMMTIMEOUTS t;
  FPort->GetCommTimeouts(t);
  t.ReadIntervalTimeout = 0;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = static_cast<std::uint32_t>(FTimeOutReceive);
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = static_cast<std::uint32_t>(FTimeOutTrans);
  if (!FPort->SetCommTimeouts(t)) throw ECommError("Error at TimeOut setting");
}

void TCustomCommX::ApplyBufferSizes() {
  if (!IsOpen()) return;
  // No queue can be empty (nor could a chunk of sending be cut from one).
  if (FBufLenReceive < 1 || FBufLenTrans < 1 ||
      !FPort->SetupComm(static_cast<std::uint32_t>(FBufLenReceive), static_cast<std::uint32_t>(FBufLenTrans))) {
    throw ECommError("Can not create COM buffer");
  }
}

// --------------------------------------------------------------- setters

void TCustomCommX::SetPortNo(int Value) {
  FPortNo = Value;
  if (IsOpen()) {
    PortClose();
    PortOpen();
  }
}

void TCustomCommX::SetBitRate(int Value) {
  FBitRate = Value;
  if (!IsOpen()) return;
  FDCB.BaudRate = static_cast<std::uint32_t>(Value);
  // Below 10 bit/s the writer's pause cannot be worked out; such a rate is refused.
  if (Value < 10) throw ECommError("Error at BitRate setting");
  WriteState("Error at BitRate setting");
  if (TransThread) TransThread->HalfWaitTim.store(HalfWait(Value));
}

void TCustomCommX::SetCharSize(int Value) {
  FCharSize = Value;
  if (!IsOpen()) return;
  FDCB.ByteSize = static_cast<std::uint8_t>(Value & 0xFF);
  WriteState("Error at CharSize setting");
}

void TCustomCommX::SetParityBit(TCommParityBits Value) {
  FParityBit = Value;
  if (!IsOpen() || Value > cpbEven) return;
  FDCB.Parity = static_cast<std::uint8_t>(Value);
  WriteState("Error at ParityBit setting");
}

void TCustomCommX::SetStopBit(TCommStopBits Value) {
  FStopBit = Value;
  if (!IsOpen() || Value > csb2) return;
  FDCB.StopBits = static_cast<std::uint8_t>(Value);
  WriteState("Error at StopBit setting");
}

void TCustomCommX::SetFlowCtrl(TCommFlowCtrls Value) {
  FFlowCtrl.store(Value);
  if (!IsOpen()) return;
  bool known = false;
  std::uint32_t word = FlowWord(Value, known);
  if (!known) return;
  FDCB.Flags = word;
  FDCB.XonLim = static_cast<std::uint16_t>(FBufLenReceive / 4);
  FDCB.XoffLim = static_cast<std::uint16_t>(FBufLenReceive / 4);
  WriteState("Error at FlowCtrl setting");
}

void TCustomCommX::SetTimeOutTrans(int Value) {
  FTimeOutTrans = Value;
  ApplyTimeOuts();
}

void TCustomCommX::SetTimeOutReceive(int Value) {
  FTimeOutReceive = Value;
  ApplyTimeOuts();
}

void TCustomCommX::SetXonChar(char Value) {
  FXonChar = Value;
  if (!IsOpen()) return;
  FDCB.XonChar = Value;
  WriteState("Error at XonChar setting");
}

void TCustomCommX::SetXoffChar(char Value) {
  FXoffChar = Value;
  if (!IsOpen()) return;
  FDCB.XoffChar = Value;
  WriteState("Error at XoffChar setting");
}

void TCustomCommX::SetBufLenTrans(int Value) {
  FBufLenTrans = Value;
  ApplyBufferSizes();
}

void TCustomCommX::SetBufLenReceive(int Value) {
  FBufLenReceive = Value;
  ApplyBufferSizes();
  SetFlowCtrl(FFlowCtrl.load());
}

// ---------------------------------------------------------------- sending

bool TCustomCommX::TransBlock(const void* Data, int BufSize) {
  if (BufSize == 0) return true;
  const std::uint8_t* p = static_cast<const std::uint8_t*>(Data);
  while (BufSize > 0) {
    if (!IsOpen() || TransThread == nullptr || p == nullptr || FBufLenTrans < 1) return false;
    int outstanding;
    {
      std::lock_guard<std::mutex> guard(Critical2);
      outstanding = TransCnt;
    }
    if (outstanding >= kCommMaxTransChunks) {
      platform::ProcessMessages();
      platform::Sleep(1);
      continue;
    }
    int len = std::min(BufSize, FBufLenTrans);
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[len]);
    if (block) {
      std::memcpy(block.get(), p, static_cast<std::size_t>(len));
      {
        std::lock_guard<std::mutex> guard(Critical2);
        TransBufLen += len;
        ++TransCnt;
      }
      if (!TransThread->PostThreadMessage(WM_TRANSDATA, static_cast<std::uint32_t>(len), std::move(block))) {
        // Not handed over: it must not stay counted.
        std::lock_guard<std::mutex> guard(Critical2);
        TransBufLen -= len;
        --TransCnt;
      }
    }
    p += len;
    BufSize -= len;
  }
  return true;
}

bool TCustomCommX::TransChar(char c) { return TransBlock(&c, 1); }

bool TCustomCommX::TransString(const std::string& s) {
  if (s.empty()) return true;
  return TransBlock(s.data(), static_cast<int>(s.size()));
}

int TCustomCommX::GetTransLength() {
  if (!IsOpen()) return 0;
  std::lock_guard<std::mutex> guard(Critical2);
  return TransBufLen;
}

void TCustomCommX::ClearTransBuf() {
  if (!IsOpen()) return;
  if (TransThread == nullptr) {
    FPort->PurgeComm(PURGE_TXABORT | PURGE_TXCLEAR);
    return;
  }
  TransThread->SetMsgClearFlg(true);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(Critical1);
      FPort->PurgeComm(PURGE_TXABORT | PURGE_TXCLEAR);
    }
    platform::Sleep(1);
    std::lock_guard<std::mutex> guard(Critical2);
    if (TransBufLen == 0 || TransThread->Finished()) break;
  }
  TransThread->SetMsgClearFlg(false);
}

// -------------------------------------------------------------- receiving

void TCustomCommX::ReportLineErrors() {
  std::uint32_t errors = 0, waiting = 0;
  if (!FPort || !FPort->ClearCommError(errors, waiting)) return;
  errors &= CE_OVERRUN | CE_RXPARITY | CE_FRAME;
  if (errors != 0) {
    std::intptr_t result = 0;
    CommWndProc(WM_COMMERROR, 0, static_cast<std::intptr_t>(errors), result);
  }
}

int TCustomCommX::ReceiveBlock(void* Buf, int MaxSize) {
  if (!IsOpen() || ReceiveThread == nullptr || Buf == nullptr) return -1;
  // One read at a time: a handler run by the pending read's message pump
  // cannot start another into the same record.
  if (RecvOverLap.Pending) return -1;
  std::shared_ptr<CommPort> port = FPort;
  std::uint64_t opening = FOpening;
  std::uint32_t done = 0;
  IoStatus status = port->StartRead(Buf, static_cast<std::uint32_t>(std::max(0, MaxSize)), done);
  if (status == IoStatus::Done) return static_cast<int>(done);
  if (status == IoStatus::Failed) {
    ReportLineErrors();
    return -1;
  }
  RecvOverLap.Pending = true;
  for (;;) {
    status = port->PollRead(done);
    if (status == IoStatus::Done) {
      RecvOverLap.Pending = false;
      return static_cast<int>(done);
    }
    if (status == IoStatus::Failed) {
      RecvOverLap.Pending = false;
      if (opening == FOpening) ReportLineErrors();
      return -1;
    }
    platform::ProcessMessages();
    platform::Sleep(1);
    if (!IsOpen() || ReceiveThread == nullptr || opening != FOpening) {
      RecvOverLap.Pending = false;
      return -1;
    }
  }
}

int TCustomCommX::ReceiveChar() {
  std::uint8_t c = 0;
  if (ReceiveBlock(&c, 1) != 1) return -1;
  return c;
}

int TCustomCommX::GetReceiveLength() {
  if (!IsOpen()) return 0;
  std::uint32_t errors = 0, waiting = 0;
  if (!FPort->ClearCommError(errors, waiting)) return 0;
  return static_cast<int>(waiting);
}

bool TCustomCommX::IsModemSignal(std::uint32_t Bit) {
  if (!IsOpen()) return false;
  std::uint32_t status = 0;
  if (!FPort->GetCommModemStatus(status)) return false;
  return (status & Bit) != 0;
}

bool TCustomCommX::IsCtsSignal() { return IsModemSignal(MS_CTS_ON); }
bool TCustomCommX::IsDsrSignal() { return IsModemSignal(MS_DSR_ON); }
bool TCustomCommX::IsRingSignal() { return IsModemSignal(MS_RING_ON); }
bool TCustomCommX::IsRlsdSignal() { return IsModemSignal(MS_RLSD_ON); }

void TCustomCommX::SendBreak() {
  if (!IsOpen()) return;
  FPort->EscapeCommFunction(SETBREAK);
  platform::Sleep(300);
  FPort->EscapeCommFunction(CLRBREAK);
}

// ---------------------------------------------------------- notifications

void TCustomCommX::CommWndProc(std::uint32_t Msg, std::intptr_t WParam, std::intptr_t LParam, std::intptr_t& Result) {
  (void)WParam;
  Result = 0;
  switch (Msg) {
    case WM_COMMRECEIVE: NotifyReceive(); break;
    case WM_COMMBREAK: NotifyBreak(); break;
    case WM_COMMERROR: NotifyError(static_cast<int>(LParam)); break;
    default: break;  // no other message reaches this window
  }
}

void TCustomCommX::NotifyReceive() {
  if (!IsOpen() || !OnReceive) return;
  int n = GetReceiveLength();
  if (n == 0) return;
  TCommReceiveEvent handler = OnReceive;
  handler(this, n);
}

void TCustomCommX::NotifyBreak() {
  if (!IsOpen() || !OnBreak) return;
  TCommBreakEvent handler = OnBreak;
  handler(this);
}

void TCustomCommX::NotifyError(int ErrorState) {
  if (!IsOpen() || !OnError) return;
  TCommErrEvent handler = OnError;
  handler(this, ErrorState);
}
