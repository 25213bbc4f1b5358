// The stop signals taken through the message loop: the handler only wakes
// the loop, the callback runs in the window thread, and the descriptor the
// handler writes to stays valid however notifiers come and go.
#include "SignalNotifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <dirent.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != std::to_string(own)) fds.insert(name);
  }
  ::closedir(dir);
  return fds;
}

// Runs the message loop until `came` holds `count` numbers, or 20 s.
bool HandleUntil(const std::vector<int>& came, std::size_t count) {
  QElapsedTimer waited;
  waited.start();
  while (came.size() < count && waited.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return came.size() >= count;
}

TEST(SignalNotifier, EachStopSignalReachesTheLoopAndTheOldActionComesBack) {
  struct sigaction before[3] {};
  const int stops[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(stops[i], nullptr, &before[i]);
  {
    std::vector<int> came;
    platform::SignalNotifier notifier([&](int signo) { came.push_back(signo); });
    for (int signo : stops) ASSERT_EQ(::raise(signo), 0);
    // Only through the loop, never inside the handler.
    EXPECT_TRUE(came.empty());
    ASSERT_TRUE(HandleUntil(came, 3));
    EXPECT_EQ(came, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
  }
  for (int i = 0; i < 3; ++i) {
    struct sigaction after {};
    ::sigaction(stops[i], nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << platform::SignalName(stops[i]).toStdString();
  }
}

// A handler that runs on another thread while a notifier goes away writes to
// the descriptor it read before: had that been closed, and its number opened
// again for a file, the signal's byte would land in the file.
TEST(SignalNotifier, TheWakeDescriptorsOutliveEveryNotifier) {
  std::set<std::string> whileThere;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> came;
    {
      platform::SignalNotifier notifier([&](int signo) { came.push_back(signo); });
      ASSERT_EQ(::raise(SIGTERM), 0);
      ASSERT_TRUE(HandleUntil(came, 1)) << "round " << round;
      whileThere = OpenDescriptors();
    }
    EXPECT_EQ(OpenDescriptors(), whileThere) << "round " << round << ": a descriptor of the notifier was closed";
  }
  EXPECT_THROW(
      {
        platform::SignalNotifier first([](int) {});
        platform::SignalNotifier second([](int) {});
      },
      std::exception);
  // A refused second notifier leaves the first one's place free again.
  std::vector<int> came;
  platform::SignalNotifier again([&](int signo) { came.push_back(signo); });
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(HandleUntil(came, 1));
}

}  // namespace
