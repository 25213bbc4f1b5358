// A recorded I/Q stream file opened as a device: it serves plain reads, each
// with the file's next bytes, so a replay runs through the file once, in
// order; its end is a read that delivers nothing. Every other request is
// refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Backend.h"

namespace platform::usb {
namespace file_side {
namespace {

class StreamFile final : public Device {
 public:
  explicit StreamFile(int fd) : fd_(fd) {}
  ~StreamFile() override { Release(); }

  void Release() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Start(std::uint32_t code, const std::uint8_t*, const void*, std::uint32_t, void* data,
             std::uint32_t dataSize) override {
    if (code != kRequestPlainRead) {
      SetFailure(kErrorInvalidFunction, "a stream file serves plain reads only");
      return false;
    }
    if (fd_ < 0) {
      SetFailure(kErrorHandleEof, "the stream file has ended");
      return false;
    }
    buffer_ = static_cast<std::uint8_t*>(data);
    size_ = dataSize;
    return true;
  }

  bool Finish(std::uint32_t, std::uint32_t* transferred) override {
    std::uint32_t got = 0;
    while (got < size_) {
      ssize_t r = ::read(fd_, buffer_ + got, size_ - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        SetFailure(kErrorGenFailure, std::string("stream file: ") + std::strerror(errno));
        return false;
      }
      if (r == 0) break;
      got += static_cast<std::uint32_t>(r);
    }
    *transferred = got;
    if (got == 0 && size_ > 0) {
      SetFailure(kErrorHandleEof, "end of the stream file");
      return false;
    }
    return true;
  }

 private:
  int fd_;
  std::uint8_t* buffer_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace

std::unique_ptr<Device> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    SetFailure(e == EACCES ? kErrorAccessDenied : kErrorFileNotFound,
               "can not open the stream file " + path + ": " + std::strerror(e));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetFailure(kErrorAccessDenied, "the stream file " + path + " is a folder");
    return nullptr;
  }
  return std::make_unique<StreamFile>(fd);
}

}  // namespace file_side
}  // namespace platform::usb
