// The program itself, started as the operator starts it (its own main, its
// own message loop), ends on SIGTERM, SIGINT or SIGHUP through that loop,
// with its close line, instead of dying where it stands.
#include "PtyPair.h"
#include "UpdaterRig.h"

#include <QFileInfo>

#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::rig::WaitUntil;

class ProgramSignal : public UpdaterRig {
 protected:
  // Starts the updater in the working folder; the rig's environment (its
  // program folder, the port on the pseudo-terminal, the offscreen display)
  // goes with it.
  pid_t StartProgram() {
    const char* program = ZT_UPDATER_PROGRAM;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // Waits up to `realMs` for the child to end; its wait status, or -1.
  static int WaitForEnd(pid_t pid, int realMs) {
    int status = -1;
    pid_t done = 0;
    WaitUntil([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, realMs);
    if (done == pid) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
};

TEST_F(ProgramSignal, EachStopSignalEndsTheProgramWithItsCloseLine) {
  PrepareUnpackedFiles();
  // One COM port, so that the port search has no box to show.
  PtyPair port;
  for (const auto& [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    QFile::remove(WorkPath("ZT9300Updater_Log.txt"));
    const pid_t pid = StartProgram();
    ASSERT_GT(pid, 0);
    // The start-up's lines reach the disk at the end of the port search,
    // after the signals are taken.
    const bool started = WaitUntil(
        [&] { return LogFileTexts("ZT9300Updater_Log.txt").contains("[COM SEARCH](FormMain) start"); }, 60000);
    if (!started) WaitForEnd(pid, 0);
    ASSERT_TRUE(started) << "the program did not start";
    ASSERT_EQ(::kill(pid, signo), 0);
    const int status = WaitForEnd(pid, 60000);
    ASSERT_NE(status, -1) << "the program did not end";
    ASSERT_FALSE(WIFSIGNALED(status)) << "the program died of " << ::strsignal(WTERMSIG(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    const QStringList log = LogFileTexts("ZT9300Updater_Log.txt");
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.mid(log.size() - 2), (QStringList{QLatin1String(name) + QStringLiteral(" received: ZT9300Updater closes."),
                                                   "===== ZT9300Updater.exe Close ====="}));
  }
}

}  // namespace
