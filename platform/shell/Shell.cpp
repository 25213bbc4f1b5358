#include "Shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// Closes the descriptor on every path out of a scope.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The spawn objects are plain C structures that must be destroyed once made.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsMade = false;
  bool attributesMade = false;
  ~SpawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attributesMade) posix_spawnattr_destroy(&attributes);
  }
};

bool Fail(std::string* error, const std::string& what, int code) {
  if (error != nullptr) *error = what + ": " + std::strerror(code);
  return false;
}

}  // namespace

std::optional<LocalDateTime> FileModificationTime(const std::string& path) {
  FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::nullopt;
  std::tm local{};
  if (::localtime_r(&info.st_mtime, &local) == nullptr) return std::nullopt;
  LocalDateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  return t;
}

bool RenameFile(const std::string& from, const std::string& to) {
  // rename(2) would silently replace an existing target, which would destroy
  // a log set aside earlier under the same name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails on an
  // existing target just the same, and the old name is removed after it.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

std::string FileCreationProblem(const std::string& folder) {
  // A regular file made by mknod goes through the same creation in the kernel
  // as an open with O_CREAT|O_EXCL, the permission and read-only checks
  // included, but leaves no descriptor to run short of. A probe left behind
  // by an updater that ended before removing it is passed over.
  const std::string stem = folder + "/.ZT9300Updater-probe-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string probe = stem + std::to_string(attempt);
    if (::mknod(probe.c_str(), S_IFREG | S_IRUSR | S_IWUSR, 0) != 0) {
      if (errno == EEXIST) continue;
      return std::strerror(errno);
    }
    if (::unlink(probe.c_str()) != 0) return "the probe " + probe + " cannot be removed: " + std::strerror(errno);
    return {};
  }
  return std::strerror(EEXIST);
}

std::string AppendProblem(const std::string& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  // The kernel would make a link's missing target only with O_CREAT, and not
  // at all when the target's folder is missing: the appender then writes
  // nothing anywhere.
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    return S_ISLNK(entry.st_mode) && errno == ENOENT ? "a link to a missing file" : std::strerror(errno);
  }
  // Lines written to a device or a pipe never come back from the file; and
  // opening a pipe for writing would wait for a reader.
  if (!S_ISREG(target.st_mode)) return "not a plain file";
  FdGuard file{::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return std::strerror(errno);
  return {};
}

std::string DescribeEnd(const ChildEnd& end) {
  if (!end.known) return "exit status unknown (reaped elsewhere)";
  if (!end.signaled) return "exit status " + std::to_string(end.code);
  const char* name = ::sigabbrev_np(end.code);
  return "signal " + std::to_string(end.code) + (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

bool ShellProcess::Start(const std::vector<std::string>& arguments, const std::string& directory,
                         std::string* error) {
  if (Running()) {
    return Fail(error, "a started child is still running", EBUSY);
  }
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return Fail(error, "posix_spawn_file_actions_init", rc);
  setup.actionsMade = true;
  rc = posix_spawnattr_init(&setup.attributes);
  if (rc != 0) return Fail(error, "posix_spawnattr_init", rc);
  setup.attributesMade = true;

  // In the child, in this order: the directory, the two null streams, then
  // every descriptor above standard error closed (the serial port, the logs).
  if (!directory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    if (rc != 0) return Fail(error, "posix_spawn_file_actions_addchdir_np", rc);
  }
  rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return Fail(error, "posix_spawn_file_actions", rc);

  // A clean signal state and a process group of its own.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  static const char kShell[] = "/bin/sh";
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.emplace_back(kShell);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, kShell, &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) {
    // The change of directory is made in the child, so its failure (a missing
    // folder) is reported here too.
    return Fail(error, std::string("cannot start ") + kShell + (directory.empty() ? "" : " in " + directory), rc);
  }
  pid_ = pid;
  end_.reset();
  return true;
}

bool ShellProcess::Running() {
  if (pid_ < 0) return false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) continue;
    // Reaped now, or by someone else already (ECHILD): either way it has
    // ended, and only a child reaped here tells how. Without WUNTRACED a
    // stopped child is not reported, so a reaped one exited or was killed.
    ChildEnd end;
    if (r == pid_) {
      end.known = true;
      end.signaled = WIFSIGNALED(status);
      end.code = end.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    }
    end_ = end;
    pid_ = -1;
    return false;
  }
}

bool ShellProcess::SignalGroup(int signal) {
  if (pid_ < 0) return false;
  // The child leads a group of its own (set at the start), and an unreaped
  // child keeps its number, so the group is still this child's.
  return ::kill(-pid_, signal) == 0;
}

}  // namespace platform
