// The simulator link: a Unix stream socket named by ZT9300K_USB_SIM that test
// rigs serve in place of a receiver. Each request is one message:
//   request code (uint32 LE), the 8-byte control block, data length n
//   (uint32 LE), then n data bytes for a bulk write (the frame) or for a
//   request whose input is its data (the one-byte control requests); for a
//   bulk read n is the requested length and no data follow.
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

// A request whose data buffer the device fills (a bulk read) rather than takes.
bool IsRead(std::uint32_t code) { return (code & 3) == 2; }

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
    return true;
  }

  bool Finish(std::uint32_t deadline, std::uint32_t* transferred) override {
    // The head and a read's reply come in one piece as a rule: take them with
    // one receive into the staging buffer, and only what is missing after it.
    answer_.resize(8 + readSize_);
    std::size_t got = 0;
    if (!Receive(answer_.data(), 8, answer_.size(), deadline, &got)) return false;
    std::uint32_t status = GetLe32(answer_.data());
    std::uint32_t m = GetLe32(answer_.data() + 4);
    // A longer answer than asked for is read to its end; only what fits is kept.
    std::uint32_t keep = m < readSize_ ? m : readSize_;
    std::size_t want = 8 + keep;
    // With one request at a time nothing follows the answer in the stream,
    // and the staging buffer holds no more than head and kept reply.
    if (got < want && !Receive(answer_.data() + got, want - got, want - got, deadline, nullptr)) return false;
    if (keep) std::memcpy(readBuffer_, answer_.data() + 8, keep);
    for (std::uint32_t rest = m - keep; rest > 0;) {
      std::uint8_t sink[512];
      std::uint32_t part = rest < sizeof sink ? rest : static_cast<std::uint32_t>(sizeof sink);
      if (!Receive(sink, part, part, deadline, nullptr)) return false;
      rest -= part;
    }
    *transferred = readBuffer_ ? keep : 0;
    if (status != 0) {
      SetFailure(kErrorGenFailure, "request failed on the simulator link, status " + std::to_string(status));
      return false;
    }
    return true;
  }

 private:
  // Receives at least `need` and at most `room` bytes; *got (when given)
  // tells how many came.
  bool Receive(std::uint8_t* buf, std::size_t need, std::size_t room, std::uint32_t deadline,
               std::size_t* gotOut) {
    std::size_t got = 0;
    while (got < need) {
      ssize_t r = ::recv(fd_, buf + got, room - got, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (r == 0) return Fail(kErrorDeviceNotConnected, "simulator link closed by the board");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(kErrorDeviceNotConnected, std::string("simulator link: ") + std::strerror(errno));
      }
      std::uint32_t left = MillisecondsLeft(deadline);
      // An answer that does not come in time leaves the stream out of step, so
      // the link is dropped: every later request on this handle fails at once.
      if (left == 0) return Fail(kErrorTimeout, "no answer from the simulator link in time");
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(RealMilliseconds(left)));
      if (pr < 0 && errno != EINTR) {
        return Fail(kErrorDeviceNotConnected, std::string("simulator link: ") + std::strerror(errno));
      }
    }
    if (gotOut) *gotOut = got;
    return true;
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
  std::vector<std::uint8_t> answer_;
  std::uint8_t* readBuffer_ = nullptr;
  std::uint32_t readSize_ = 0;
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
