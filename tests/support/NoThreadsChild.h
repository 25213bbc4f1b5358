// What the program does when no thread can be made, tried in a child process
// so that neither the test program nor the machine runs short. RLIMIT_NPROC
// limits the processes and threads of the real user, but not root's, so a
// root child first becomes an unprivileged user, handing it the files it must
// still open. The soft limit is lowered to 0, so that no new thread fits
// whatever else the user runs, or to the user's count and a few more, and can
// be raised again.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace nothreads {

constexpr uid_t kUnprivileged = 65534;

// What the child found wrong, one line each; empty when all was as expected.
struct ChildReport {
  std::string text;
  void Expect(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

inline rlimit& SavedLimit() {
  static rlimit saved{};
  return saved;
}

// In a child run as root: becomes the first of `users` that it can, handing
// it the files it must still open; *became (when given) tells which, or the
// real user when the child was not root. Empty when done (or not root);
// otherwise "skip: " and why it cannot be here.
inline std::string BecomeUnprivileged(const std::vector<std::string>& filesToOpen,
                                      const std::vector<uid_t>& users = {kUnprivileged}, uid_t* became = nullptr) {
  if (::geteuid() != 0) {
    if (became != nullptr) *became = ::getuid();
    return "";
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0) return "skip: cannot become an unprivileged user";
  for (uid_t uid : users) {
    bool handed = true;
    for (const std::string& f : filesToOpen) handed = handed && ::chown(f.c_str(), uid, static_cast<gid_t>(-1)) == 0;
    if (handed && ::setuid(uid) == 0) {
      if (became != nullptr) *became = uid;
      return "";
    }
  }
  return "skip: cannot become an unprivileged user";
}

// The users a root child may become, best first. A user that no other
// process has (other children like this one, of cases run in parallel, among
// them) leaves the count that RLIMIT_NPROC holds against to the child alone;
// where the system maps no such user, the shared unprivileged one serves.
inline std::vector<uid_t> ChildUsers() {
  const uid_t pid = static_cast<uid_t>(::getpid());
  return {0x50000000u + pid, 60000u + pid % 5000u, kUnprivileged};
}

// The processes and threads of the real user `uid` now, as RLIMIT_NPROC
// counts them.
inline rlim_t UserTasks(uid_t uid) {
  rlim_t tasks = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    // Processes only: "self" and "thread-self" would count this one again.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(it->path() / "status");
    std::string key;
    long realUid = -1, threads = 0;
    while (status >> key) {
      if (key == "Uid:") status >> realUid;
      if (key == "Threads:") status >> threads;
      status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    if (realUid == static_cast<long>(uid)) tasks += static_cast<rlim_t>(threads);
  }
  return tasks;
}

// In the child: from here on no thread can be made, until AllowThreads; with
// `room`, exactly that many more threads can be made, and no further one.
// Empty when in force; otherwise "skip: " and why it cannot be here.
inline std::string StopThreads(const std::vector<std::string>& filesToOpen, rlim_t room = 0) {
  const bool root = ::geteuid() == 0;
  uid_t user = 0;
  if (std::string dropped = BecomeUnprivileged(filesToOpen, ChildUsers(), &user); !dropped.empty()) return dropped;
  const bool shared = !root || user == kUnprivileged;
  // The other processes of a shared user come and go: a count that holds
  // exactly cannot be had.
  if (room > 0 && shared) return "skip: no user of its own for a count of threads";
  if (::getrlimit(RLIMIT_NPROC, &SavedLimit()) != 0) return "getrlimit failed";
  rlimit limit = SavedLimit();
  limit.rlim_cur = room > 0 ? UserTasks(::getuid()) : 0;
  if (limit.rlim_cur + room > limit.rlim_max || ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
    return "skip: the thread limit cannot be lowered";
  }
  try {
    std::thread([] {}).join();
    return "skip: the thread limit does not hold here";
  } catch (const std::system_error&) {
  }
  limit.rlim_cur += room;
  if (room > 0 && ::setrlimit(RLIMIT_NPROC, &limit) != 0) return "skip: the thread limit cannot be set";
  return "";
}

inline void AllowThreads() { ::setrlimit(RLIMIT_NPROC, &SavedLimit()); }

// Runs `body` in a child process. The body answers what it found wrong
// (ChildReport's text) or a "skip: " reason; the test fails when it reports a
// fault, raises, dies (std::terminate among others) or does not end within
// `realMs` real milliseconds.
inline void RunInChild(const std::function<std::string()>& body, int realMs) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("raised: ") + e.what();
    }
    for (std::size_t at = 0; at < report.size();) {
      ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  bool ended = false;
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) report.append(buf, static_cast<std::size_t>(n));
    if (n == 0) ended = true;
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ended) << "the child did not end within " << realMs << " ms\n" << report;
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status) << "\n" << report;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child exited with " << WEXITSTATUS(status);
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

}  // namespace nothreads
