// The comm API on Linux: termios2 for the line, poll/epoll for the waits,
// eventfds for the wake-ups, TIOCGICOUNT for line errors and breaks, tcdrain
// for the end of sending.
#include "Comm.h"

#include "Clock.h"
#include "LineSettings.h"
#include "PortMap.h"
#include "TtyOutput.h"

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
#include <exception>
#include <mutex>
#include <thread>

namespace platform::comm {

// ---------------------------------------------------------------- TtyOutput

ssize_t TtyOutput::Write(int fd, const void* data, std::size_t size) { return write(fd, data, size); }

int TtyOutput::Drain(int fd) { return tcdrain(fd); }

void TtyOutput::Discard(int fd) { tcflush(fd, TCOFLUSH); }

int TtyOutput::SetModemLines(int fd, int lines, bool on) { return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &lines); }

namespace {

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<TtyOutput>& OutputSlot() {
  static std::shared_ptr<TtyOutput> slot;
  return slot;
}

std::shared_ptr<TtyOutput> ActiveTtyOutput() {
  std::lock_guard<std::mutex> guard(OutputLock());
  return OutputSlot() ? OutputSlot() : SystemTtyOutput();
}

}  // namespace

std::shared_ptr<TtyOutput> SystemTtyOutput() {
  static std::shared_ptr<TtyOutput> output = std::make_shared<TtyOutput>();
  return output;
}

void SetTtyOutput(std::shared_ptr<TtyOutput> output) {
#ifdef ZT9300_TEST_HOOKS
  std::lock_guard<std::mutex> guard(OutputLock());
  OutputSlot() = std::move(output);
#else
  (void)output;
#endif
}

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
int RealWait(std::uint32_t deadline) { return static_cast<int>(RealMilliseconds(MillisecondsLeft(deadline))); }

bool Passed(std::uint32_t deadline) { return MillisecondsLeft(deadline) == 0; }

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
      std::lock_guard<std::mutex> guard(drainLock_);
      drainChanged_.notify_all();
    }
    if (flags & PURGE_RXABORT) rxAbortGen_.fetch_add(1);
    // Discarding the queue also ends a drain that waits for it.
    if (flags & PURGE_TXCLEAR) out_->Discard(fd_);
    if (flags & PURGE_RXCLEAR) tcflush(fd_, TCIFLUSH);
    return true;
  }

  bool GetCommState(DCB& dcb) override {
    Use use(*this);
    if (!use) return false;
    DCB d = dcb;
    {
      // What the termios does not hold (parity checking, DTR, the RTS
      // resting level) is as last set.
      std::lock_guard<std::mutex> guard(state_);
      d.Flags = flags_;
    }
    if (!ReadDcb(fd_, d)) return false;
    std::lock_guard<std::mutex> guard(state_);
    d.XonLim = xonLim_;
    d.XoffLim = xoffLim_;
    dcb = d;
    return true;
  }

  bool SetCommState(const DCB& dcb) override {
    Use use(*this);
    if (!use) return false;
    if (!WriteDcb(fd_, dcb)) return false;
    // The resting levels of the lines that no handshake drives.
    std::uint32_t rts = dcb.Flags & DCB_RTS_CONTROL_MASK;
    std::uint32_t dtr = dcb.Flags & DCB_DTR_CONTROL_MASK;
    if (rts != RTS_CONTROL_HANDSHAKE) ModemLine(TIOCM_RTS, rts == RTS_CONTROL_ENABLE);
    ModemLine(TIOCM_DTR, dtr == DTR_CONTROL_ENABLE);
    std::lock_guard<std::mutex> guard(state_);
    xonLim_ = dcb.XonLim;
    xoffLim_ = dcb.XoffLim;
    flags_ = dcb.Flags;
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
      // The closing ends the wait whatever came with it; a wake is only taken
      // when the wait answers Woken, so one that came with the closing stays
      // set for the caller's own wait on it.
      bool rx = false, hup = false, wakeSet = false;
      for (int i = 0; i < n; ++i) {
        if (ev[i].data.fd == closing_.Fd()) return WaitStatus::Failed;
        if (ev[i].data.fd == fd_) {
          if (ev[i].events & EPOLLIN) rx = true;
          if (ev[i].events & (EPOLLHUP | EPOLLERR)) hup = true;
        } else if (ev[i].data.fd == wakeFd_) {
          wakeSet = true;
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
      if (wakeSet && wake.Consume()) return WaitStatus::Woken;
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

  // tcdrain waits for the driver's queue and its FIFO (TIOCOUTQ counts only
  // the queue), but it cannot be given a time limit or be woken, so it runs
  // on a thread of its own while the caller sleeps on its result, the write
  // time-out, a purge or the close; a drain left behind by a time-out is
  // waited on again by the next call, and the close ends it by discarding
  // what is still queued. The thread is never made here: the caller is the
  // writer thread, which could not refuse a thread that cannot be made.
  bool FlushFileBuffers() override {
    Use use(*this);
    if (!use) return false;
    COMMTIMEOUTS t = Timeouts();
    std::uint32_t gen = txAbortGen_.load();
    std::uint32_t deadline = GetTickCount() + t.WriteTotalTimeoutConstant;
    std::unique_lock<std::mutex> lock(drainLock_);
    if (!drainer_.joinable()) return false;
    std::uint64_t ticket = ++drainAsked_;
    drainChanged_.notify_all();
    for (;;) {
      // A purge or the close ends the drain by discarding the queue, and the
      // drain thread may see that before this one does: what was discarded
      // did not leave the line.
      if (drainStop_ || txAbortGen_.load() != gen) return false;
      if (drainDone_ >= ticket) return drainOk_;
      if (t.WriteTotalTimeoutConstant == 0) {
        drainChanged_.wait(lock);
        continue;
      }
      if (Passed(deadline)) return false;
      drainChanged_.wait_for(lock, std::chrono::milliseconds(RealWait(deadline)));
    }
  }

  bool StartFlushThread() override {
    Use use(*this);
    if (!use) return false;
    std::lock_guard<std::mutex> guard(drainLock_);
    if (drainer_.joinable()) return true;
    try {
      drainer_ = std::thread([this] { DrainLoop(); });
    } catch (const std::exception&) {  // no thread to be had, or no memory for one
      return false;
    }
    return true;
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
    {
      std::lock_guard<std::mutex> guard(drainLock_);
      drainStop_ = true;
      drainChanged_.notify_all();
    }
    // A drain held up by flow control ends once its queue is discarded.
    while (!idle_.wait_for(lock, std::chrono::milliseconds(20), [this] { return inUse_ == 0; })) {
      if (fd_ >= 0) out_->Discard(fd_);
    }
    lock.unlock();
    if (drainer_.joinable()) drainer_.join();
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

  LinuxPort(int fd) : fd_(fd), out_(ActiveTtyOutput()) {}

  // The drain thread: one tcdrain per request, until the port closes.
  void DrainLoop() {
    std::unique_lock<std::mutex> lock(drainLock_);
    for (;;) {
      drainChanged_.wait(lock, [this] { return drainStop_ || drainAsked_ > drainDone_; });
      if (drainStop_) return;
      std::uint64_t asked = drainAsked_;
      lock.unlock();
      bool ok = false;
      {
        Use use(*this);
        if (use) ok = out_->Drain(fd_) == 0 || Unsupported(errno);
      }
      lock.lock();
      drainDone_ = asked;
      drainOk_ = ok;
      drainChanged_.notify_all();
    }
  }

  // Sets or clears a modem line; a device without modem lines is no failure.
  bool ModemLine(int line, bool on) {
    int r;
    do r = out_->SetModemLines(fd_, line, on);
    while (r < 0 && errno == EINTR);
    return r == 0 || Unsupported(errno);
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
      ssize_t n = out_->Write(fd_, write_.data + write_.sent, write_.size - write_.sent);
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
  std::shared_ptr<TtyOutput> out_;

  // The drain thread and its requests (FlushFileBuffers).
  std::mutex drainLock_;
  std::condition_variable drainChanged_;
  std::thread drainer_;
  std::uint64_t drainAsked_ = 0, drainDone_ = 0;
  bool drainOk_ = false;
  bool drainStop_ = false;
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
  std::uint32_t flags_ = DCB_BINARY | DTR_CONTROL_ENABLE | RTS_CONTROL_ENABLE;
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
