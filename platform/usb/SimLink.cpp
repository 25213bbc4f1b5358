// The simulator link: a Unix stream socket named by ZT9300K_USB_SIM that test
// rigs serve in place of a receiver. Each request is one message:
//   request code (uint32 LE), the 8-byte control block, data length n
//   (uint32 LE), then n data bytes for a bulk write (the frame) or for a
//   request whose input is its data (the one-byte control requests); for a
//   bulk read, and for a plain read of the I/Q stream (request code 0, a
//   zeroed control block), n is the requested length and no data follow.
// Each answer: status (uint32 LE, 0 success), count m (uint32 LE), m bytes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Backend.h"
#include "Clock.h"

namespace platform::usb {
namespace sim_side {
namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A request whose data buffer the device fills (a bulk read, or a plain read
// of the I/Q stream) rather than takes.
bool IsRead(std::uint32_t code) { return code == kRequestPlainRead || (code & 3) == 2; }

class SimDevice final : public Device {
 public:
  explicit SimDevice(int fd) : fd_(fd) {}
  ~SimDevice() override { Drop(); }

  void Release() override { Drop(); }

  bool Start(std::uint32_t code, const std::uint8_t* control, const void* in, std::uint32_t inSize,
             void* data, std::uint32_t dataSize) override {
    if (fd_ < 0) {
      SetFailure(kErrorDeviceNotConnected, "simulator link closed");
      return false;
    }
    const std::uint8_t* payload = nullptr;
    std::uint32_t n = 0;
    if (IsRead(code)) {
      n = dataSize;
    } else if (data) {
      payload = static_cast<const std::uint8_t*>(data);
      n = dataSize;
    } else if (in) {
      payload = static_cast<const std::uint8_t*>(in);
      n = inSize;
    }
    message_.resize(16 + (payload ? n : 0));
    PutLe32(&message_[0], code);
    std::memcpy(&message_[4], control, 8);
    PutLe32(&message_[12], n);
    if (payload && n) std::memcpy(&message_[16], payload, n);
    std::size_t done = 0;
    while (done < message_.size()) {
      ssize_t w = ::send(fd_, message_.data() + done, message_.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        Fail(kErrorDeviceNotConnected, "simulator link lost while sending");
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    readBuffer_ = IsRead(code) ? static_cast<std::uint8_t*>(data) : nullptr;
    readSize_ = IsRead(code) ? dataSize : 0;
    answer_.resize(8 + readSize_);
    got_ = 0;
    keep_ = 0;
    sinkLeft_ = 0;
    state_ = State::kAwaiting;
    return true;
  }

  bool Await(std::uint32_t deadline) override { return Progress(deadline) != State::kAwaiting; }

  bool Finish(std::uint32_t deadline, std::uint32_t* transferred) override {
    *transferred = 0;
    switch (Progress(deadline)) {
      case State::kAwaiting:
        // An answer that does not come in time leaves the stream out of
        // step, so the link is dropped: every later request on this handle
        // fails at once.
        state_ = State::kIdle;
        return Fail(kErrorTimeout, "no answer from the simulator link in time");
      case State::kFailed:
        state_ = State::kIdle;
        SetFailure(failure_, failureDetail_);
        return false;
      case State::kIdle:
        SetFailure(kErrorInvalidParameter, "no request under way on the simulator link");
        return false;
      case State::kComplete:
        break;
    }
    state_ = State::kIdle;
    // A failed request delivers nothing, whatever bytes came with its status:
    // they are no reply.
    if (status_ != 0) {
      SetFailure(kErrorGenFailure, "request failed on the simulator link, status " + std::to_string(status_));
      return false;
    }
    if (keep_) std::memcpy(readBuffer_, answer_.data() + 8, keep_);
    *transferred = readBuffer_ ? keep_ : 0;
    return true;
  }

  // The link has no way to call a request back: its answer comes whenever
  // the board sends it. What has already come of it is taken without
  // waiting; if that is the whole answer, the stream is still in step, else
  // the caller ends the link (and so closes the socket).
  bool Cancel(std::uint32_t) override {
    const bool complete = Progress(GetTickCount()) == State::kComplete;
    state_ = State::kIdle;
    return complete;
  }

 private:
  enum class State { kIdle, kAwaiting, kComplete, kFailed };

  // Takes what has come of the answer until all of it is there or the clock
  // reaches `deadline`, and keeps its place, so that a wait can be taken up
  // again. The head and a read's reply come in one piece as a rule: they go
  // into the staging buffer with as few receives as they allow; a longer
  // answer than asked for is read to its end and only what fits is kept.
  State Progress(std::uint32_t deadline) {
    while (state_ == State::kAwaiting) {
      std::uint8_t sink[512];
      std::uint8_t* into;
      std::size_t room;
      if (got_ < 8) {
        into = answer_.data() + got_;
        room = answer_.size() - got_;
      } else if (got_ < 8 + keep_) {
        into = answer_.data() + got_;
        room = 8 + keep_ - got_;
      } else if (sinkLeft_ > 0) {
        into = sink;
        room = sinkLeft_ < sizeof sink ? sinkLeft_ : sizeof sink;
      } else {
        state_ = State::kComplete;
        break;
      }
      if (!Receive(into, room, deadline, &room)) break;
      if (room == 0) return state_;  // the deadline came first
      if (into == sink) {
        sinkLeft_ -= static_cast<std::uint32_t>(room);
        continue;
      }
      const bool hadHead = got_ >= 8;
      got_ += room;
      if (!hadHead && got_ >= 8) {
        status_ = GetLe32(answer_.data());
        const std::uint32_t m = GetLe32(answer_.data() + 4);
        keep_ = m < readSize_ ? m : readSize_;
        sinkLeft_ = m - keep_;
        // With one request at a time nothing follows the answer in the
        // stream, so what came with the head lies within it.
      }
    }
    return state_;
  }

  // One receive of at most `room` bytes, waiting until `deadline` for the
  // first; *got 0 when the deadline came first. False when the link failed.
  bool Receive(std::uint8_t* buf, std::size_t room, std::uint32_t deadline, std::size_t* got) {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, room, MSG_DONTWAIT);
      if (r > 0) {
        *got = static_cast<std::size_t>(r);
        return true;
      }
      if (r == 0) return Lost(kErrorDeviceNotConnected, "simulator link closed by the board");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Lost(kErrorDeviceNotConnected, std::string("simulator link: ") + std::strerror(errno));
      }
      std::uint32_t left = MillisecondsLeft(deadline);
      if (left == 0) {
        *got = 0;
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(RealMilliseconds(left)));
      if (pr < 0 && errno != EINTR) {
        return Lost(kErrorDeviceNotConnected, std::string("simulator link: ") + std::strerror(errno));
      }
    }
  }

  // The request failed while its answer was awaited; Finish reports it.
  bool Lost(std::uint32_t error, const std::string& detail) {
    failure_ = error;
    failureDetail_ = detail;
    state_ = State::kFailed;
    return Fail(error, detail);
  }

  bool Fail(std::uint32_t error, const std::string& detail) {
    Drop();
    SetFailure(error, detail);
    return false;
  }

  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::vector<std::uint8_t> message_;
  std::vector<std::uint8_t> answer_;  // head and kept reply of the request under way
  std::uint8_t* readBuffer_ = nullptr;
  std::uint32_t readSize_ = 0;
  State state_ = State::kIdle;
  std::size_t got_ = 0;          // bytes of answer_ received
  std::uint32_t keep_ = 0;       // reply bytes kept, once the head has come
  std::uint32_t sinkLeft_ = 0;   // reply bytes beyond what was asked for, still to be read
  std::uint32_t status_ = 0;
  std::uint32_t failure_ = kErrorSuccess;
  std::string failureDetail_;
};

}  // namespace

std::vector<std::string> ListInterfaces() {
  const char* socketPath = std::getenv("ZT9300K_USB_SIM");
  if (!socketPath || !*socketPath) return {};
  return {std::string(kPathPrefix) + socketPath};
}

std::unique_ptr<Device> Open(const std::string& path) {
  std::string socketPath = path.substr(std::strlen(kPathPrefix));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    SetFailure(kErrorFileNotFound, "simulator socket path unusable: " + socketPath);
    return nullptr;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetFailure(kErrorNotEnoughMemory, std::string("socket: ") + std::strerror(errno));
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    SetFailure(e == EACCES ? kErrorAccessDenied : kErrorFileNotFound,
               "can not connect to " + socketPath + ": " + std::strerror(e));
    return nullptr;
  }
  return std::make_unique<SimDevice>(fd);
}

}  // namespace sim_side
}  // namespace platform::usb
