#include "Files.h"

#include <cerrno>
#include <climits>
#include <mutex>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

struct InjectedFault {
  std::mutex lock;
  std::string pathContaining;
  int error = 0;
};

InjectedFault& Fault() {
  static InjectedFault fault;
  return fault;
}

// The error a test rig wants the writes to `path` to fail with, or 0.
int InjectedWriteError([[maybe_unused]] const std::string& path) {
#ifdef ZT9300_TEST_HOOKS
  std::lock_guard<std::mutex> hold(Fault().lock);
  if (Fault().error != 0 && path.find(Fault().pathContaining) != std::string::npos) return Fault().error;
#endif
  return 0;
}

std::string ErrorText(int error) { return std::system_category().message(error); }

std::string NotRegularText(mode_t mode) {
  return S_ISDIR(mode) ? ErrorText(EISDIR) : std::string("Not a regular file");
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; a close that fails may be the first report of a lost write.
  int Close() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string suffix(".");
  while (suffix.size() < kTemporarySuffixLength) suffix += kChars[pick(random)];
  return suffix;
}

// Writes all of `bytes` to `fd` and has it reach the disk; returns 0 or the
// errno value of the failure.
int WriteAll(int fd, std::string_view bytes, int injectedError) {
  while (!bytes.empty()) {
    if (injectedError != 0) return injectedError;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

FileWrite WriteInPlace(const std::string& path, std::string_view bytes) {
  Fd file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file.fd < 0) return {FileWrite::Create, ErrorText(errno)};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return {FileWrite::Create, ErrorText(errno)};
  if (!S_ISREG(st.st_mode)) return {FileWrite::Create, NotRegularText(st.st_mode)};
  if (::ftruncate(file.fd, 0) != 0) return {FileWrite::Write, ErrorText(errno)};
  if (const int error = WriteAll(file.fd, bytes, InjectedWriteError(path))) return {FileWrite::Write, ErrorText(error)};
  if (file.Close() != 0) return {FileWrite::Write, ErrorText(errno)};
  return {};
}

}  // namespace

FileRead ReadRegularFile(const std::string& path) {
  FileRead result;
  struct stat st {};
  // Looked at before it is opened: opening a FIFO waits for a writer, and
  // opening a device may act on it.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return result;
    result.status = FileRead::Failed;
    result.error = ErrorText(errno);
    return result;
  }
  result.status = FileRead::Failed;
  if (!S_ISREG(st.st_mode)) {
    result.error = NotRegularText(st.st_mode);
    return result;
  }
  // And again once open, in case something else took its place meanwhile.
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file.fd < 0) {
    result.error = ErrorText(errno);
    return result;
  }
  if (::fstat(file.fd, &st) != 0) {
    result.error = ErrorText(errno);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = NotRegularText(st.st_mode);
    return result;
  }
  result.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = ErrorText(errno);
      result.bytes.clear();
      return result;
    }
    if (n == 0) break;
    result.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  result.status = FileRead::Read;
  return result;
}

bool NameFitsWithTemporary(const std::string& path) {
  const std::string name = NameOf(path);
  if (name.empty()) return false;
  long longest = ::pathconf(FolderOf(path).c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  return name.size() + kTemporarySuffixLength <= static_cast<std::size_t>(longest);
}

FileWrite WriteWholeFile(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  struct stat target {};
  const bool targetIsFile = ::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);

  // The temporary file is made anew (never an existing file, never through a
  // link); the rename then replaces whatever entry holds the name, a link
  // included, rather than what a link points to.
  Fd file;
  std::string temporary;
  const mode_t mode = options.executable ? 0777 : 0666;  // less the umask
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + RandomSuffix();
    file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file.fd >= 0 || errno != EEXIST) break;
  }
  if (file.fd < 0) {
    const int error = errno;
    if (error == EACCES && options.inPlaceFallback && targetIsFile) return WriteInPlace(path, bytes);
    return {FileWrite::Create, ErrorText(error)};
  }
  if (targetIsFile) {
    (void)::fchmod(file.fd, target.st_mode & 07777);
  } else if (options.executable) {
    // Whatever the umask, its owner can run it.
    struct stat made {};
    if (::fstat(file.fd, &made) == 0) (void)::fchmod(file.fd, (made.st_mode & 07777) | S_IRUSR | S_IXUSR);
  }

  int error = WriteAll(file.fd, bytes, InjectedWriteError(path));
  if (file.Close() != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return {FileWrite::Write, ErrorText(error)};
  }
  return {};
}

namespace rig {
void FailFileWrites(const std::string& pathContaining, int error) {
  std::lock_guard<std::mutex> hold(Fault().lock);
  Fault().pathContaining = pathContaining;
  Fault().error = error;
}
}  // namespace rig

}  // namespace platform
