// The shell layer: the hidden child's streams, directory, descriptors and
// reaping; renaming that never replaces; file times in local time.
#include "Shell.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <csignal>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zt_shell_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Asks Running() until the child has ended; a generous real-time limit.
  static bool WaitEnded(platform::ShellProcess& child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child.Running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Asks `condition` until it holds; a generous real-time limit.
  static bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Starts a child that becomes "sleep" and waits until the exec has begun:
  // the kernel gives the process its new name early in the exec, before the
  // new image's environment and descriptors are in place.
  static bool StartSleeper(platform::ShellProcess& child, const std::string& directory) {
    std::string error;
    if (!child.Start({"-c", "exec sleep 30"}, directory, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return Eventually([&] { return Read("/proc/" + std::to_string(child.Pid()) + "/comm") == "sleep\n"; });
  }

  static void Stop(platform::ShellProcess& child) {
    ::kill(child.Pid(), SIGKILL);
    EXPECT_TRUE(WaitEnded(child));
  }

  static fs::path Proc(const platform::ShellProcess& child, const std::string& entry) {
    return fs::path("/proc") / std::to_string(child.Pid()) / entry;
  }

  fs::path dir_;
};

TEST_F(ShellTest, ChildSeesTheDirectoryNullStreamsAndNoOtherDescriptor) {
  ::setenv("ZT_SHELL_TEST_VALUE", "passed on", 1);
  // Opened without close-on-exec, as a serial port or a log may be.
  int held = ::open((dir_ / "held").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(held, 3);
  platform::ShellProcess child;
  ASSERT_TRUE(StartSleeper(child, dir_.string()));
  ::close(held);
  ::unsetenv("ZT_SHELL_TEST_VALUE");

  EXPECT_EQ(fs::read_symlink(Proc(child, "cwd")), fs::canonical(dir_));
  EXPECT_EQ(fs::read_symlink(Proc(child, "fd/0")), "/dev/null");
  EXPECT_EQ(fs::read_symlink(Proc(child, "fd/1")), "/dev/null");
  // "sleep" opens and closes its locale files as it starts, so one look may
  // catch one of them; a leaked descriptor is there at every look.
  EXPECT_TRUE(Eventually([&] {
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator(Proc(child, "fd"))) fds.insert(entry.path().filename());
    return fds == std::set<std::string>{"0", "1", "2"};
  })) << "a descriptor of the test program reached the child";
  // A process group of its own.
  EXPECT_EQ(::getpgid(child.Pid()), child.Pid());
  // The environment of this program. Until the exec has set up the new
  // image, /proc shows the environment empty; one passed wrong never shows.
  std::string environment;
  EXPECT_TRUE(Eventually([&] {
    environment = Read(Proc(child, "environ"));
    return !environment.empty();
  }));
  EXPECT_NE(environment.find(std::string("ZT_SHELL_TEST_VALUE=passed on", 30)), std::string::npos);
  Stop(child);
}

TEST_F(ShellTest, EmptyDirectoryMeansTheCurrentOne) {
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  platform::ShellProcess child;
  bool started = StartSleeper(child, "");
  fs::current_path(before);
  ASSERT_TRUE(started);
  EXPECT_EQ(fs::read_symlink(Proc(child, "cwd")), fs::canonical(dir_));
  Stop(child);
}

TEST_F(ShellTest, RunningUntilTheChildEndsThenReaped) {
  platform::ShellProcess child;
  ASSERT_TRUE(child.Start({"-c", "while [ ! -e stop ]; do sleep 0.01; done"}, dir_.string()));
  pid_t pid = child.Pid();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(child.Running());

  // One child at a time.
  std::string error;
  EXPECT_FALSE(child.Start({"-c", "true"}, dir_.string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(child.Pid(), pid);

  // The signal reaches the child's own group while it is alive.
  EXPECT_TRUE(child.SignalGroup(0));
  EXPECT_EQ(::getpgid(pid), pid);

  Write(dir_ / "stop", "");
  ASSERT_TRUE(WaitEnded(child));
  EXPECT_EQ(child.Pid(), -1);
  // Reaped: no zombie of that id is left to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(child.Running());
  // Its number may belong to someone else now: no signal goes to it.
  EXPECT_FALSE(child.SignalGroup(0));

  // Ended, so a new one may start on the same object.
  ASSERT_TRUE(child.Start({"-c", "exit 7"}, dir_.string()));
  EXPECT_TRUE(WaitEnded(child));
}

TEST_F(ShellTest, FailedStartsAreReported) {
  platform::ShellProcess child;
  std::string error;
  EXPECT_FALSE(child.Start({"-c", "true"}, (dir_ / "missing").string(), &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_EQ(child.Pid(), -1);
  EXPECT_FALSE(child.Running());
}

TEST_F(ShellTest, RenameNeverReplaces) {
  struct Case {
    const char* name;
    bool sourceExists;
    bool targetExists;
    bool renamed;
  };
  for (const Case& c : {Case{"free target", true, false, true}, Case{"target exists", true, true, false},
                        Case{"no source", false, false, false}}) {
    SCOPED_TRACE(c.name);
    fs::path from = dir_ / "log.txt", to = dir_ / "log_20261215_0333.txt";
    fs::remove(from);
    fs::remove(to);
    if (c.sourceExists) Write(from, "new\n");
    if (c.targetExists) Write(to, "set aside before\n");
    EXPECT_EQ(platform::RenameFile(from.string(), to.string()), c.renamed);
    if (c.renamed) {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(Read(to), "new\n");
    } else if (c.sourceExists) {
      EXPECT_EQ(Read(from), "new\n");
      EXPECT_EQ(Read(to), "set aside before\n");
    }
  }
}

TEST_F(ShellTest, ModificationTimeIsLocal) {
  fs::path file = dir_ / "log.txt";
  Write(file, "x\n");
  // 2023-11-14 22:13:20 UTC
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);

  const char* savedTz = std::getenv("TZ");
  std::string saved = savedTz ? savedTz : "";
  struct Case {
    const char* tz;
    platform::LocalDateTime expected;
  };
  for (const Case& c : {Case{"UTC0", {2023, 11, 14, 22, 13, 20}}, Case{"JST-9", {2023, 11, 15, 7, 13, 20}},
                        Case{"EST5", {2023, 11, 14, 17, 13, 20}}}) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    auto t = platform::FileModificationTime(file.string());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->year, c.expected.year);
    EXPECT_EQ(t->month, c.expected.month);
    EXPECT_EQ(t->day, c.expected.day);
    EXPECT_EQ(t->hour, c.expected.hour);
    EXPECT_EQ(t->minute, c.expected.minute);
    EXPECT_EQ(t->second, c.expected.second);
  }
  if (savedTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(ShellTest, ModificationTimeOfAFileThatCannotBeRead) {
  EXPECT_FALSE(platform::FileModificationTime((dir_ / "missing.txt").string()).has_value());
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::path file = dir_ / "locked.txt";
  Write(file, "x\n");
  fs::permissions(file, fs::perms::none);
  EXPECT_FALSE(platform::FileModificationTime(file.string()).has_value());
}

}  // namespace
