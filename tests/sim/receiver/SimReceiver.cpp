/*
 * Simulates the receiver on a pseudo-terminal master fd. A worker thread reads bytes, stamps them
 * with a due time, feeds them to either the boot-mode state machine or the command handler, and
 * writes queued answers back once they are due. Boot mode walks Phase through an adjust byte,
 * erase, a two-byte length, the echoed boot program, a start byte, and then 133-byte flash blocks;
 * each phase demands a particular line rate. With pacing on, bytes in both directions are spaced
 * one character time apart. An answer is dropped if the line rate has changed by the time it falls
 * due. Faults inject missing or wrong answers, and the public setters and getters share one mutex
 * with the thread.
 */
#include "SimReceiver.h"

#include "Clock.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace sim {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kFlashSize = 0x40000;
// Block layout: a 3-byte big-endian flash offset, 128 data bytes, and a 2-byte checksum.
constexpr std::size_t kBlockSize = 133;
constexpr int kBootProgramRate = 115200;

// Any speed not listed maps to 0, which is treated as an unknown rate.
int RateOf(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

// One character on the line: start bit, 8 data bits, stop bit.
Steady::duration CharTime(int rate) {
  // An unknown rate falls back to 115200. At 115200 with ClockSpeed 1, one character takes
  // 10/115200 s, about 86.8 us.
  if (rate <= 0) rate = kBootProgramRate;
  double seconds = 10.0 / rate / platform::ClockSpeed();
  return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

struct Timed {
  std::uint8_t byte;
  int rate;  // the line rate when the byte was heard or queued
  Steady::time_point at;
};

}  // namespace

struct SimReceiver::Impl {
  int fd;
  // An eventfd that the destructor writes to, so ppoll returns at once.
  int wake = -1;
  std::thread thread;
  bool stop = false;  // guarded by lock

  mutable std::mutex lock;
  Mode mode = Mode::Boot;
  int bootRate = 0;
  bool pacing = false;
  Faults faults;
  CommandHandler handler;

  Phase phase = Phase::AwaitAdjust;
  // The rate the adjust byte was accepted at. The erase, length and program phases must arrive at
  // this same rate.
  int lockedRate = 0;
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
  std::vector<std::uint8_t> program;
  std::size_t programLength = 0;
  int lengthBytes = 0;
  // Counts echoes across both the length bytes and the program bytes: index 0 and 1 are the length
  // bytes, and index 2 is the first program byte.
  int echoIndex = 0;
  std::vector<std::uint8_t> block;
  int blockIndex = 0;
  std::vector<std::uint32_t> offsets;
  int adjustHeard = 0;
  int garbled = 0;
  int erases = 0;
  std::uint64_t heard = 0;
  std::uint64_t sent = 0;

  std::deque<Timed> out;  // guarded by lock: the command handler's sends queue from its thread too
  // Thread-only.
  std::deque<Timed> in;
  // The time the simulated line is next free in each direction. This lets back-to-back bytes be
  // spaced one character time apart.
  Steady::time_point inLineFree{};
  Steady::time_point outLineFree{};

  explicit Impl(int masterFd) : fd(masterFd) { wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

  // Prefers the input speed and falls back to the output speed when the input speed is not in
  // RateOf. Returns 0 if tcgetattr fails.
  int ReadRate() const {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return 0;
    int r = RateOf(cfgetispeed(&t));
    return r != 0 ? r : RateOf(cfgetospeed(&t));
  }

  // Clears only the protocol progress. Flash, offsets and all counters survive, so earlier writes
  // stay visible after a restart.
  void RestartBoot() {
    phase = Phase::AwaitAdjust;
    lockedRate = 0;
    program.clear();
    programLength = 0;
    lengthBytes = 0;
    echoIndex = 0;
    block.clear();
    blockIndex = 0;
  }

  // Queues answer bytes (lock held). Sent at the rate the line runs at now.
  void Queue(const std::string& bytes, int rate) {
    Steady::time_point now = Steady::now();
    for (char c : bytes) {
      Steady::time_point at = now;
      if (pacing) {
        // With pacing at 115200 and an idle line, three bytes queued now fall due about 87, 174
        // and 261 us later.
        outLineFree = std::max(outLineFree, now) + CharTime(rate);
        at = outLineFree;
      }
      out.push_back({static_cast<std::uint8_t>(c), rate, at});
    }
  }
  void Queue(std::uint8_t b, int rate) { Queue(std::string(1, static_cast<char>(b)), rate); }

  void Echo(std::uint8_t b, int rate) {
    int k = echoIndex++;
    if (faults.echoStopsAt >= 0 && k >= faults.echoStopsAt) return;
    // At the wrongEchoAt index the bitwise complement is echoed instead of the byte.
    Queue(k == faults.wrongEchoAt ? static_cast<std::uint8_t>(~b) : b, rate);
  }

  bool BlockValid() const {
    std::uint32_t sum = 0;
    // Valid means three things. First, the sum of bytes 0..130 plus the 16-bit check is 0 mod
    // 65536; for example, a byte sum of 0x1234 needs a check of 0xEDCC. Second, the offset is
    // 128-aligned. Third, the 128 bytes fit in flash.
    for (std::size_t i = 0; i < 131; ++i) sum += block[i];
    std::uint32_t check = (static_cast<std::uint32_t>(block[131]) << 8) | block[132];
    std::uint32_t offset = (static_cast<std::uint32_t>(block[0]) << 16) | (block[1] << 8) | block[2];
    return ((sum + check) & 0xFFFF) == 0 && offset % 128 == 0 && offset + 128 <= kFlashSize;
  }

  void Block(int rate) {
    int k = blockIndex++;
    // From silentFromBlock on, every block is counted but left unanswered.
    if (faults.silentFromBlock >= 0 && k >= faults.silentFromBlock) return;
    // A rejected block leaves flash untouched and is answered 0xFF. rejectBlock forces this even
    // for a valid block.
    if (k == faults.rejectBlock || !BlockValid()) {
      Queue(0xFF, rate);
      return;
    }
    std::uint32_t offset = (static_cast<std::uint32_t>(block[0]) << 16) | (block[1] << 8) | block[2];
    std::copy(block.begin() + 3, block.begin() + 131, flash.begin() + offset);
    offsets.push_back(offset);
    Queue(0xAA, rate);
  }

  bool BootRateOk(int rate) const {
    // Without an explicit boot rate, the adjust byte is accepted at 9600 or 19200 only.
    if (bootRate != 0) return rate == bootRate;
    return rate == 9600 || rate == 19200;
  }

  // One byte heard at `rate` (lock held). True when it is for the command
  // handler, which the caller runs without the lock.
  bool Hear(std::uint8_t b, int rate) {
    // Every byte is counted here, including bytes at the wrong rate and bytes heard while Dead.
    ++heard;
    if (mode == Mode::Normal) {
      // Normal mode only understands 115200. Other rates count as garbled, and the handler is not
      // run.
      if (rate != kBootProgramRate) {
        ++garbled;
        return false;
      }
      return static_cast<bool>(handler);
    }
    HearBoot(b, rate);
    return false;
  }

  void HearBoot(std::uint8_t b, int rate) {
    int expected = 0;
    switch (phase) {
      // -1 never matches a rate, so a byte at a rate that is not allowed is counted as garbled.
      case Phase::AwaitAdjust: expected = BootRateOk(rate) ? rate : -1; break;
      case Phase::AwaitErase:
      case Phase::AwaitLength:
      case Phase::AwaitProgram: expected = lockedRate; break;
      case Phase::AwaitStart:
      case Phase::Blocks: expected = kBootProgramRate; break;
      case Phase::Dead: return;
    }
    if (rate != expected) {
      ++garbled;
      return;
    }
    switch (phase) {
      case Phase::AwaitAdjust:
        // Bytes other than 0x00 are ignored without being counted as garbled.
        if (b != 0x00) return;
        ++adjustHeard;
        // With noAdjustAnswer the phase stays put, so each retry is counted in adjustHeard.
        if (faults.noAdjustAnswer) return;
        lockedRate = rate;
        phase = Phase::AwaitErase;
        Queue(0x00, rate);
        return;
      case Phase::AwaitErase:
        if (b != 0x55) return;
        ++erases;
        if (faults.eraseSilent) {
          phase = Phase::Dead;
          return;
        }
        if (faults.eraseFails) {
          phase = Phase::Dead;
          Queue(0xFF, rate);
          return;
        }
        std::fill(flash.begin(), flash.end(), 0xFF);
        phase = Phase::AwaitLength;
        Queue(0xAA, rate);
        return;
      case Phase::AwaitLength:
        Echo(b, rate);
        // The length is big-endian: 0x01 then 0x00 gives 256. Each length byte is echoed before it
        // is folded in.
        programLength = (programLength << 8) | b;
        if (++lengthBytes < 2) return;
        phase = Phase::AwaitProgram;
        // A zero length skips straight to the boot acknowledgement.
        if (programLength == 0) ProgramDone(rate);
        return;
      case Phase::AwaitProgram:
        Echo(b, rate);
        program.push_back(b);
        if (program.size() == programLength) ProgramDone(rate);
        return;
      case Phase::AwaitStart:
        // AwaitStart demands 115200, so the updater must switch the line to that rate after the
        // program is acknowledged, or the 0xAB counts as garbled.
        if (b != 0xAB || faults.noStartAnswer) return;
        phase = Phase::Blocks;
        Queue(0xCD, rate);
        return;
      case Phase::Blocks:
        block.push_back(b);
        // Blocks are cut purely by count. One lost byte shifts every later block, and each shifted
        // block then fails BlockValid.
        if (block.size() == kBlockSize) {
          Block(rate);
          block.clear();
        }
        return;
      case Phase::Dead: return;
    }
  }

  void ProgramDone(int rate) {
    // With noBootAck the receiver goes Dead and ignores everything until RestartBoot.
    if (faults.noBootAck) {
      phase = Phase::Dead;
      return;
    }
    phase = Phase::AwaitStart;
    Queue(0xAA, rate);
  }

  void Run() {
    // Wake at the character times asked for, not up to 50 us later: pacing at
    // 115200 bit/s has 87 us per character.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::uint8_t buf[4096];
    for (;;) {
      Steady::time_point now = Steady::now();
      Steady::duration timeout = std::chrono::milliseconds(20);
      {
        std::lock_guard<std::mutex> g(lock);
        if (stop) return;
      }
      // Shrinks the poll timeout to the next due time, never below zero. The 20 ms default keeps
      // the stop flag checked.
      auto until = [&](Steady::time_point t) { timeout = std::max(Steady::duration::zero(), std::min(timeout, t - now)); };
      // The in queue is used only by this thread, so it is read without the lock.
      if (!in.empty()) until(in.front().at);
      {
        std::lock_guard<std::mutex> g(lock);
        if (!out.empty()) until(out.front().at);
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::ppoll(p, 2, &ts, nullptr);
      now = Steady::now();
      // Draining the eventfd stops it from waking every later ppoll at once.
      if (n > 0 && (p[1].revents & POLLIN)) {
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      if (n > 0 && (p[0].revents & POLLIN)) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          // The rate is read once per read call, so every byte from one read is stamped with the
          // same rate.
          int rate = ReadRate();
          std::lock_guard<std::mutex> g(lock);
          for (ssize_t i = 0; i < got; ++i) {
            Steady::time_point at = now;
            if (pacing) {
              inLineFree = std::max(inLineFree, now) + CharTime(rate);
              at = inLineFree;
            }
            in.push_back({buf[i], rate, at});
          }
        }
      } else if (n > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
        // No one holds the slave side: nothing can arrive until it is opened.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Bytes are handled strictly in order. A byte that is not yet due holds back the ones behind
      // it.
      while (!in.empty() && in.front().at <= now) {
        Timed t = in.front();
        in.pop_front();
        CommandHandler h;
        {
          std::lock_guard<std::mutex> g(lock);
          // The handler is copied under the lock and run after it is released, because its send
          // callback takes the same lock to queue.
          if (Hear(t.byte, t.rate)) h = handler;
        }
        // The handler's sends go through the queue like every answer.
        if (h) h(t.byte, [this, rate = t.rate](const std::string& s) {
            std::lock_guard<std::mutex> g(lock);
            Queue(s, rate);
          });
      }
      // Answers queued while handling bytes just now can go out in the same loop pass if they are
      // already due.
      Flush(Steady::now());
    }
  }

  // Writes the answer bytes that are due; a byte sent while the line runs at
  // another rate than the one it was queued for reaches the updater as garbage,
  // so it is dropped.
  void Flush(Steady::time_point now) {
    std::string ready;
    int rate = -1;
    {
      std::lock_guard<std::mutex> g(lock);
      while (!out.empty() && out.front().at <= now) {
        // The line rate is read at most once per flush, and only when some byte is due.
        if (rate < 0) rate = ReadRate();
        Timed t = out.front();
        out.pop_front();
        if (t.rate != rate) {
          ++garbled;
          continue;
        }
        ready.push_back(static_cast<char>(t.byte));
        ++sent;
      }
    }
    std::size_t done = 0;
    while (done < ready.size()) {
      ssize_t w = ::write(fd, ready.data() + done, ready.size() - done);
      // On any error other than EINTR the rest of the batch is not written, although those bytes
      // were already counted as sent.
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
};

SimReceiver::SimReceiver(int masterFd) : impl_(std::make_unique<Impl>(masterFd)) {
  // The worker starts here and runs until the destructor sets stop.
  impl_->thread = std::thread([this] { impl_->Run(); });
}

SimReceiver::~SimReceiver() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stop = true;
  }
  // The eventfd write wakes ppoll so the thread sees stop without waiting out its timeout.
  std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  impl_->thread.join();
  ::close(impl_->wake);
}

void SimReceiver::SetMode(Mode mode) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->mode = mode;
  // Any mode change also restarts the boot protocol at AwaitAdjust.
  impl_->RestartBoot();
}

void SimReceiver::SetBootRate(int bitsPerSecond) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->bootRate = bitsPerSecond;
}

void SimReceiver::SetPacing(bool on) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->pacing = on;
}

void SimReceiver::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->faults = faults;
}

void SimReceiver::SetCommandHandler(CommandHandler handler) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->handler = std::move(handler);
}

void SimReceiver::PowerCycle() {
  std::lock_guard<std::mutex> g(impl_->lock);
  // Resets the protocol phase and partial buffers but keeps the flash contents and counters.
  impl_->RestartBoot();
}

SimReceiver::Phase SimReceiver::CurrentPhase() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->phase;
}

std::vector<std::uint8_t> SimReceiver::Flash() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->flash;
}

std::vector<std::uint8_t> SimReceiver::BootProgram() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->program;
}

std::vector<std::uint32_t> SimReceiver::BlockOffsets() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->offsets;
}

int SimReceiver::AdjustBytesHeard() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->adjustHeard;
}

int SimReceiver::GarbledBytes() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->garbled;
}

int SimReceiver::EraseCount() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->erases;
}

std::uint64_t SimReceiver::BytesHeard() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->heard;
}

std::uint64_t SimReceiver::BytesSent() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->sent;
}

// Reads termios without the lock, since it touches only the fd.
int SimReceiver::LineRate() const { return impl_->ReadRate(); }

}  // namespace sim
