// The comm API on Linux: termios2 for the line, poll/epoll for the waits,
// eventfds for the wake-ups, TIOCGICOUNT for line errors and breaks.
#include "Comm.h"

#include "Clock.h"
#include "LineSettings.h"
#include "PortMap.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace platform::comm {

// ---------------------------------------------------------------- WakeEvent

WakeEvent::WakeEvent() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

void WakeEvent::Set() {
  std::uint64_t one = 1;
  ssize_t r;
  do r = write(fd_, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

bool WakeEvent::Consume() {
  std::uint64_t value = 0;
  ssize_t r;
  do r = read(fd_, &value, sizeof value);
  while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(sizeof value);
}

bool WakeEvent::Wait(int realMs) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, realMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (Consume()) return true;
    if (realMs >= 0) return false;
  }
}

namespace {

bool Unsupported(int err) { return err == ENOTTY || err == EINVAL; }

int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// Remaining real milliseconds until `deadline` on the platform clock (poll's
// time-out), 0 when it has passed.
int RealWait(std::uint32_t deadline) {
  std::int32_t left = static_cast<std::int32_t>(deadline - GetTickCount());
  if (left <= 0) return 0;
  return static_cast<int>(RealMilliseconds(static_cast<std::uint32_t>(left)));
}

bool Passed(std::uint32_t deadline) { return static_cast<std::int32_t>(deadline - GetTickCount()) <= 0; }

struct Counters {
  int frame = 0, parity = 0, overrun = 0, bufOverrun = 0, brk = 0;
};

class LinuxPort final : public CommPort {
 public:
  static std::shared_ptr<CommPort> Open(const std::string& path);
  ~LinuxPort() override { Close(); }

  std::uint32_t Handle() const override { return static_cast<std::uint32_t>(fd_); }

  bool SetupComm(std::uint32_t inQueue, std::uint32_t outQueue) override {
    Use use(*this);
    if (!use) return false;
    // The kernel's queues have fixed sizes; only sizes no queue can have are refused.
    return inQueue > 0 && outQueue > 0 && inQueue <= 0x7FFFFFFF && outQueue <= 0x7FFFFFFF;
  }

  bool PurgeComm(std::uint32_t flags) override {
    Use use(*this);
    if (!use) return false;
    if (flags & PURGE_TXABORT) {
      txAbortGen_.fetch_add(1);
      txAbort_.Set();
    }
    if (flags & PURGE_RXABORT) rxAbortGen_.fetch_add(1);
    if (flags & PURGE_TXCLEAR) tcflush(fd_, TCOFLUSH);
    if (flags & PURGE_RXCLEAR) tcflush(fd_, TCIFLUSH);
    return true;
  }

  bool GetCommState(DCB& dcb) override {
    Use use(*this);
    if (!use) return false;
    LineSettings s;
    if (!ReadLineSettings(fd_, s)) return false;
    DCB d = dcb;
    d.BaudRate = s.rate;
    d.ByteSize = static_cast<std::uint8_t>(s.dataBits);
    d.Parity = s.parity == 'O' ? ODDPARITY : s.parity == 'E' ? EVENPARITY : NOPARITY;
    d.StopBits = s.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    d.Flags = DCB_BINARY | (s.parityCheck ? DCB_PARITY_CHECK : 0) | DTR_CONTROL_ENABLE |
              (s.rtsCts ? (DCB_OUTX_CTS_FLOW | RTS_CONTROL_HANDSHAKE) : RTS_CONTROL_ENABLE) |
              (s.xonOut ? DCB_OUTX : 0) | (s.xonIn ? DCB_INX : 0);
    d.XonChar = static_cast<char>(s.xonChar);
    d.XoffChar = static_cast<char>(s.xoffChar);
    std::lock_guard<std::mutex> guard(state_);
    d.XonLim = xonLim_;
    d.XoffLim = xoffLim_;
    dcb = d;
    return true;
  }

  bool SetCommState(const DCB& dcb) override {
    Use use(*this);
    if (!use) return false;
    LineSettings s;
    if (!Translate(dcb, s)) return false;
    if (!WriteLineSettings(fd_, s)) return false;
    // The resting levels of the lines that no handshake drives.
    std::uint32_t rts = dcb.Flags & DCB_RTS_CONTROL_MASK;
    std::uint32_t dtr = dcb.Flags & DCB_DTR_CONTROL_MASK;
    if (rts != RTS_CONTROL_HANDSHAKE) ModemLine(TIOCM_RTS, rts == RTS_CONTROL_ENABLE);
    ModemLine(TIOCM_DTR, dtr == DTR_CONTROL_ENABLE);
    std::lock_guard<std::mutex> guard(state_);
    xonLim_ = dcb.XonLim;
    xoffLim_ = dcb.XoffLim;
    rate_ = s.rate;
    return true;
  }

  bool GetCommTimeouts(COMMTIMEOUTS& t) override {
    Use use(*this);
    if (!use) return false;
    t = Timeouts();
    return true;
  }

  bool SetCommTimeouts(const COMMTIMEOUTS& t) override {
    Use use(*this);
    if (!use) return false;
    std::lock_guard<std::mutex> guard(state_);
    timeouts_ = t;
    return true;
  }

  bool SetCommMask(std::uint32_t mask) override {
    Use use(*this);
    if (!use) return false;
    mask_.store(mask);
    return true;
  }

  WaitStatus WaitCommEvent(std::uint32_t& events, WakeEvent& wake) override {
    events = 0;
    Use use(*this);
    if (!use || hungUp_.load()) return WaitStatus::Failed;
    // One epoll set holds the port (edge-triggered: new bytes, not bytes
    // still unread, make an event), the closing event and the caller's wake-up.
    if (wakeFd_ != wake.Fd()) {
      if (wakeFd_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, wakeFd_, nullptr);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake.Fd();
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake.Fd(), &ev) != 0) return WaitStatus::Failed;
      wakeFd_ = wake.Fd();
    }
    for (;;) {
      std::uint32_t mask = mask_.load();
      if (mask == 0) return WaitStatus::Failed;
      epoll_event ev[3];
      int n = epoll_wait(epoll_, ev, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WaitStatus::Failed;
      }
      bool rx = false, hup = false, woken = false;
      for (int i = 0; i < n; ++i) {
        if (ev[i].data.fd == closing_.Fd()) return WaitStatus::Failed;
        if (ev[i].data.fd == fd_) {
          if (ev[i].events & EPOLLIN) rx = true;
          if (ev[i].events & (EPOLLHUP | EPOLLERR)) hup = true;
        } else if (ev[i].data.fd == wakeFd_) {
          woken = wake.Consume();
        }
      }
      std::uint32_t found = 0;
      if (rx || hup) {
        Counters delta;
        if (CounterDelta(waitBase_, delta)) {
          if (delta.brk > 0) found |= EV_BREAK;
          if (delta.frame + delta.parity + delta.overrun + delta.bufOverrun > 0) found |= EV_ERR;
        }
        // The receive notification looks at the queue itself; a wake for bytes
        // already read costs it one look and raises nothing.
        if (rx) found |= EV_RXCHAR;
      }
      found &= mask;
      if (hup) hungUp_.store(true);
      if (found != 0) {
        events = found;
        return WaitStatus::Event;
      }
      if (woken) return WaitStatus::Woken;
      if (hup) return WaitStatus::Failed;
    }
  }

  IoStatus StartRead(void* buf, std::uint32_t size, std::uint32_t& done) override {
    done = 0;
    Use use(*this);
    if (!use) return IoStatus::Failed;
    COMMTIMEOUTS t = Timeouts();
    read_ = {static_cast<std::uint8_t*>(buf), size, 0, 0, false, rxAbortGen_.load(), true};
    std::uint32_t total = t.ReadTotalTimeoutMultiplier * size + t.ReadTotalTimeoutConstant;
    if (total > 0) {
      read_.deadline = GetTickCount() + total;
      read_.limited = true;
    } else if (t.ReadIntervalTimeout == 0xFFFFFFFFu) {
      read_.deadline = GetTickCount();
      read_.limited = true;  // return at once with what is there
    }
    return StepRead(done);
  }

  IoStatus PollRead(std::uint32_t& done) override {
    done = read_.got;
    Use use(*this);
    if (!use) {
      read_.active = false;
      return IoStatus::Failed;
    }
    return StepRead(done);
  }

  IoStatus StartWrite(const void* data, std::uint32_t size, std::uint32_t& done) override {
    done = 0;
    Use use(*this);
    if (!use) return IoStatus::Failed;
    COMMTIMEOUTS t = Timeouts();
    write_ = {static_cast<const std::uint8_t*>(data), size, 0, 0, false, txAbortGen_.load()};
    std::uint32_t total = t.WriteTotalTimeoutMultiplier * size + t.WriteTotalTimeoutConstant;
    if (total > 0) {
      write_.deadline = GetTickCount() + total;
      write_.limited = true;
    }
    if (!WriteSome()) return IoStatus::Failed;
    done = write_.sent;
    return write_.sent == write_.size ? IoStatus::Done : IoStatus::Pending;
  }

  bool FinishWrite(std::uint32_t& done) override {
    Use use(*this);
    done = write_.sent;
    if (!use) return false;
    for (;;) {
      // Reset the abort signal before looking at the count: a purge after
      // this point leaves the signal set and ends the poll below.
      txAbort_.Consume();
      if (txAbortGen_.load() != write_.abortGen) return false;
      if (!WriteSome()) {
        done = write_.sent;
        return false;
      }
      done = write_.sent;
      if (write_.sent == write_.size) return true;
      if (write_.limited && Passed(write_.deadline)) return true;  // time-out: short but done
      pollfd p[3] = {{fd_, POLLOUT, 0}, {txAbort_.Fd(), POLLIN, 0}, {closing_.Fd(), POLLIN, 0}};
      int r = poll(p, 3, write_.limited ? RealWait(write_.deadline) : -1);
      if (r < 0 && errno != EINTR) return false;
      if (p[2].revents) return false;
    }
  }

  bool FlushFileBuffers() override {
    Use use(*this);
    if (!use) return false;
    std::uint32_t rate;
    COMMTIMEOUTS t;
    {
      std::lock_guard<std::mutex> guard(state_);
      rate = rate_ == 0 ? 9600 : rate_;
      t = timeouts_;
    }
    std::uint32_t gen = txAbortGen_.load();
    std::uint32_t deadline = GetTickCount() + t.WriteTotalTimeoutConstant;
    for (;;) {
      int queued = 0;
      if (Ioctl(fd_, TIOCOUTQ, &queued) != 0) return Unsupported(errno);
      if (queued <= 0) return true;
      if (txAbortGen_.load() != gen) return false;
      if (t.WriteTotalTimeoutConstant > 0 && Passed(deadline)) return false;
      // Sleep about as long as the queued characters take on the line.
      std::uint64_t ms = static_cast<std::uint64_t>(queued) * 10000u / rate + 1;
      if (ms > 100) ms = 100;
      pollfd p[2] = {{txAbort_.Fd(), POLLIN, 0}, {closing_.Fd(), POLLIN, 0}};
      int r = poll(p, 2, static_cast<int>(RealMilliseconds(static_cast<std::uint32_t>(ms))));
      if (r > 0 && p[1].revents) return false;
    }
  }

  bool ClearCommError(std::uint32_t& errors, std::uint32_t& inQueue) override {
    Use use(*this);
    if (!use) return false;
    int waiting = 0;
    if (Ioctl(fd_, TIOCINQ, &waiting) != 0) return false;
    std::uint32_t word = 0;
    Counters delta;
    if (CounterDelta(errorBase_, delta)) {
      if (delta.bufOverrun > 0) word |= CE_RXOVER;
      if (delta.overrun > 0) word |= CE_OVERRUN;
      if (delta.parity > 0) word |= CE_RXPARITY;
      if (delta.frame > 0) word |= CE_FRAME;
      if (delta.brk > 0) word |= CE_BREAK;
    }
    errors = word;
    inQueue = static_cast<std::uint32_t>(waiting);
    return true;
  }

  bool GetCommModemStatus(std::uint32_t& status) override {
    Use use(*this);
    if (!use) return false;
    int lines = 0;
    if (Ioctl(fd_, TIOCMGET, &lines) != 0) return false;
    status = ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) | ((lines & TIOCM_DSR) ? MS_DSR_ON : 0) |
             ((lines & TIOCM_RI) ? MS_RING_ON : 0) | ((lines & TIOCM_CD) ? MS_RLSD_ON : 0);
    return true;
  }

  bool EscapeCommFunction(std::uint32_t function) override {
    Use use(*this);
    if (!use) return false;
    switch (function) {
      case SETRTS: return ModemLine(TIOCM_RTS, true);
      case CLRRTS: return ModemLine(TIOCM_RTS, false);
      case SETDTR: return ModemLine(TIOCM_DTR, true);
      case CLRDTR: return ModemLine(TIOCM_DTR, false);
      case SETBREAK: return Ioctl(fd_, TIOCSBRK, nullptr) == 0 || Unsupported(errno);
      case CLRBREAK: return Ioctl(fd_, TIOCCBRK, nullptr) == 0 || Unsupported(errno);
      case SETXOFF: return tcflow(fd_, TCOOFF) == 0;
      case SETXON: return tcflow(fd_, TCOON) == 0;
      default: return false;
    }
  }

  void Close() override {
    std::unique_lock<std::mutex> lock(use_);
    if (closed_) return;
    closed_ = true;
    closing_.Set();  // never consumed: every wait on the port ends
    idle_.wait(lock, [this] { return inUse_ == 0; });
    if (fd_ >= 0) {
      Ioctl(fd_, TIOCNXCL, nullptr);
      flock(fd_, LOCK_UN);
      close(fd_);
    }
    if (epoll_ >= 0) close(epoll_);
  }

 private:
  // Keeps the descriptor from being closed while a call uses it; false once closed.
  class Use {
   public:
    explicit Use(LinuxPort& port) : port_(port) {
      std::lock_guard<std::mutex> guard(port_.use_);
      ok_ = !port_.closed_;
      if (ok_) ++port_.inUse_;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard<std::mutex> guard(port_.use_);
      if (--port_.inUse_ == 0) port_.idle_.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    LinuxPort& port_;
    bool ok_ = false;
  };

  struct ReadState {
    std::uint8_t* buf = nullptr;
    std::uint32_t size = 0, got = 0, deadline = 0;
    bool limited = false;
    std::uint32_t abortGen = 0;
    bool active = false;
  };
  struct WriteState {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0, sent = 0, deadline = 0;
    bool limited = false;
    std::uint32_t abortGen = 0;
  };

  LinuxPort(int fd) : fd_(fd) {}

  static bool Translate(const DCB& dcb, LineSettings& s) {
    std::uint32_t f = dcb.Flags;
    // What Linux has no form for is refused: DTR/DSR handshake, DSR
    // sensitivity, RTS toggling, error-character replacement, null
    // stripping, abort on error; one and a half stop bits; mark and space parity.
    if (f & (DCB_OUTX_DSR_FLOW | DCB_DSR_SENSITIVITY | DCB_ERROR_CHAR | DCB_NULL_STRIP | DCB_ABORT_ON_ERROR)) return false;
    if ((f & DCB_DTR_CONTROL_MASK) == DTR_CONTROL_HANDSHAKE || (f & DCB_DTR_CONTROL_MASK) == 0x30) return false;
    if ((f & DCB_RTS_CONTROL_MASK) == RTS_CONTROL_TOGGLE) return false;
    if (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS) return false;
    if (dcb.Parity > EVENPARITY) return false;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.BaudRate == 0) return false;
    s.rate = dcb.BaudRate;
    s.dataBits = dcb.ByteSize;
    s.parity = dcb.Parity == ODDPARITY ? 'O' : dcb.Parity == EVENPARITY ? 'E' : 'N';
    s.stopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    s.parityCheck = (f & DCB_PARITY_CHECK) != 0;
    s.rtsCts = (f & DCB_OUTX_CTS_FLOW) != 0 || (f & DCB_RTS_CONTROL_MASK) == RTS_CONTROL_HANDSHAKE;
    s.xonOut = (f & DCB_OUTX) != 0;
    s.xonIn = (f & DCB_INX) != 0;
    s.xonChar = static_cast<std::uint8_t>(dcb.XonChar);
    s.xoffChar = static_cast<std::uint8_t>(dcb.XoffChar);
    return true;
  }

  // Sets or clears a modem line; a device without modem lines is no failure.
  bool ModemLine(int line, bool on) {
    int bits = line;
    return Ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 || Unsupported(errno);
  }

  bool ReadCounters(Counters& c) {
    if (!countersSupported_) return false;
    serial_icounter_struct ic{};
    if (Ioctl(fd_, TIOCGICOUNT, &ic) != 0) return false;
    c = {ic.frame, ic.parity, ic.overrun, ic.buf_overrun, ic.brk};
    return true;
  }

  // What the error counters gained since `base`, which moves on to now.
  bool CounterDelta(Counters& base, Counters& delta) {
    std::lock_guard<std::mutex> guard(state_);
    Counters now;
    if (!ReadCounters(now)) return false;
    delta = {now.frame - base.frame, now.parity - base.parity, now.overrun - base.overrun,
             now.bufOverrun - base.bufOverrun, now.brk - base.brk};
    base = now;
    return true;
  }

  IoStatus StepRead(std::uint32_t& done) {
    if (!read_.active) return IoStatus::Failed;
    if (rxAbortGen_.load() != read_.abortGen) {
      read_.active = false;
      return IoStatus::Failed;
    }
    while (read_.got < read_.size) {
      ssize_t n = read(fd_, read_.buf + read_.got, read_.size - read_.got);
      if (n > 0) {
        read_.got += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      read_.active = false;  // 0 after a hang-up, or EIO: the port is gone
      done = read_.got;
      return IoStatus::Failed;
    }
    done = read_.got;
    if (read_.got == read_.size || (read_.limited && Passed(read_.deadline))) {
      read_.active = false;
      return IoStatus::Done;
    }
    return IoStatus::Pending;
  }

  // Hands the device what it takes now; false on a write error.
  bool WriteSome() {
    while (write_.sent < write_.size) {
      ssize_t n = write(fd_, write_.data + write_.sent, write_.size - write_.sent);
      if (n > 0) {
        write_.sent += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;
    }
    return true;
  }

  int fd_ = -1;
  int epoll_ = -1;
  int wakeFd_ = -1;  // the wake-up registered in epoll_ (the reader's)
  WakeEvent closing_;
  WakeEvent txAbort_;
  std::atomic<std::uint32_t> txAbortGen_{0};
  std::atomic<std::uint32_t> rxAbortGen_{0};
  std::atomic<std::uint32_t> mask_{0};
  std::atomic<bool> hungUp_{false};

  std::mutex use_;
  std::condition_variable idle_;
  int inUse_ = 0;
  bool closed_ = false;

  std::mutex state_;
  // The time-out record as last set (writer and reader threads read it).
  COMMTIMEOUTS Timeouts() {
    std::lock_guard<std::mutex> guard(state_);
    return timeouts_;
  }

  COMMTIMEOUTS timeouts_;
  std::uint16_t xonLim_ = 0, xoffLim_ = 0;
  std::uint32_t rate_ = 0;
  bool countersSupported_ = false;
  Counters waitBase_, errorBase_;

  ReadState read_;    // the window thread's read
  WriteState write_;  // the writer thread's write
};

std::shared_ptr<CommPort> LinuxPort::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios probe{};
  if (tcgetattr(fd, &probe) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return nullptr;
  }
  // Exclusive for everyone else from here on; cleared again at Close.
  Ioctl(fd, TIOCEXCL, nullptr);
  // Stop-and-wait protocols live on the adapter's latency.
  serial_struct ss{};
  if (Ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
    ss.flags |= ASYNC_LOW_LATENCY;
    Ioctl(fd, TIOCSSERIAL, &ss);
  }
  MakeRaw(fd);
  std::shared_ptr<LinuxPort> port(new LinuxPort(fd));
  port->epoll_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  epoll_event closing{};
  closing.events = EPOLLIN;
  closing.data.fd = port->closing_.Fd();
  if (port->epoll_ < 0 || epoll_ctl(port->epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 || port->closing_.Fd() < 0 ||
      port->txAbort_.Fd() < 0 || epoll_ctl(port->epoll_, EPOLL_CTL_ADD, port->closing_.Fd(), &closing) != 0) {
    port->Close();
    return nullptr;
  }
  LineSettings s;
  if (ReadLineSettings(fd, s)) port->rate_ = s.rate;
  port->countersSupported_ = true;
  Counters now;
  port->countersSupported_ = port->ReadCounters(now);
  port->waitBase_ = now;
  port->errorBase_ = now;
  return port;
}

class SystemCommDriver final : public CommDriver {
 public:
  std::shared_ptr<CommPort> Open(const std::string& name) override {
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return nullptr;
    std::string digits = name.substr(3);
    if (digits.size() > 8 || digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
    std::optional<std::string> path = SerialPortPath(std::stoi(digits));
    if (!path) return nullptr;
    return LinuxPort::Open(*path);
  }
};

std::mutex& DriverLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<CommDriver>& DriverSlot() {
  static std::shared_ptr<CommDriver> slot;
  return slot;
}

}  // namespace

std::shared_ptr<CommPort> OpenDevice(const std::string& path) { return LinuxPort::Open(path); }

std::shared_ptr<CommDriver> SystemDriver() {
  static std::shared_ptr<CommDriver> driver = std::make_shared<SystemCommDriver>();
  return driver;
}

std::shared_ptr<CommDriver> ActiveDriver() {
  std::lock_guard<std::mutex> guard(DriverLock());
  return DriverSlot() ? DriverSlot() : SystemDriver();
}

void SetActiveDriver(std::shared_ptr<CommDriver> driver) {
  std::lock_guard<std::mutex> guard(DriverLock());
  DriverSlot() = std::move(driver);
}

}  // namespace platform::comm
