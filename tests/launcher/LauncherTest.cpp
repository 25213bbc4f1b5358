// The decoder-board update window against stand-in writers: line handling,
// the set-aside of an old log, the start, the poll and its idle end, and the
// close refusal.
#include "LauncherRig.h"

#include "BoardColors.h"
#include "Clock.h"
#include "Controls.h"
#include "MessageBox.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitVariVur.h"

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/time.h>

namespace fs = std::filesystem;
using launchertest::kAwkwardFolder;
using launchertest::LauncherRig;

namespace {

const QString kCmdLine = "cmd [-c exec ./ZT9300KWriterCmd2507A 2507A.Z93 2507A_Cyclone10.Z93]";

// A stamped line as the poll hands it over: without its line end.
QString Line(const std::string& raw) {
  QString s = QString::fromStdString(raw);
  if (s.endsWith("\r\n")) s.chop(2);
  return s;
}

QColor ButtonColor() { return FontColor(FormMain->VariVurBitBtn); }

class LauncherTest : public LauncherRig {
 protected:
  // The state letter in /proc of the process whose number a stand-in writer
  // wrote in `file` ('R', 'S', 'T', 'Z', ...), 0 while the number is not
  // written whole.
  static char ProcessState(const fs::path& file) {
    const std::string text = ReadFile(file);
    if (text.empty() || text.back() != '\n') return 0;
    const std::string stat = ReadFile("/proc/" + std::to_string(std::stol(text)) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
  }
  // The process with the number written in `file` by a stand-in writer is
  // gone (or a zombie that its new parent has yet to reap: it can do nothing
  // more).
  static bool ProcessGone(const fs::path& file) {
    const std::string text = ReadFile(file);
    if (text.empty()) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    return ProcessState(file) == 'Z';
  }
  // Kills the stand-in writers whose numbers are in "pid" and "child" of
  // `dir` should a test end before they do.
  struct Leftovers {
    fs::path dir;
    ~Leftovers() {
      for (const char* f : {"pid", "child"}) {
        const std::string n = ReadFile(dir / f);
        const pid_t pid = n.empty() ? 0 : static_cast<pid_t>(std::stol(n));
        if (pid > 0 && !ProcessGone(dir / f)) ::kill(pid, SIGKILL);
      }
    }
  };
};

// ---- one line at a time ----------------------------------------------------

struct LineCase {
  const char* name;
  int bar1, bar2;       // before
  std::string message;  // after the time stamp
  int wantBar1, wantBar2;
  int messages;  // lines added to MessageMemo (and " WriterCmd [...]" log entries)
};

TEST_F(LauncherTest, LineHandlingTable) {
  CreateWindows();
  const LineCase cases[] = {
      // The band formulas: each phase snaps into the band of 25 it is in.
      {"erasing first band", 0, 50, "I:Erasing..", 5, 0, 1},
      {"erasing after a compare", 25, 100, "I:Erasing..", 30, 0, 1},
      {"erasing third band", 50, 0, "I:Erasing..", 55, 0, 1},
      {"erasing beyond the end stays at 100", 100, 0, "I:Erasing..", 100, 0, 1},
      {"writing first band", 5, 90, "I:Writing..", 15, 0, 1},
      {"writing second band", 30, 0, "I:Writing..", 40, 0, 1},
      {"comparing first band", 15, 100, "I:Comparing..", 25, 0, 1},
      {"comparing at 0", 0, 0, "I:Comparing..", 25, 0, 1},
      {"comparing second band", 40, 0, "I:Comparing..", 50, 0, 1},
      {"comparing last band", 90, 0, "I:Comparing..", 100, 0, 1},
      // Erase steps move the second bar by 18, up to its end.
      {"erase with address", 5, 18, "I:Erase 0x00010000", 5, 36, 1},
      {"erase retry", 5, 36, "I:Erase retry.", 5, 54, 1},
      {"erase stops at 100", 5, 90, "I:Erase 0x00020000", 5, 100, 1},
      {"erasing is no erase step", 5, 40, "I:Erasing.. ", 5, 40, 1},
      // Progress: the three characters after "P:".
      {"progress two blanks and 5", 15, 0, "P:  5%", 15, 5, 0},
      {"progress 100", 15, 0, "P:100%", 15, 100, 0},
      {"progress 42", 15, 0, "P: 42%", 15, 42, 0},
      {"progress not a number", 15, 60, "P: ab%", 15, 0, 0},
      {"progress cut short", 15, 60, "P:", 15, 0, 0},
      {"progress digit then blank", 15, 60, "P:4 2%", 15, 0, 0},
      // Lines that only inform.
      {"parity line", 15, 33, "I:parity res:1234, ref:1234", 15, 33, 1},
      {"error line", 15, 33, "E:parity error", 15, 33, 1},
      {"both E: and I:", 15, 33, "E:reply I:echo", 15, 33, 2},
      {"no separator", 15, 33, "", 15, 33, 0},
      {"dash line", 15, 33, "---------------------------------------------", 15, 33, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    FormVariVur->ProgressBar1->setValue(c.bar1);
    FormVariVur->ProgressBar2->setValue(c.bar2);
    FormVariVur->MessageMemo->clear();
    const int logBefore = static_cast<int>(GeneralLogTexts().size());
    // "no separator" is a raw line with no ": " at all.
    const std::string raw = c.message.empty() ? "2026/12/15 Tue 03:45:12 I:Erasing.." : Stamped(c.message);
    FormVariVur->LogTxtLineParse(Line(raw));
    EXPECT_EQ(FormVariVur->ProgressBar1->value(), c.wantBar1);
    EXPECT_EQ(FormVariVur->ProgressBar2->value(), c.wantBar2);
    const QStringList shown = MemoLines(FormVariVur->MessageMemo);
    EXPECT_EQ(shown.size(), c.messages);
    for (const QString& s : shown) EXPECT_EQ(s, QString::fromStdString(c.message));
    const QStringList logged = GeneralLogTexts().mid(logBefore);
    EXPECT_EQ(logged.size(), c.messages);
    for (const QString& s : logged) EXPECT_EQ(s, " WriterCmd [" + QString::fromStdString(c.message) + "]");
    EXPECT_FALSE(FormVariVur->NowCommandExecute);
  }
}

TEST_F(LauncherTest, BarsWalkTheirBandsSegmentBySegment) {
  CreateWindows();
  // Four segments, the second one compared twice (a retry goes on in the next band).
  const std::vector<std::pair<std::string, int>> phases = {
      {"I:Erasing..", 5},  {"I:Writing..", 15}, {"I:Comparing..", 25}, {"I:Erasing..", 30},
      {"I:Writing..", 40}, {"I:Comparing..", 50}, {"I:Erasing..", 55}, {"I:Writing..", 65},
      {"I:Comparing..", 75}, {"I:Erasing..", 80}, {"I:Writing..", 90}, {"I:Comparing..", 100},
  };
  for (const auto& [message, bar1] : phases) {
    SCOPED_TRACE(message + " to " + std::to_string(bar1));
    FormVariVur->LogTxtLineParse(Line(Stamped(message)));
    EXPECT_EQ(FormVariVur->ProgressBar1->value(), bar1);
    EXPECT_EQ(FormVariVur->ProgressBar2->value(), 0);
    // Every phase's own progress lines come after it.
    FormVariVur->LogTxtLineParse(Line(Stamped("P: 60%")));
    EXPECT_EQ(FormVariVur->ProgressBar2->value(), 60);
  }
}

TEST_F(LauncherTest, SuccessLineEndsTheRunBlue) {
  CreateWindows();
  FormVariVur->NowCommandExecute = true;
  SetFontColor(FormMain->VariVurBitBtn, boardcolor::Yellow());
  FormVariVur->ProgressBar1->setValue(75);
  FormVariVur->LogTxtLineParse(Line(Stamped("I:Success")));
  EXPECT_FALSE(FormVariVur->NowCommandExecute);
  EXPECT_EQ(FormVariVur->ProgressBar1->value(), 100);
  EXPECT_EQ(FormVariVur->ProgressBar2->value(), 100);
  EXPECT_EQ(ButtonColor(), boardcolor::Blue());
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), QStringList{"I:Success"});
  // Something like "I:Successful" is not the success line.
  FormVariVur->NowCommandExecute = true;
  SetFontColor(FormMain->VariVurBitBtn, boardcolor::Yellow());
  FormVariVur->LogTxtLineParse(Line(Stamped("I:Success.")));
  EXPECT_TRUE(FormVariVur->NowCommandExecute);
  EXPECT_EQ(ButtonColor(), boardcolor::Yellow());
}

TEST(LauncherNames, SetAsideNameAndShellCommand) {
  EXPECT_EQ(launcher::SetAsideName({2026, 3, 5, 7, 9, 59}), "log_20260305_0709.txt");
  EXPECT_EQ(launcher::SetAsideName({2026, 12, 15, 23, 59, 0}), "log_20261215_2359.txt");
  EXPECT_EQ(launcher::WriterShellArguments(),
            (QStringList{"-c", "exec ./ZT9300KWriterCmd2507A 2507A.Z93 2507A_Cyclone10.Z93"}));
}

// ---- the set-aside at creation ---------------------------------------------

class SetAsideTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    LauncherTest::TearDown();
  }
  // An old log last written at 2023-11-14 22:13:20 UTC.
  void OldLog(const std::string& text) {
    fs::path p = VariVurDir() / "log.txt";
    WriteFile(p, text);
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }
  std::optional<std::string> savedTz_;
};

TEST_F(SetAsideTest, OldLogIsSetAsideUnderItsLocalTime) {
  const std::string old = Stamped("---------------------------------------------") + Stamped("I:Success");
  OldLog(old);
  CreateWindows();
  EXPECT_FALSE(fs::exists(VariVurDir() / "log.txt"));
  EXPECT_EQ(ReadFile(VariVurDir() / "log_20231114_2213.txt"), old);
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 0);
  EXPECT_FALSE(FormVariVur->NowCommandExecute);
}

TEST_F(SetAsideTest, TakenNameLeavesTheLogInPlaceAsBaseline) {
  WriteFile(VariVurDir() / "log_20231114_2213.txt", "set aside before\r\n");
  const std::string old = Stamped("I:Ver.2507A") + Stamped("I:Success") + Stamped("E:Failure");
  OldLog(old);
  CreateWindows();
  EXPECT_EQ(ReadFile(VariVurDir() / "log.txt"), old);
  EXPECT_EQ(ReadFile(VariVurDir() / "log_20231114_2213.txt"), "set aside before\r\n");
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 3);

  // A run then handles only the lines after the baseline: the old success
  // line is not taken for this run's.
  WriteFakeWriter("line 'I:Ver.2507A'\nline 'E:can not connect'\n");
  CountPolls();
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), (QStringList{"I:Ver.2507A", "E:can not connect"}));
  EXPECT_EQ(ButtonColor(), boardcolor::Red());
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 5);
}

TEST_F(SetAsideTest, NoOldLog) {
  CreateWindows();
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 0);
  EXPECT_TRUE(FormVariVur->ExeButton->isEnabled());
}

TEST_F(SetAsideTest, UnreadableLogAtCreationIsReportedAndTheWindowStillExists) {
  // A folder named log.txt: it exists, and the name to set it aside is taken.
  WriteFile(VariVurDir() / "log_20231114_2213.txt", "");
  fs::create_directory(VariVurDir() / "log.txt");
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes((VariVurDir() / "log.txt").c_str(), times), 0);
  CreateWindows();
  bool reported = false;
  for (const auto& box : platform::rig::MessageBoxes()) reported |= box.text.contains("log.txt");
  EXPECT_TRUE(reported);
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 0);
  EXPECT_FALSE(FormVariVur->NowCommandExecute);
}

// ---- starting and following a writer --------------------------------------

TEST_F(LauncherTest, StartFollowsTheLogToSuccess) {
  WriteFakeWriter(
      "line '---------------------------------------------'\n"
      "line 'I:Ver.2507A'\n"
      "wait_for go\n"
      "line 'I:Erasing..'\nline 'I:Erase 0x00000000'\nline 'I:OK'\nline 'I:Writing..'\nline 'P: 50%'\n"
      "wait_for go2\n"
      "line 'I:Comparing..'\nline 'I:parity res:7, ref:7'\nline 'I:Success'\n");
  CreateWindows();
  CountPolls();
  FormVariVur->ExeButtonClick();

  EXPECT_TRUE(FormVariVur->NowCommandExecute);
  EXPECT_FALSE(FormVariVur->ExeButton->isEnabled());
  EXPECT_TRUE(FormVariVur->Timer1->Enabled());
  EXPECT_EQ(ButtonColor(), boardcolor::Yellow());
  EXPECT_EQ(GeneralLogTexts(),
            (QStringList{"VariVur[WRITE] clicked", kCmdLine, " execute WriterCmd"}));

  ASSERT_TRUE(WaitFor([] { return MemoLines(FormVariVur->MessageMemo).size() == 1; }));
  EXPECT_EQ(MemoLines(FormVariVur->LogTxtMemo).size(), 2);
  WriteFile(VariVurDir() / "go", "");
  ASSERT_TRUE(WaitFor([] { return FormVariVur->ProgressBar2->value() == 50; }));
  EXPECT_EQ(FormVariVur->ProgressBar1->value(), 15);

  // The main window and this one refuse to close while the run is on.
  FormMain->show();
  FormVariVur->show();
  platform::rig::ClearMessageBoxes();
  EXPECT_FALSE(FormVariVur->close());
  EXPECT_FALSE(FormMain->close());
  EXPECT_TRUE(FormVariVur->isVisible());
  ASSERT_EQ(platform::rig::MessageBoxes().size(), 2u);
  for (const auto& box : platform::rig::MessageBoxes()) {
    EXPECT_EQ(box.text, "It cannot be closed because it is currently running.");
  }

  WriteFile(VariVurDir() / "go2", "");
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_EQ(ButtonColor(), boardcolor::Blue());
  EXPECT_EQ(FormVariVur->ProgressBar1->value(), 100);
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo),
            (QStringList{"I:Ver.2507A", "I:Erasing..", "I:Erase 0x00000000", "I:OK", "I:Writing..", "I:Comparing..",
                         "I:parity res:7, ref:7", "I:Success"}));
  EXPECT_EQ(MemoLines(FormVariVur->LogTxtMemo).size(), 10);
  EXPECT_TRUE(GeneralLogTexts().contains(" WriterCmd [I:Success]"));
  // WRITE START comes back once the writer has ended.
  ASSERT_TRUE(WaitFor([] { return FormVariVur->ExeButton->isEnabled(); }));

  // The idle count still runs down after the success, without turning red.
  ASSERT_TRUE(WaitPolls(6));
  EXPECT_EQ(FormVariVur->Timer1->Tag, 0);
  EXPECT_EQ(ButtonColor(), boardcolor::Blue());
  EXPECT_TRUE(FormVariVur->Timer1->Enabled());

  // Both close now.
  EXPECT_TRUE(FormVariVur->close());
  EXPECT_FALSE(FormVariVur->isVisible());
}

struct IdleCase {
  const char* name;
  std::string writer;
  QStringList messages;
};

TEST_F(LauncherTest, RunsWithoutSuccessEndRedAfterTheWriterEnds) {
  const IdleCase cases[] = {
      {"writer reports failure", "line 'I:Ver.2507A'\nline 'E:can not connect'\n", {"I:Ver.2507A", "E:can not connect"}},
      // No result line: the end is told at once.
      {"writer never makes its log", "exit 0\n", {"ERROR!!  WriterCmd ended without a result: exit status 0"}},
      {"writer leaves a cut line", "printf '2026/12/15 Tue 03:45:12: I:Succ' >> log.txt\n",
       {"ERROR!!  WriterCmd ended without a result: exit status 0"}},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(VariVurDir() / "log.txt");
    WriteFakeWriter(c.writer);
    CreateWindows();
    CountPolls();
    FormVariVur->ExeButtonClick();
    ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
    EXPECT_EQ(ButtonColor(), boardcolor::Red());
    EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), c.messages);
    EXPECT_TRUE(FormVariVur->ExeButton->isEnabled());
    EXPECT_TRUE(FormVariVur->Timer1->Enabled());
    DestroyWindows();
  }
}

struct WriterEndCase {
  const char* name;
  std::string writer;  // writes its own number to "pid" where `outside` needs it
  std::function<void(const fs::path& varivurw)> outside;  // done once `shownFirst` are shown
  QStringList shownFirst;
  QString ended;  // the line telling how the writer ended; empty: none
  QColor color;
};

TEST_F(LauncherTest, WriterThatEndsWithoutAResultSaysHowAtOnce) {
  const QString kEnded = " ERROR!!  WriterCmd ended without a result: ";
  // The stand-ins that die by a signal leave no core file behind.
  const WriterEndCase cases[] = {
      {"dies by SIGSEGV after its first line", "line 'I:Ver.2507A'\nulimit -c 0\nkill -SEGV $$\n", nullptr,
       {"I:Ver.2507A"}, kEnded + "signal 11 (SIGSEGV)", boardcolor::Red()},
      {"dies before making its log", "kill -KILL $$\n", nullptr, {}, kEnded + "signal 9 (SIGKILL)",
       boardcolor::Red()},
      {"exits 3 without a result line", "line 'I:Ver.2507A'\nline 'I:Connecting..'\nexit 3\n", nullptr,
       {"I:Ver.2507A", "I:Connecting.."}, kEnded + "exit status 3", boardcolor::Red()},
      {"stopped from outside in the middle of a write",
       "line 'I:Writing..'\nline 'P: 40%'\necho $$ > pid\nwhile :; do sleep 0.01; done\n",
       [](const fs::path& v) {
         const std::string pid = ReadFile(v / "pid");
         ASSERT_EQ(::kill(-static_cast<pid_t>(std::stol(pid)), SIGTERM), 0);
       },
       {"I:Writing.."}, kEnded + "signal 15 (SIGTERM)", boardcolor::Red()},
      // With its result line the run ends as it always has.
      {"error line, then exit 1", "line 'E:can not connect'\nexit 1\n", nullptr, {"E:can not connect"}, "",
       boardcolor::Red()},
      // Written just before the end, read in the poll that finds the end.
      {"error line just before a crash", "line 'E:connection error'\nulimit -c 0\nkill -SEGV $$\n", nullptr,
       {"E:connection error"}, "", boardcolor::Red()},
      {"success line just before a crash", "line 'I:Success'\nulimit -c 0\nkill -SEGV $$\n", nullptr,
       {"I:Success"}, "", boardcolor::Blue()},
  };
  for (const WriterEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"log.txt", "pid"}) fs::remove(VariVurDir() / f);
    WriteFakeWriter(c.writer);
    Leftovers leftovers{VariVurDir()};
    CreateWindows();
    // The idle count left when the run ends: 4 or 3 at the poll that finds
    // the writer ended (3 when that poll has no new line), 0 at the idle end.
    int tagAtEnd = -1;
    CountPolls();
    const auto poll = FormVariVur->Timer1->OnTimer;
    FormVariVur->Timer1->OnTimer = [&tagAtEnd, poll] {
      const bool wasOn = FormVariVur->NowCommandExecute;
      poll();
      if (wasOn && !FormVariVur->NowCommandExecute) tagAtEnd = FormVariVur->Timer1->Tag;
    };
    FormVariVur->ExeButtonClick();
    if (c.outside) {
      ASSERT_TRUE(WaitFor([&] {
        return MemoLines(FormVariVur->MessageMemo) == c.shownFirst && ReadFile(VariVurDir() / "pid").ends_with('\n');
      }));
      c.outside(VariVurDir());
    }
    ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute && FormVariVur->ExeButton->isEnabled(); }));
    // Nothing more comes after the end.
    ASSERT_TRUE(WaitPolls(2));

    EXPECT_EQ(ButtonColor(), c.color);
    const QStringList logged = GeneralLogTexts().filter("WriterCmd ended");
    if (c.ended.isEmpty()) {
      EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), c.shownFirst);
      EXPECT_TRUE(logged.isEmpty()) << logged.join(" | ").toStdString();
      if (c.color == boardcolor::Red()) {
        EXPECT_EQ(tagAtEnd, 0);
      }
    } else {
      EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), c.shownFirst + QStringList{c.ended.trimmed()});
      EXPECT_EQ(logged, QStringList{c.ended});
      EXPECT_GE(tagAtEnd, 3) << "not at the poll that found the writer ended";
      EXPECT_NE(ReadFile(Dir() / "ZT9300Updater_Log.txt").find(c.ended.toStdString() + "\r\n"), std::string::npos);
    }
    DestroyWindows();
  }
}

TEST_F(LauncherTest, LogUnreadableWhenTheWriterEndsIsNoMissingResult) {
  // The writer's lines go to a file that a folder named log.txt hides.
  WriteFakeWriter("echo $$ > pid\nmkdir log.txt\n"
                  "printf '2026/12/15 Tue 03:45:12: I:Ver.2507A\\r\\n2026/12/15 Tue 03:45:13: I:Success\\r\\n'"
                  " > held.txt\n");
  CreateWindows();
  // Once a poll that began after the writer's end has failed to read the
  // log, the log comes back with the lines written before the end.
  bool restored = false;
  CountPolls();
  const auto poll = FormVariVur->Timer1->OnTimer;
  FormVariVur->Timer1->OnTimer = [this, &restored, poll] {
    const bool endedBefore = ProcessGone(VariVurDir() / "pid");
    const int shown = static_cast<int>(MemoLines(FormVariVur->MessageMemo).size());
    poll();
    const QStringList now = MemoLines(FormVariVur->MessageMemo);
    if (!restored && endedBefore && now.size() > shown && now.last() == "OPEN ERROR") {
      fs::remove(VariVurDir() / "log.txt");
      fs::rename(VariVurDir() / "held.txt", VariVurDir() / "log.txt");
      restored = true;
    }
  };
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_TRUE(restored);
  EXPECT_EQ(ButtonColor(), boardcolor::Blue());
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo).filter("OPEN ERROR").size(),
            MemoLines(FormVariVur->MessageMemo).size() - 2);
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo).mid(MemoLines(FormVariVur->MessageMemo).size() - 2),
            (QStringList{"I:Ver.2507A", "I:Success"}));
  EXPECT_TRUE(GeneralLogTexts().filter("WriterCmd ended").isEmpty());
}

TEST_F(LauncherTest, StoppedSilentWriterEndsWithTheStopLineAlone) {
  // Slow while the stand-in starts (a loaded machine may take seconds), so
  // that the silence cannot run out before it has written its line.
  platform::SetClockSpeed(10);
  WriteFakeWriter("line 'I:Writing..'\necho $$ > pid\nwhile :; do sleep 0.01; done\n");
  Leftovers leftovers{VariVurDir()};
  CreateWindows();
  // The stop's own watch is held back, so that polls find the writer ended
  // by the stop's SIGTERM before the stop itself has seen it.
  bool stopBegun = false;
  CountPolls();
  const auto poll = FormVariVur->Timer1->OnTimer;
  FormVariVur->Timer1->OnTimer = [&stopBegun, poll] {
    poll();
    // Once only: the watch let go below must not be held back again by a
    // poll that comes before its first step.
    if (!stopBegun && FormVariVur->StopTimer->Enabled()) {
      FormVariVur->StopTimer->SetEnabled(false);
      stopBegun = true;
    }
  };
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([this] {
    return ReadFile(VariVurDir() / "pid").ends_with('\n') &&
           MemoLines(FormVariVur->MessageMemo) == QStringList{"I:Writing.."};
  }));
  ASSERT_FALSE(stopBegun) << "stopped before it went silent";
  // Then the silence runs out in well under a second.
  platform::SetClockSpeed(200);
  ASSERT_TRUE(WaitFor([&] { return stopBegun; }));
  ASSERT_TRUE(WaitFor([this] { return ProcessGone(VariVurDir() / "pid"); }));
  ASSERT_TRUE(WaitPolls(2));
  EXPECT_TRUE(FormVariVur->NowCommandExecute) << "the run ended outside its stop";
  EXPECT_TRUE(GeneralLogTexts().filter("WriterCmd ended").isEmpty());

  FormVariVur->StopTimer->SetEnabled(true);
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  ASSERT_TRUE(WaitPolls(2));
  EXPECT_EQ(ButtonColor(), boardcolor::Red());
  EXPECT_EQ(GeneralLogTexts().filter("ERROR!!"),
            QStringList{" ERROR!!  WriterCmd stopped: no new line in log.txt for 120 s"});
  EXPECT_FALSE(MemoLines(FormVariVur->MessageMemo).join('\n').contains("WriterCmd"));
}

TEST_F(LauncherTest, SilentWriterStillAtWorkIsNotFailed) {
  WriteFakeWriter("line 'I:Erasing..'\nwait_for go\nline 'I:Erase 0x00000000'\nwait_for go2\nline 'I:Success'\n");
  CreateWindows();
  CountPolls();
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([] { return FormVariVur->ProgressBar1->value() == 5; }));
  // Far more than four polls without a new line (a slow erase).
  ASSERT_TRUE(WaitPolls(12));
  EXPECT_TRUE(FormVariVur->NowCommandExecute);
  EXPECT_EQ(ButtonColor(), boardcolor::Yellow());
  EXPECT_FALSE(FormVariVur->ExeButton->isEnabled());

  WriteFile(VariVurDir() / "go", "");
  ASSERT_TRUE(WaitFor([] { return FormVariVur->ProgressBar2->value() == 18; }));
  ASSERT_TRUE(WaitPolls(12));
  EXPECT_TRUE(FormVariVur->NowCommandExecute);
  WriteFile(VariVurDir() / "go2", "");
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_EQ(ButtonColor(), boardcolor::Blue());
}

struct SilentCase {
  const char* name;
  std::string writer;  // writes its own number to "pid" and its child's to "child"
  bool endsOnTerm;     // ends at SIGTERM; otherwise only SIGKILL ends it
  QStringList messages;
};

TEST_F(LauncherTest, SilentLiveWriterIsStoppedAfterTwoMinutes) {
  const SilentCase cases[] = {
      {"stops itself after two lines, with a child of its own",
       "line 'I:Ver.2507A'\nline 'I:Erasing..'\nsleep 600 & echo $! > child\necho $$ > pid\nkill -STOP $$\n", false,
       {"I:Ver.2507A", "I:Erasing.."}},
      {"stops itself before its log exists", "echo $$ > pid\nkill -STOP $$\n", false, {}},
      {"ignores SIGTERM and keeps silent",
       "trap '' TERM\nline 'I:Connecting..'\necho $$ > pid\nwhile :; do sleep 1; done\n", false, {"I:Connecting.."}},
      {"ends at SIGTERM", "trap 'echo > got_term; exit 0' TERM\nline 'I:Writing..'\necho $$ > pid\nsleep 600\n", true,
       {"I:Writing.."}},
  };
  // The silence runs at 200 times real time (two minutes in 0.6 s). The
  // stand-in's start-up and the stop's grace periods run at 10: a loaded
  // machine may take seconds to start a shell or end a killed one, and
  // neither may count against the silence nor end a grace period early.
  static constexpr double kSilentSpeed = 200, kSlowSpeed = 10;
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetClockSpeed(kSlowSpeed);
    for (const char* f : {"log.txt", "pid", "child", "got_term"}) fs::remove(VariVurDir() / f);
    WriteFakeWriter(c.writer);
    // Nothing left behind should the run not be ended.
    Leftovers leftovers{VariVurDir()};
    CreateWindows();
    FormVariVur->show();
    // The launcher's own steps, timed around: the silence it measures runs
    // from the poll that took the last new line (or from the start) to the
    // poll that began the stop, and the grace from that poll on.
    std::uint32_t lastLineFrom = platform::GetTickCount(), stopPollFrom = 0, stopPollTo = 0;
    const auto poll = FormVariVur->Timer1->OnTimer;
    FormVariVur->Timer1->OnTimer = [&lastLineFrom, &stopPollFrom, &stopPollTo, poll] {
      const std::uint32_t before = platform::GetTickCount();
      const int lines = FormVariVur->LogTxtOldLineCount;
      const bool stopping = FormVariVur->StopTimer->Enabled();
      poll();
      if (FormVariVur->LogTxtOldLineCount != lines) lastLineFrom = before;
      if (!stopping && FormVariVur->StopTimer->Enabled()) {
        stopPollFrom = before;
        stopPollTo = platform::GetTickCount();
        platform::SetClockSpeed(kSlowSpeed);
      }
    };
    FormVariVur->ExeButtonClick();
    // The stand-in has written all it writes, the launcher has shown it, and
    // it sits at its end (asleep or stopped) with its signal handling set.
    ASSERT_TRUE(WaitFor(
        [this, &c] {
          const char state = ProcessState(VariVurDir() / "pid");
          return (state == 'S' || state == 'T') && MemoLines(FormVariVur->MessageMemo) == c.messages;
        },
        20000));
    ASSERT_EQ(stopPollTo, 0u) << "stopped before it went silent";
    platform::SetClockSpeed(kSilentSpeed);
    ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }, 20000));
    const std::uint32_t ended = platform::GetTickCount();

    ASSERT_NE(stopPollTo, 0u);
    EXPECT_GE(stopPollTo - lastLineFrom, launcher::kWriterSilenceLimitMs);
    // SIGKILL comes only to a writer still alive 5 s after SIGTERM.
    if (!c.endsOnTerm) {
      EXPECT_GE(ended - stopPollFrom, launcher::kWriterStopGraceMs);
    }
    EXPECT_EQ(fs::exists(VariVurDir() / "got_term"), c.endsOnTerm);
    EXPECT_EQ(ButtonColor(), boardcolor::Red());
    EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), c.messages);
    EXPECT_EQ(GeneralLogTexts().filter("WriterCmd stopped"),
              QStringList{" ERROR!!  WriterCmd stopped: no new line in log.txt for 120 s"});
    EXPECT_TRUE(GeneralLogTexts().filter("WriterCmd ended").isEmpty());
    EXPECT_NE(ReadFile(Dir() / "ZT9300Updater_Log.txt").find(" ERROR!!  WriterCmd stopped"), std::string::npos);
    // Reaped, with its whole group: WRITE START is back and the windows close.
    EXPECT_TRUE(ProcessGone(VariVurDir() / "pid"));
    if (fs::exists(VariVurDir() / "child")) {
      EXPECT_TRUE(WaitFor([this] { return ProcessGone(VariVurDir() / "child"); }, 5000));
    }
    EXPECT_TRUE(FormVariVur->ExeButton->isEnabled());
    EXPECT_TRUE(FormVariVur->close());
    // (Closing the main window itself would end the test program's loop.)
    bool mainCanClose = false;
    FormMain->FormCloseQuery(mainCanClose);
    EXPECT_TRUE(mainCanClose);
    DestroyWindows();
  }
}

TEST_F(LauncherTest, WriterThatKeepsWritingIsNeverCutOff) {
  // A line every 20 s of clock for well over two minutes: the silence bound
  // is per line, not per run.
  platform::SetClockSpeed(100);
  WriteFakeWriter(
      "line 'I:Erasing..'\n"
      "i=0; while [ $i -lt 7 ]; do sleep 0.2; line \"I:Erase 0x000${i}0000\"; i=$((i+1)); done\n"
      "line 'I:Success'\n");
  CreateWindows();
  const std::uint32_t start = platform::GetTickCount();
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }, 30000));
  EXPECT_GT(platform::GetTickCount() - start, launcher::kWriterSilenceLimitMs);
  EXPECT_EQ(ButtonColor(), boardcolor::Blue());
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo).size(), 9);
  EXPECT_TRUE(GeneralLogTexts().filter("WriterCmd stopped").isEmpty());
}

TEST_F(LauncherTest, LineBeingWrittenWaitsForItsEnd) {
  WriteFakeWriter(
      "printf '2026/12/15 Tue 03:45:12: I:Succ' >> log.txt\n"
      "wait_for go\n"
      "printf 'ess\\r\\n' >> log.txt\n");
  CreateWindows();
  CountPolls();
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([this] { return fs::exists(VariVurDir() / "log.txt"); }));
  ASSERT_TRUE(WaitPolls(3));
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 0);
  EXPECT_TRUE(MemoLines(FormVariVur->MessageMemo).isEmpty());
  WriteFile(VariVurDir() / "go", "");
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), QStringList{"I:Success"});
  EXPECT_EQ(ButtonColor(), boardcolor::Blue());
}

TEST_F(LauncherTest, SecondRunHandlesOnlyItsOwnLines) {
  WriteFakeWriter("line 'I:Ver.2507A'\nline 'I:Success'\n");
  CreateWindows();
  CountPolls();
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  ASSERT_TRUE(WaitFor([] { return FormVariVur->ExeButton->isEnabled(); }));
  FormVariVur->MessageMemo->clear();

  WriteFakeWriter("line 'I:Ver.2507A'\nline 'E:connection error'\n");
  FormVariVur->ExeButtonClick();
  EXPECT_EQ(ButtonColor(), boardcolor::Yellow());
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo), (QStringList{"I:Ver.2507A", "E:connection error"}));
  EXPECT_EQ(ButtonColor(), boardcolor::Red());
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 4);
}

TEST_F(LauncherTest, ShorterLogCountsAsActivity) {
  WriteFakeWriter("line 'I:Ver.2507A'\nline 'I:Connecting..'\nline 'I:File1 2507A.Z93'\nwait_for go\n"
                  "line 'I:Success'\n");
  CreateWindows();
  CountPolls();
  FormVariVur->ExeButtonClick();
  ASSERT_TRUE(WaitFor([] { return FormVariVur->LogTxtOldLineCount == 3; }));
  // Someone moves the log away; the writer starts a new one.
  fs::rename(VariVurDir() / "log.txt", VariVurDir() / "moved.txt");
  WriteFile(VariVurDir() / "log.txt", Stamped("I:Connct OK"));
  ASSERT_TRUE(WaitFor([] { return FormVariVur->LogTxtOldLineCount == 1; }));
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo).size(), 3);
  WriteFile(VariVurDir() / "go", "");
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo).last(), "I:Success");
}

TEST_F(LauncherTest, WriterRunsInTheProgramsFolderWhateverTheWorkingDirectory) {
  MoveProgramFolder(kAwkwardFolder);
  // A stale varivurw in the working directory, whose writer would succeed.
  const fs::path stale = Dir() / "varivurw";
  fs::create_directory(stale);
  WriteFile(stale / "ZT9300KWriterCmd2507A",
            "#!/bin/sh\nprintf '2026/12/15 Tue 03:45:12: I:Success\\r\\n' >> log.txt\n");
  fs::permissions(stale / "ZT9300KWriterCmd2507A", fs::perms::owner_all);
  const std::string staleLog = Stamped("I:Ver.2507A");
  WriteFile(stale / "log.txt", staleLog);
  // The last run's log, set aside next to the writer.
  WriteFile(VariVurDir() / "log.txt", Stamped("I:Success"));
  WriteFakeWriter("line 'I:Ver.2507A'\nline \"I:in $(pwd)\"\nline 'E:can not connect'\n");

  CreateWindows();
  EXPECT_FALSE(fs::exists(VariVurDir() / "log.txt"));
  int setAside = 0;
  for (const auto& entry : fs::directory_iterator(VariVurDir())) {
    setAside += entry.path().filename().string().starts_with("log_");
  }
  EXPECT_EQ(setAside, 1);
  EXPECT_EQ(FormVariVur->LogTxtOldLineCount, 0);

  CountPolls();
  FormVariVur->ExeButtonClick();
  EXPECT_EQ(GeneralLogTexts(), (QStringList{"VariVur[WRITE] clicked", kCmdLine, " execute WriterCmd"}));
  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }));
  EXPECT_EQ(MemoLines(FormVariVur->MessageMemo),
            (QStringList{"I:Ver.2507A", "I:in " + QString::fromStdString(fs::canonical(VariVurDir()).string()),
                         "E:can not connect"}));
  EXPECT_EQ(ButtonColor(), boardcolor::Red());
  // The stale folder was neither run nor read; the folder's name changed no
  // command; the updater's own log stays in the working directory.
  EXPECT_EQ(ReadFile(stale / "log.txt"), staleLog);
  for (const fs::path& d : {Dir(), VariVurDir().parent_path(), VariVurDir(), stale}) {
    EXPECT_FALSE(fs::exists(d / "injected")) << d;
    EXPECT_FALSE(fs::exists(d / "injected2")) << d;
  }
  EXPECT_NE(ReadFile(Dir() / "ZT9300Updater_Log.txt").find(" WriterCmd [E:can not connect]"), std::string::npos);
}

struct UnstartableCase {
  const char* name;
  std::function<void(const fs::path& varivurw)> spoil;
  std::string cause;  // after the program folder's varivurw
};

TEST_F(LauncherTest, WriterThatCannotBeStartedFailsAtOnce) {
  MoveProgramFolder(kAwkwardFolder);
  // Each case spoils varivurw a step further, after the start-up's unpacking.
  const UnstartableCase cases[] = {
      // The writer would lose every line of its log, and root meets these too.
      {"log.txt a link into a missing folder",
       [](const fs::path& v) { fs::create_symlink(v / "gone" / "log.txt", v / "log.txt"); },
       "/log.txt: cannot be appended to: a link to a missing file"},
      {"log.txt a folder",
       [](const fs::path& v) {
         fs::remove(v / "log.txt");
         fs::create_directory(v / "log.txt");
       },
       "/log.txt: cannot be appended to: not a plain file"},
      {"writer missing", [](const fs::path& v) { fs::remove(v / "ZT9300KWriterCmd2507A"); },
       "/ZT9300KWriterCmd2507A: no such file"},
      {"writer not executable",
       [](const fs::path& v) {
         WriteFile(v / "ZT9300KWriterCmd2507A", "#!/bin/sh\n");
         fs::permissions(v / "ZT9300KWriterCmd2507A", fs::perms::owner_read | fs::perms::owner_write);
       },
       "/ZT9300KWriterCmd2507A: not an executable file"},
      {"writer is a folder",
       [](const fs::path& v) {
         fs::remove(v / "ZT9300KWriterCmd2507A");
         fs::create_directory(v / "ZT9300KWriterCmd2507A");
       },
       "/ZT9300KWriterCmd2507A: not an executable file"},
      {"folder missing", [](const fs::path& v) { fs::remove_all(v); }, ": no such folder"},
  };
  // A writer that leaves a mark should it ever be started.
  WriteFakeWriter(": > ran\n");
  CreateWindows();
  for (const UnstartableCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(VariVurDir());
    SetFontColor(FormMain->VariVurBitBtn, boardcolor::Green());
    platform::rig::ClearMessageBoxes();
    fs::remove(Dir() / "ZT9300Updater_Log.txt");
    const int logBefore = static_cast<int>(GeneralLogTexts().size());
    FormVariVur->ExeButtonClick();

    const auto boxes = platform::rig::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "起動に失敗しました");
    EXPECT_EQ(boxes[0].caption, "エラー");
    EXPECT_FALSE(FormVariVur->NowCommandExecute);
    EXPECT_FALSE(FormVariVur->Timer1->Enabled());
    EXPECT_TRUE(FormVariVur->ExeButton->isEnabled());
    EXPECT_EQ(ButtonColor(), boardcolor::Green());
    const QString cause = " WriterCmd not started: " + QString::fromStdString(VariVurDir().string() + c.cause);
    EXPECT_EQ(GeneralLogTexts().mid(logBefore),
              (QStringList{"VariVur[WRITE] clicked", kCmdLine, " ERROR!!  Can not Ececute WriterCmd", cause}));
    EXPECT_NE(ReadFile(Dir() / "ZT9300Updater_Log.txt").find(cause.toStdString() + "\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(VariVurDir() / "ran"));
  }
}

TEST_F(LauncherTest, RefusedStart) {
  CreateWindows();
  SetFontColor(FormMain->VariVurBitBtn, boardcolor::Green());
  platform::rig::ClearMessageBoxes();
  // With no descriptor left for the child's null streams, the start fails.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  bool runningWhileShown = false;
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    runningWhileShown = FormVariVur->NowCommandExecute;
  });
  // A first box with no limit in force, so that whatever the box's nested
  // loop sets up once for the process (the sanitizers' type checks read
  // files) is in place before the descriptors run out.
  platform::MessageBox(nullptr, "before", "before");
  platform::rig::ClearMessageBoxes();
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  FormVariVur->ExeButtonClick();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  platform::rig::OnMessageBoxOpened(nullptr);

  const auto boxes = platform::rig::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "起動に失敗しました");
  EXPECT_EQ(boxes[0].caption, "エラー");
  EXPECT_EQ(boxes[0].flags & 0xF0u, static_cast<unsigned>(platform::MB_ICONERROR));
  EXPECT_TRUE(runningWhileShown);
  EXPECT_FALSE(FormVariVur->NowCommandExecute);
  EXPECT_FALSE(FormVariVur->Timer1->Enabled());
  EXPECT_TRUE(FormVariVur->ExeButton->isEnabled());
  EXPECT_EQ(ButtonColor(), boardcolor::Green());
  const QStringList logged = GeneralLogTexts();
  ASSERT_EQ(logged.size(), 4);
  EXPECT_EQ(logged.mid(0, 3), (QStringList{"VariVur[WRITE] clicked", kCmdLine, " ERROR!!  Can not Ececute WriterCmd"}));
  // The cause as the system gives it (no descriptor for the null streams).
  EXPECT_TRUE(logged[3].startsWith(" WriterCmd not started: posix_spawn")) << logged[3].toStdString();
  // The logs reached the disk.
  EXPECT_NE(ReadFile(Dir() / "ZT9300Updater_Log.txt").find(" ERROR!!  Can not Ececute WriterCmd\r\n"),
            std::string::npos);
}

TEST_F(LauncherTest, OkButtonAndDiagnostic) {
  CreateWindows();
  FormVariVur->show();
  FormVariVur->BitBtn1Click();
  EXPECT_FALSE(FormVariVur->isVisible());
  EXPECT_EQ(GeneralLogTexts().last(), " VariVur Form close");

  FormVariVur->StepD02LabelClick();
  EXPECT_EQ(FormVariVur->StepD01Label->text(),
            QDir::currentPath() + "  " + QCoreApplication::applicationFilePath());
}

}  // namespace
