// The shell layer: the hidden child's streams, directory, descriptors,
// reaping and end; renaming that never replaces; file times in local time;
// whether a folder takes a new file and a file more lines.
#include "Shell.h"

#include "NoThreadsChild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include <sys/types.h>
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

struct EndCase {
  const char* command;
  bool signaled;
  int code;
  const char* described;
};

TEST_F(ShellTest, HowTheChildEndedIsKept) {
  // No core file of the killed shells in the folder.
  const EndCase cases[] = {
      {"exit 0", false, 0, "exit status 0"},
      {"exit 3", false, 3, "exit status 3"},
      {"ulimit -c 0; kill -SEGV $$", true, SIGSEGV, "signal 11 (SIGSEGV)"},
      {"kill -KILL $$", true, SIGKILL, "signal 9 (SIGKILL)"},
      // The writer replaces the shell: its own end is the one reported.
      {"exec sh -c 'ulimit -c 0; kill -ABRT $$'", true, SIGABRT, "signal 6 (SIGABRT)"},
  };
  platform::ShellProcess child;
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(child.Start({"-c", std::string("while [ ! -e go ]; do sleep 0.01; done; ") + c.command},
                            dir_.string()));
    // Nothing to tell while it runs, whatever the last child told.
    EXPECT_FALSE(child.LastEnd().has_value());
    Write(dir_ / "go", "");
    ASSERT_TRUE(WaitEnded(child));
    fs::remove(dir_ / "go");
    ASSERT_TRUE(child.LastEnd().has_value());
    EXPECT_TRUE(child.LastEnd()->known);
    EXPECT_EQ(child.LastEnd()->signaled, c.signaled);
    EXPECT_EQ(child.LastEnd()->code, c.code);
    EXPECT_EQ(platform::DescribeEnd(*child.LastEnd()), c.described);
    // Asking again keeps what the reaping learnt.
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.LastEnd()->code, c.code);
  }

  // Reaped by someone else first: it has ended, how is not known.
  ASSERT_TRUE(child.Start({"-c", "exit 5"}, dir_.string()));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid(), &status, 0), child.Pid());
  EXPECT_FALSE(child.Running());
  ASSERT_TRUE(child.LastEnd().has_value());
  EXPECT_FALSE(child.LastEnd()->known);
  EXPECT_EQ(platform::DescribeEnd(*child.LastEnd()), "exit status unknown (reaped elsewhere)");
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

struct LogFolderCase {
  const char* name;
  std::function<void(const fs::path& folder)> make;
  std::string creation;  // FileCreationProblem of the folder
  std::string append;    // AppendProblem of its log.txt
};

// Faults that root meets as well.
TEST_F(ShellTest, FolderTakesANewFileAndTheLogMoreLines) {
  const LogFolderCase cases[] = {
      {"no log yet", [](const fs::path&) {}, "", ""},
      {"a log to append to", [](const fs::path& f) { Write(f / "log.txt", "line\n"); }, "", ""},
      {"a link to a log", [](const fs::path& f) {
         Write(f / "elsewhere.txt", "");
         fs::create_symlink("elsewhere.txt", f / "log.txt");
       }, "", ""},
      // Appending would have to make the target in a folder that is missing.
      {"a link into a missing folder",
       [](const fs::path& f) { fs::create_symlink(f / "gone" / "log.txt", f / "log.txt"); }, "",
       "a link to a missing file"},
      {"a folder named log.txt", [](const fs::path& f) { fs::create_directory(f / "log.txt"); }, "",
       "not a plain file"},
      // Opening it for writing would wait for a reader.
      {"a pipe named log.txt", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "log.txt").c_str(), 0600), 0); }, "",
       "not a plain file"},
      {"no folder", [](const fs::path& f) { fs::remove_all(f); }, "No such file or directory", ""},
      {"a file in place of the folder",
       [](const fs::path& f) {
         fs::remove_all(f);
         Write(f, "");
       },
       "Not a directory", "Not a directory"},
  };
  for (const LogFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "varivurw";
    fs::remove_all(folder);
    fs::create_directory(folder);
    c.make(folder);
    std::set<fs::path> before;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) before.insert(entry.path());

    EXPECT_EQ(platform::FileCreationProblem(folder.string()), c.creation);
    EXPECT_EQ(platform::AppendProblem((folder / "log.txt").string()), c.append);
    // Neither the probe nor a log is left behind, nor is the pipe waited on.
    std::set<fs::path> after;
    for (const auto& entry : fs::directory_iterator(folder, ec)) after.insert(entry.path());
    EXPECT_EQ(after, before);
    EXPECT_EQ(fs::exists(folder / "gone"), false);
  }
  // A probe name left over from an earlier check is passed over, not taken.
  const fs::path folder = dir_ / "varivurw";
  fs::remove_all(folder);
  fs::create_directory(folder);
  const fs::path left = folder / (".ZT9300Updater-probe-" + std::to_string(::getpid()) + "-0");
  Write(left, "kept\n");
  EXPECT_EQ(platform::FileCreationProblem(folder.string()), "");
  EXPECT_EQ(Read(left), "kept\n");
}

// A system-wide install whose first run was root's, used by an ordinary user:
// root's folder and log, 0755 and 0644, which the user can read but not
// change. Root itself writes anywhere, so the check runs in a child that has
// become an ordinary user; run as one, the folder is made read-only instead.
TEST_F(ShellTest, FolderOfAnotherUserRefusesTheLog) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const bool root = ::geteuid() == 0;
  const fs::perms readOnlyFolder = root ? fs::perms(0755) : fs::perms(0555);
  const fs::path foreign = dir_ / "foreign", foreignLog = dir_ / "foreignlog", own = dir_ / "own";
  for (const fs::path& f : {foreign, foreignLog, own}) fs::create_directory(f);
  // An old log in a folder that takes new files but whose log is not the user's.
  Write(foreignLog / "log.txt", "root's\n");
  fs::permissions(foreignLog / "log.txt", root ? fs::perms(0644) : fs::perms(0444));
  // And root's varivurw with the log of root's first run.
  Write(foreign / "log.txt", "root's\n");
  fs::permissions(foreign / "log.txt", root ? fs::perms(0644) : fs::perms(0444));
  fs::permissions(foreign, readOnlyFolder);
  nothreads::RunInChild(
      [&]() -> std::string {
        // The other two folders become the user's; the first stays root's.
        if (std::string dropped = nothreads::BecomeUnprivileged({foreignLog.string(), own.string()});
            !dropped.empty()) {
          return dropped;
        }
        nothreads::ChildReport report;
        const std::string denied = std::strerror(EACCES);
        const std::string creation = platform::FileCreationProblem(foreign.string());
        report.Expect(creation == denied, "root's folder took a new file: [" + creation + "]");
        const std::string append = platform::AppendProblem((foreign / "log.txt").string());
        report.Expect(append == denied, "root's log took more lines: [" + append + "]");
        const std::string foreignAppend = platform::AppendProblem((foreignLog / "log.txt").string());
        report.Expect(foreignAppend == denied, "root's log in the user's folder took more lines: [" +
                                                   foreignAppend + "]");
        report.Expect(platform::FileCreationProblem(own.string()).empty(), "the user's own folder refused");
        report.Expect(platform::AppendProblem((own / "log.txt").string()).empty(), "a log yet to come refused");
        return report.text;
      },
      20000);
  EXPECT_EQ(Read(foreign / "log.txt"), "root's\n");
  fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::add);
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
