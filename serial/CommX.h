// The serial port component: a numbered COM port opened for background I/O,
// its line settings as properties, a writer thread that sends queued chunks and
// a reader thread that turns port events into events in the window thread.
//
// Every operation is called from the window thread (the thread that created
// the object). The worker threads talk to it only through blocking calls into
// the hidden notification object, which a worker gives up as soon as its
// opening is being closed (or, for the writer, its queue is being cleared), so
// the window thread never waits on a worker that waits on it.
#pragma once

#include "Comm.h"
#include "Errors.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The component's one error class; it carries only its English message.
class ECommError : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

enum TCommParityBits : std::uint8_t { cpbNone = 0, cpbOdd = 1, cpbEven = 2 };
enum TCommStopBits : std::uint8_t { csb1 = 0, csb1p5 = 1, csb2 = 2 };
enum TCommFlowCtrls : std::uint8_t { cfcRtsCts = 0, cfcDtrDsr = 1, cfcXonXoff = 2, cfcHalfHigh = 3, cfcHalfLow = 4, cfcNone = 5 };

class TCustomCommX;

using TCommReceiveEvent = std::function<void(TCustomCommX* Sender, int ReceiveSize)>;
using TCommBreakEvent = std::function<void(TCustomCommX* Sender)>;
using TCommErrEvent = std::function<void(TCustomCommX* Sender, int ErrorState)>;

// Messages to the hidden notification object.
constexpr std::uint32_t WM_COMMRECEIVE = 0x500;
constexpr std::uint32_t WM_COMMBREAK = 0x501;
constexpr std::uint32_t WM_COMMERROR = 0x502;
// Messages to the writer thread.
constexpr std::uint32_t WM_TRANSDATA = 0x500;
constexpr std::uint32_t WM_TRANSWAKE = 0x501;

// The most chunks handed to the writer thread and not yet finished.
constexpr int kCommMaxTransChunks = 32;

// The hidden notification object: lives in the window thread and runs the
// component's CommWndProc for the workers' messages.
class TCommWindow;

// A worker thread in the shape the component uses: created suspended, started,
// asked to end by its terminate flag. The component joins it at the end of the
// close, after setting that flag: from then on the thread never waits on the
// window thread, so the join cannot wait on the window thread either.
class TCommThread {
 public:
  virtual ~TCommThread();
  TCommThread(const TCommThread&) = delete;
  TCommThread& operator=(const TCommThread&) = delete;

  // Starts Execute; raises std::system_error when no thread can be made.
  void Start();
  // Sets the terminate flag and gives up a blocking call into the window.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  // Waits for the end of Execute. The thread classes' destructors terminate,
  // wake and wait for their thread, so no thread outlives its object.
  void WaitFor();

 protected:
  TCommThread(std::shared_ptr<platform::comm::CommPort> port, TCommWindow* window, std::uint64_t opening);
  virtual void Execute() = 0;
  // Whether a blocking call into the window is to be given up.
  virtual bool GiveUpWaiting() const { return Terminated(); }
  // Wakes a blocking call into the window so that it tests GiveUpWaiting again.
  void WakeWaiter();
  // Sends a message to the hidden window and waits until the window thread has
  // handled it, or until GiveUpWaiting (the message is then handled later, or
  // dropped if its opening has been closed by then).
  void SendWindowMessage(std::uint32_t msg, std::intptr_t wParam, std::intptr_t lParam);
  // The line-error report: reads and clears the port's error state and sends
  // the overrun, parity and framing flags, if any, with WM_COMMERROR.
  void ReportLineErrors();

  std::shared_ptr<platform::comm::CommPort> Port;

 private:
  struct Sync {
    std::mutex lock;
    std::condition_variable changed;
  };
  void Run();

  TCommWindow* window_;
  std::uint64_t opening_;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The writer thread of one opening.
class TCommTransThread : public TCommThread {
 public:
  TCommTransThread(TCustomCommX* Owner, std::uint32_t Handle, TCommWindow* Window);
  ~TCommTransThread() override;

  // True while ClearTransBuf runs: chunks taken from the queue are discarded.
  std::atomic<bool> MsgClearFlg{false};
  // Pause in ms around RTS switching in the half-duplex modes.
  std::atomic<int> HalfWaitTim{0};

  // Sets MsgClearFlg (and gives up a pending line-error report, which the
  // window thread will handle later, so that ClearTransBuf never waits on it).
  void SetMsgClearFlg(bool on);

  // Queues a message for the thread; wakes it at once. False when the thread
  // takes no more messages (it has ended); `block` is then freed here.
  bool PostThreadMessage(std::uint32_t msg, std::uint32_t wParam, std::unique_ptr<std::uint8_t[]> block,
                         bool toWindow = false);

 protected:
  void Execute() override;
  bool GiveUpWaiting() const override { return Terminated() || MsgClearFlg.load(); }

 private:
  struct ThreadMessage {
    std::uint32_t message;
    std::uint32_t wParam;
    std::unique_ptr<std::uint8_t[]> block;
    bool toWindow;
  };
  void WriteChunk(const std::uint8_t* data, std::uint32_t length);
  void CountOff(std::uint32_t length);
  void BeginHalfDuplex();
  void EndHalfDuplex();

  TCustomCommX* FOwner;
  std::uint32_t CommHandle;
  TCommWindow* CommWindow;

  std::mutex queueLock_;
  std::condition_variable queueFilled_;
  std::deque<ThreadMessage> queue_;
  bool queueClosed_ = false;
};

// The reader thread of one opening.
class TCommReceiveThread : public TCommThread {
 public:
  TCommReceiveThread(TCustomCommX* Owner, std::uint32_t Handle, TCommWindow* Window);
  ~TCommReceiveThread() override;

  // Auto-reset event of the thread's port-event wait, by which PortClose wakes
  // it; null once the thread has ended. The event itself lives as long as the
  // thread object, so setting it never touches freed memory.
  std::atomic<platform::comm::WakeEvent*> ExitHandle{nullptr};

 protected:
  void Execute() override;

 private:
  std::uint32_t CommHandle;
  TCommWindow* CommWindow;
  platform::comm::WakeEvent exitEvent_;
};

class TCustomCommX : public QObject {
 public:
  static constexpr std::uint32_t InvalidHandle = 0xFFFFFFFFu;

  explicit TCustomCommX(QObject* AOwner = nullptr);
  ~TCustomCommX() override;
  TCustomCommX(const TCustomCommX&) = delete;
  TCustomCommX& operator=(const TCustomCommX&) = delete;

  // Opens "COM" + PortNo, applies every setting, starts both threads.
  void PortOpen();
  // Closes an open port (nothing when closed); raises nothing.
  void PortClose();
  bool IsOpen() const { return FHandle != InvalidHandle; }

  void SetRtsSignal(bool Signal);
  void SetDtrSignal(bool Signal);

  // Sending: queued, written by the writer thread. True means queued.
  virtual bool TransBlock(const void* Data, int BufSize);
  bool TransChar(char c);
  bool TransString(const std::string& s);
  int GetTransLength();
  void ClearTransBuf();

  // Receiving: the bytes read (0 to MaxSize), or -1.
  virtual int ReceiveBlock(void* Buf, int MaxSize);
  int ReceiveChar();
  int GetReceiveLength();
  void ClearReceiveBuf();

  bool IsCtsSignal();
  bool IsDsrSignal();
  bool IsRingSignal();
  bool IsRlsdSignal();
  void SendBreak();

  // The component's tag (its users keep the port number here while open).
  int Tag = 0;

  TCommReceiveEvent OnReceive;
  TCommBreakEvent OnBreak;
  TCommErrEvent OnError;

  std::uint32_t Handle() const { return FHandle; }

 protected:
  int PortNo() const { return FPortNo; }
  void SetPortNo(int Value);
  int BitRate() const { return FBitRate; }
  void SetBitRate(int Value);
  int CharSize() const { return FCharSize; }
  void SetCharSize(int Value);
  TCommParityBits ParityBit() const { return FParityBit; }
  void SetParityBit(TCommParityBits Value);
  TCommStopBits StopBit() const { return FStopBit; }
  void SetStopBit(TCommStopBits Value);
  TCommFlowCtrls FlowCtrl() const { return FFlowCtrl.load(); }
  void SetFlowCtrl(TCommFlowCtrls Value);
  int TimeOutTrans() const { return FTimeOutTrans; }
  void SetTimeOutTrans(int Value);
  int TimeOutReceive() const { return FTimeOutReceive; }
  void SetTimeOutReceive(int Value);
  char XonChar() const { return FXonChar; }
  void SetXonChar(char Value);
  char XoffChar() const { return FXoffChar; }
  void SetXoffChar(char Value);
  int BufLenTrans() const { return FBufLenTrans; }
  void SetBufLenTrans(int Value);
  int BufLenReceive() const { return FBufLenReceive; }
  void SetBufLenReceive(int Value);

 private:
  friend class TCommWindow;
  friend class TCommTransThread;
  friend class TCommReceiveThread;

  TCommWindow* FHWnd = nullptr;
  TCommTransThread* TransThread = nullptr;
  TCommReceiveThread* ReceiveThread = nullptr;
  std::mutex Critical1;
  std::mutex Critical2;

 protected:
  std::uint32_t FHandle = InvalidHandle;
  int FPortNo = 1;
  int FBitRate = 9600;
  int FCharSize = 8;
  TCommParityBits FParityBit = cpbNone;
  TCommStopBits FStopBit = csb1;
  std::atomic<TCommFlowCtrls> FFlowCtrl{cfcRtsCts};
  int FTimeOutTrans = 3000;
  int FTimeOutReceive = 3000;
  char FXonChar = 17;
  char FXoffChar = 19;
  int FBufLenTrans = 2048;
  int FBufLenReceive = 2048;
  platform::comm::DCB FDCB;
  // Nonzero while the port is open and reads can be made.
  std::uint32_t ReadHandle = 0;
  // The component's own read: true while a ReceiveBlock read is pending.
  struct {
    bool Pending = false;
  } RecvOverLap;
  int TransBufLen = 0;
  int TransCnt = 0;

 private:
  void StartThreads();
  void ApplyTimeOuts();
  void ApplyBufferSizes();
  void WriteState(const char* message);
  void JoinThreads();
  void CommWndProc(std::uint32_t Msg, std::intptr_t WParam, std::intptr_t LParam, std::intptr_t& Result);
  void NotifyReceive();
  void NotifyBreak();
  void NotifyError(int ErrorState);
  bool IsModemSignal(std::uint32_t Bit);
  void ReportLineErrors();

  // The port of the current opening, shared with its threads.
  std::shared_ptr<platform::comm::CommPort> FPort;
  // Counts the openings; a message of a closed opening is dropped.
  std::uint64_t FOpening = 0;
  // The threads of the current opening (joined by PortClose).
  std::vector<std::unique_ptr<TCommThread>> FThreads;
};

// The component with its settings published.
class TCommX : public TCustomCommX {
 public:
  explicit TCommX(QObject* AOwner = nullptr) : TCustomCommX(AOwner) {}

  using TCustomCommX::BitRate;
  using TCustomCommX::BufLenReceive;
  using TCustomCommX::BufLenTrans;
  using TCustomCommX::CharSize;
  using TCustomCommX::FlowCtrl;
  using TCustomCommX::ParityBit;
  using TCustomCommX::PortNo;
  using TCustomCommX::SetBitRate;
  using TCustomCommX::SetBufLenReceive;
  using TCustomCommX::SetBufLenTrans;
  using TCustomCommX::SetCharSize;
  using TCustomCommX::SetFlowCtrl;
  using TCustomCommX::SetParityBit;
  using TCustomCommX::SetPortNo;
  using TCustomCommX::SetStopBit;
  using TCustomCommX::SetTimeOutReceive;
  using TCustomCommX::SetTimeOutTrans;
  using TCustomCommX::SetXoffChar;
  using TCustomCommX::SetXonChar;
  using TCustomCommX::StopBit;
  using TCustomCommX::TimeOutReceive;
  using TCustomCommX::TimeOutTrans;
  using TCustomCommX::XoffChar;
  using TCustomCommX::XonChar;
};
