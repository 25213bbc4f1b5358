// A recorded I/Q stream file opened as a device: it serves plain reads, each
// with the file's next bytes, so a replay runs through the file once, in
// order; its end is a read that delivers nothing. Every other request is
// refused. Only a regular file is taken: anything else (a FIFO, a device)
// could block an open or a read for as long as its other end pleases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Backend.h"
#include "Clock.h"

namespace platform::usb {
namespace file_side {
namespace {

// A read is done in pieces of this size, so that its wait stays bounded and
// a stop can be seen between them.
constexpr std::uint32_t kPiece = 256 * 1024;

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
    got_ = 0;
    atEnd_ = false;
    error_ = 0;
    return true;
  }

  bool Await(std::uint32_t deadline) override { return Progress(deadline); }

  bool Finish(std::uint32_t deadline, std::uint32_t* transferred) override {
    // A read that is not done by its deadline completes with what it has;
    // as a piece is read at every call, nothing at all is the file's end.
    Progress(deadline);
    *transferred = got_;
    if (error_ != 0) {
      SetFailure(kErrorGenFailure, std::string("stream file: ") + std::strerror(error_));
      return false;
    }
    if (got_ == 0 && size_ > 0) {
      SetFailure(kErrorHandleEof, "end of the stream file");
      return false;
    }
    return true;
  }

  // Nothing reads between the calls, so the read simply ends where it is.
  bool Cancel(std::uint32_t) override {
    size_ = got_;
    return true;
  }

 private:
  // Reads on until the request is done or the clock reaches `deadline`
  // (at least one piece per call); true when it is done.
  bool Progress(std::uint32_t deadline) {
    while (got_ < size_ && !atEnd_ && error_ == 0) {
      const std::uint32_t want = size_ - got_ < kPiece ? size_ - got_ : kPiece;
      ssize_t r = ::read(fd_, buffer_ + got_, want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error_ = errno;
      } else if (r == 0) {
        atEnd_ = true;
      } else {
        got_ += static_cast<std::uint32_t>(r);
      }
      if (MillisecondsLeft(deadline) == 0) break;
    }
    return got_ == size_ || atEnd_ || error_ != 0;
  }

  int fd_;
  std::uint8_t* buffer_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t got_ = 0;
  bool atEnd_ = false;
  int error_ = 0;
};

}  // namespace

std::unique_ptr<Device> Open(const std::string& path) {
  // Opened without blocking, so that a FIFO without a writer cannot hold the
  // open, and looked at before anything is read from it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    SetFailure(e == EACCES ? kErrorAccessDenied : kErrorFileNotFound,
               "can not open the stream file " + path + ": " + std::strerror(e));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    SetFailure(kErrorAccessDenied, "the stream file " + path + (folder ? " is a folder" : " is not a regular file"));
    return nullptr;
  }
  // A regular file's reads never wait for another party; blocking reads suit
  // the pieces above.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<StreamFile>(fd);
}

}  // namespace file_side
}  // namespace platform::usb
