// The small communications API the serial port component is written against.
// It keeps the shape of the calls the component was designed around (queue
// sizes, purge, device-control block, time-outs, event mask and event wait,
// reads and writes with total time-outs, clear-error, modem status, escapes),
// so the component reads as its design says; the Linux implementation maps
// every call onto termios, poll and ioctl. The interface is abstract so test
// rigs can put a recording port in front of the component.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::comm {

// Port events (the event mask).
constexpr std::uint32_t EV_RXCHAR = 0x0001;
constexpr std::uint32_t EV_BREAK = 0x0040;
constexpr std::uint32_t EV_ERR = 0x0080;

// The error word of ClearCommError.
constexpr std::uint32_t CE_RXOVER = 0x0001;    // input queue overflow
constexpr std::uint32_t CE_OVERRUN = 0x0002;   // hardware overrun
constexpr std::uint32_t CE_RXPARITY = 0x0004;  // parity error
constexpr std::uint32_t CE_FRAME = 0x0008;     // framing error
constexpr std::uint32_t CE_BREAK = 0x0010;     // break received

// Modem status bits.
constexpr std::uint32_t MS_CTS_ON = 0x0010;
constexpr std::uint32_t MS_DSR_ON = 0x0020;
constexpr std::uint32_t MS_RING_ON = 0x0040;
constexpr std::uint32_t MS_RLSD_ON = 0x0080;

// Purge flags.
constexpr std::uint32_t PURGE_TXABORT = 0x0001;
constexpr std::uint32_t PURGE_RXABORT = 0x0002;
constexpr std::uint32_t PURGE_TXCLEAR = 0x0004;
constexpr std::uint32_t PURGE_RXCLEAR = 0x0008;

// Escape functions.
constexpr std::uint32_t SETXOFF = 1;
constexpr std::uint32_t SETXON = 2;
constexpr std::uint32_t SETRTS = 3;
constexpr std::uint32_t CLRRTS = 4;
constexpr std::uint32_t SETDTR = 5;
constexpr std::uint32_t CLRDTR = 6;
constexpr std::uint32_t SETBREAK = 8;
constexpr std::uint32_t CLRBREAK = 9;

// Bits of the device-control block's 32-bit flag word.
constexpr std::uint32_t DCB_BINARY = 0x0001;
constexpr std::uint32_t DCB_PARITY_CHECK = 0x0002;
constexpr std::uint32_t DCB_OUTX_CTS_FLOW = 0x0004;
constexpr std::uint32_t DCB_OUTX_DSR_FLOW = 0x0008;
constexpr std::uint32_t DCB_DTR_CONTROL_MASK = 0x0030;
constexpr std::uint32_t DTR_CONTROL_DISABLE = 0x0000;
constexpr std::uint32_t DTR_CONTROL_ENABLE = 0x0010;
constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 0x0020;
constexpr std::uint32_t DCB_DSR_SENSITIVITY = 0x0040;
constexpr std::uint32_t DCB_TX_CONTINUE_ON_XOFF = 0x0080;
constexpr std::uint32_t DCB_OUTX = 0x0100;
constexpr std::uint32_t DCB_INX = 0x0200;
constexpr std::uint32_t DCB_ERROR_CHAR = 0x0400;
constexpr std::uint32_t DCB_NULL_STRIP = 0x0800;
constexpr std::uint32_t DCB_RTS_CONTROL_MASK = 0x3000;
constexpr std::uint32_t RTS_CONTROL_DISABLE = 0x0000;
constexpr std::uint32_t RTS_CONTROL_ENABLE = 0x1000;
constexpr std::uint32_t RTS_CONTROL_HANDSHAKE = 0x2000;
constexpr std::uint32_t RTS_CONTROL_TOGGLE = 0x3000;
constexpr std::uint32_t DCB_ABORT_ON_ERROR = 0x4000;

constexpr std::uint8_t NOPARITY = 0;
constexpr std::uint8_t ODDPARITY = 1;
constexpr std::uint8_t EVENPARITY = 2;
constexpr std::uint8_t ONESTOPBIT = 0;
constexpr std::uint8_t ONE5STOPBITS = 1;
constexpr std::uint8_t TWOSTOPBITS = 2;

// The device-control block: the line settings of a port.
struct DCB {
  std::uint32_t DCBlength = 0;
  std::uint32_t BaudRate = 0;
  std::uint32_t Flags = 0;
  std::uint16_t XonLim = 0;
  std::uint16_t XoffLim = 0;
  std::uint8_t ByteSize = 0;
  std::uint8_t Parity = 0;
  std::uint8_t StopBits = 0;
  char XonChar = 0;
  char XoffChar = 0;
  bool operator==(const DCB&) const = default;
};

// Total time-outs in milliseconds (of the platform clock). A read waits at most
// ReadTotalTimeoutMultiplier * size + ReadTotalTimeoutConstant for all the bytes
// asked, a write likewise; all zero means no limit.
struct COMMTIMEOUTS {
  std::uint32_t ReadIntervalTimeout = 0;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 0;
  std::uint32_t WriteTotalTimeoutMultiplier = 0;
  std::uint32_t WriteTotalTimeoutConstant = 0;
  bool operator==(const COMMTIMEOUTS&) const = default;
};

// An auto-reset event that one thread waits on and another sets (an eventfd).
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Set();
  // Waits until set (and resets it), or `realMs` real milliseconds (-1: no
  // limit). Returns whether it was set.
  bool Wait(int realMs = -1);
  // Resets the event; returns whether it was set.
  bool Consume();
  // For poll(): readable while set.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class IoStatus { Done, Pending, Failed };
enum class WaitStatus { Event, Woken, Failed };

// One open port. Calls may come from several threads at once (the window
// thread, the writer and the reader); after Close every call fails at once
// without touching the device, so a thread that still holds the port never
// touches a closed or reused descriptor.
class CommPort {
 public:
  virtual ~CommPort() = default;

  // A number for the port's handle (for display; never the invalid value).
  virtual std::uint32_t Handle() const = 0;

  virtual bool SetupComm(std::uint32_t inQueue, std::uint32_t outQueue) = 0;
  virtual bool PurgeComm(std::uint32_t flags) = 0;
  virtual bool GetCommState(DCB& dcb) = 0;
  virtual bool SetCommState(const DCB& dcb) = 0;
  virtual bool GetCommTimeouts(COMMTIMEOUTS& timeouts) = 0;
  virtual bool SetCommTimeouts(const COMMTIMEOUTS& timeouts) = 0;
  virtual bool SetCommMask(std::uint32_t mask) = 0;

  // Blocks until an event of the mask happens (Event, `events` says which),
  // `wake` is set (Woken), or the wait cannot go on: no mask, port closed or
  // gone (Failed). Only Woken takes the wake; after Event or Failed a wake
  // that came meanwhile is still set.
  virtual WaitStatus WaitCommEvent(std::uint32_t& events, WakeEvent& wake) = 0;

  // A read of up to `size` bytes into `buf`, ending when all have arrived or
  // the read time-out has run out. Start answers Done (all of `done` there),
  // Pending (poll it) or Failed; Poll answers the same without waiting. One
  // read at a time; `buf` must stay valid until the read has ended. A purge
  // with PURGE_RXABORT fails a pending read.
  virtual IoStatus StartRead(void* buf, std::uint32_t size, std::uint32_t& done) = 0;
  virtual IoStatus PollRead(std::uint32_t& done) = 0;

  // A write of `size` bytes. Start answers Done, Pending or Failed; Finish
  // waits for a pending write: true when it ended (short after the write
  // time-out), false when it failed or a purge with PURGE_TXABORT aborted it.
  // `done` counts the bytes handed to the device. One write at a time.
  virtual IoStatus StartWrite(const void* data, std::uint32_t size, std::uint32_t& done) = 0;
  virtual bool FinishWrite(std::uint32_t& done) = 0;

  // Waits until the written bytes have left the device (bounded by the write
  // time-out, a purge with PURGE_TXABORT, or Close), on the port's flush
  // thread; false at once while the port has none.
  virtual bool FlushFileBuffers() = 0;
  // Makes the port's flush thread (a second call does nothing): false when no
  // thread can be made, or the port is closed. A thread can fail to be made,
  // so it is made where that can be refused, before anyone waits on it.
  virtual bool StartFlushThread() = 0;

  // Reads and clears the line-error word and tells the input queue's length.
  // false (and nothing filled) when the query itself fails.
  virtual bool ClearCommError(std::uint32_t& errors, std::uint32_t& inQueue) = 0;
  // false (nothing filled) where the device has no modem lines.
  virtual bool GetCommModemStatus(std::uint32_t& status) = 0;
  virtual bool EscapeCommFunction(std::uint32_t function) = 0;

  // Ends every wait on the port and releases the device. Idempotent.
  virtual void Close() = 0;
};

// Opens ports by name ("COM<n>").
class CommDriver {
 public:
  virtual ~CommDriver() = default;
  // The open port, or null when the port does not exist or cannot be opened
  // exclusively.
  virtual std::shared_ptr<CommPort> Open(const std::string& name) = 0;
};

// The system's serial ports, through the port map (PortMap.h).
std::shared_ptr<CommDriver> SystemDriver();

// The driver the component opens ports with: the system's unless a test rig
// put another in place. SetActiveDriver(nullptr) goes back to the system's.
std::shared_ptr<CommDriver> ActiveDriver();
void SetActiveDriver(std::shared_ptr<CommDriver> driver);

// Opens a device path directly (exclusively, raw line), or null.
std::shared_ptr<CommPort> OpenDevice(const std::string& path);

}  // namespace platform::comm
