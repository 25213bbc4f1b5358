// SIGINT, SIGTERM and SIGHUP raised for real through the handler the program
// installs, with and without a board write; and the shutdown lock that a
// write holds. The program's own message loop runs where the test waits for
// the program to end by itself.
#include "Application.h"
#include "BoardColors.h"
#include "BootRig.h"
#include "CommX.h"
#include "Controls.h"
#include "InhibitRecorder.h"
#include "Startup.h"
#include "StopSignalWatch.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <QTimer>

#include <memory>

#include <signal.h>
#include <unistd.h>

namespace {

using Faults = sim::SimReceiver::Faults;
using platform::rig::WaitUntil;

const QString kCloseLine = QStringLiteral("===== ZT9300Updater.exe Close =====");
const QString kWriteStart = QStringLiteral("[WRITE](FormSHBoot) Clicked");

QString HeldOff(const char* signal) {
  return QLatin1String(signal) +
         QStringLiteral(" received while a board is being written: ZT9300Updater closes once the write has ended.");
}

// Runs the program's message loop as its main() does, until the program ends
// it or `realMs` real milliseconds pass. The loop's code, or -1 when it had
// to be ended from outside.
int RunUntilTheProgramEnds(int realMs = 120000) {
  bool overran = false;
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&overran] {
    overran = true;
    QCoreApplication::exit(-1);
  });
  watchdog.start(realMs);
  const int rc = platform::Application::Exec();
  return overran ? -1 : rc;
}

class StopSignal : public BootRig {
 protected:
  void SetUp() override {
    BootRig::SetUp();
    watch_ = std::make_unique<updater::StopSignalWatch>();
  }
  // As in the program: the signals are taken until after the windows are gone.
  void TearDown() override {
    Stop();
    watch_.reset();
  }

  // A new run after the last one ended, with the signals taken afresh.
  void Restart() {
    watch_.reset();
    ASSERT_EQ(Start(kClockSpeed), QString());
    watch_ = std::make_unique<updater::StopSignalWatch>();
  }

  // The program has ended by itself: its loop returned, its main window is
  // closed, and the end of the run leaves the close line last on disk.
  void ExpectTheProgramEndedWithItsCloseLine(int rc) {
    EXPECT_EQ(rc, 0) << "the program did not end by itself";
    EXPECT_TRUE(updater::QuitRequested());
    EXPECT_FALSE(FormMain->isVisible());
    Stop();
    EXPECT_EQ(SavedGeneralLog().value(SavedGeneralLog().size() - 1), kCloseLine);
  }

  std::unique_ptr<updater::StopSignalWatch> watch_;
};

TEST_F(StopSignal, WithNoWriteEachSignalClosesTheProgram) {
  for (const auto& [signo, name] : {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    FormMain->show();
    ASSERT_EQ(::raise(signo), 0);
    ExpectTheProgramEndedWithItsCloseLine(RunUntilTheProgramEnds());
    const QStringList saved = SavedGeneralLog();
    ASSERT_GE(saved.size(), 2);
    EXPECT_EQ(saved[saved.size() - 2], QLatin1String(name) + QStringLiteral(" received: ZT9300Updater closes."));
    EXPECT_TRUE(BoxTexts().isEmpty());
    Restart();
  }
}

// The write goes on under the signal, and a second one, to "Writing
// complete." with the image in the chip's flash; the program then ends by
// itself, with no box, as soon as the write has ended.
TEST_F(StopSignal, SignalsDuringTheBlocksLetTheWriteEndThenTheProgramCloses) {
  ChooseBoard(0);
  FormMain->show();
  const std::vector<std::uint8_t> image = FormSHBoot->FirmStream->Bytes();
  FormSHBoot->WriteButtonClick();
  ASSERT_TRUE(WaitUntil([this] { return sim_->BlockOffsets().size() >= 20; }, 60000));
  ASSERT_EQ(::raise(SIGTERM), 0);
  // To any thread of the process (the port's threads among them).
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  const QString again =
      QStringLiteral("SIGINT received again: the board write goes on; ZT9300Updater closes once it has ended.");
  // Both saved at once, while the blocks still go out.
  ASSERT_TRUE(WaitUntil([&] { return SavedGeneralLog().contains(again); }, 30000));
  EXPECT_TRUE(SavedGeneralLog().contains(HeldOff("SIGTERM")));
  EXPECT_TRUE(FormSHBoot->BootState == 60 || FormSHBoot->BootState == 64) << FormSHBoot->BootState;
  EXPECT_TRUE(FormMain->isVisible());

  const int rc = RunUntilTheProgramEnds();
  EXPECT_TRUE(BoxTexts().isEmpty()) << BoxTexts().join('|').toStdString();
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  EXPECT_TRUE(sim_->Flash() == std::vector<std::uint8_t>(image.begin(), image.begin() + 0x40000));
  const QStringList log = LogFrom(kWriteStart);
  ASSERT_GE(log.size(), 5);
  EXPECT_EQ(log.mid(log.size() - 4, 2), (QStringList{HeldOff("SIGTERM"), again}));
  EXPECT_TRUE(log[log.size() - 2].startsWith(QStringLiteral("Writing complete. "))) << log.join('|').toStdString();
  EXPECT_EQ(log.last(), QStringLiteral("COMM port close"));
  ExpectTheProgramEndedWithItsCloseLine(rc);
}

struct FailingCase {
  const char* name;
  Faults faults;
  const char* message;
  bool signalAtTheBox;  // else while the blocks go out, before the fault
  QStringList lines;    // in the log after WRITE START, in any order
  QString last;         // the write's last line
};

Faults With(void (*set)(Faults&)) {
  Faults f;
  set(f);
  return f;
}

// A write that fails after the signal: its error step's box waits for nobody,
// whether the signal came before it or while it is open, and its message is in
// the log also where the step logs none of its own. (At the box, the closing
// step that the box's loop runs may come before the signal or after it.)
TEST_F(StopSignal, AWriteThatFailsAfterTheSignalEndsWithItsMessageInTheLog) {
  const QString unanswered = QStringLiteral("Unanswered box (closing on a signal): ");
  const QString close = QStringLiteral("COMM port close"), abort = QStringLiteral("[Abort](FormSHBoot) clicked");
  const FailingCase cases[] = {
      {"write time-out, signal before it", With([](Faults& f) { f.silentFromBlock = 60; }), "Write TIME OUT !!!",
       false, {HeldOff("SIGTERM"), unanswered + "Write TIME OUT !!!", close}, abort},
      {"write time-out, signal at its box", With([](Faults& f) { f.silentFromBlock = 3; }), "Write TIME OUT !!!", true,
       {HeldOff("SIGTERM"), unanswered + "Write TIME OUT !!!", close}, abort},
      {"no 0xCD, signal at its box", With([](Faults& f) { f.noStartAnswer = true; }),
       "Incomplete preparing the Firmware !!!", true,
       {HeldOff("SIGTERM"), unanswered + "Incomplete preparing the Firmware !!!", close}, abort},
      {"block refused, signal before it", With([](Faults& f) { f.rejectBlock = 60; }), "Write ERROR !!!", false,
       {HeldOff("SIGTERM"), "Write ERROR !!!", unanswered + "Write ERROR !!!"}, close},
  };
  bool first = true;
  for (const FailingCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) Restart();
    first = false;
    sim_->SetFaults(c.faults);
    ChooseBoard(0);
    FormMain->show();
    // Nobody there to answer a box.
    platform::rig::SetMessageBoxAutoAnswer(0);
    platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
      if (c.signalAtTheBox) ::raise(SIGTERM);
    });
    FormSHBoot->WriteButtonClick();
    if (!c.signalAtTheBox) {
      ASSERT_TRUE(WaitUntil([this] { return !sim_->BlockOffsets().empty(); }, 60000));
      ASSERT_EQ(::raise(SIGTERM), 0);
      ASSERT_TRUE(WaitUntil([] { return LogFrom(kWriteStart).contains(HeldOff("SIGTERM")); }, 30000));
    }
    const int rc = RunUntilTheProgramEnds();
    platform::rig::OnMessageBoxOpened(nullptr);
    EXPECT_EQ(BoxTexts(), c.signalAtTheBox ? QStringList{QString::fromLatin1(c.message)} : QStringList{});
    EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
    const QStringList log = LogFrom(kWriteStart);
    for (const QString& line : c.lines) EXPECT_EQ(log.count(line), 1) << line.toStdString() << "\n" << log.join('|').toStdString();
    EXPECT_EQ(log.value(log.size() - 1), c.last) << log.join('|').toStdString();
    ExpectTheProgramEndedWithItsCloseLine(rc);
  }
}

// A write whose port did not open waits in its first state for an Abort that
// nobody is left to press; nothing has reached the board, so the close
// aborts it, after the opening error's text has gone into the log.
TEST_F(StopSignal, AWriteWhosePortDidNotOpenIsAbortedForTheClose) {
  ChooseBoard(0);
  FormMain->show();
  FormMain->CommX1->SetPortNo(pty_->PortNumber() + 500);  // no such port
  platform::rig::SetMessageBoxAutoAnswer(0);
  platform::rig::OnMessageBoxOpened([](const platform::rig::RecordedBox&) { ::raise(SIGTERM); });
  FormSHBoot->WriteButtonClick();
  const int rc = RunUntilTheProgramEnds();
  platform::rig::OnMessageBoxOpened(nullptr);
  EXPECT_EQ(FormSHBoot->BootState, 0);
  const QStringList log = LogFrom(kWriteStart);
  EXPECT_EQ(log.mid(1), (QStringList{"COMM port open  Timing Type2", HeldOff("SIGTERM"),
                                     "Unanswered box (closing on a signal): Can not open the COM port",
                                     "The write's port did not open: aborted for the close.",
                                     "[Abort](FormSHBoot) clicked"}));
  ExpectTheProgramEndedWithItsCloseLine(rc);
}

struct LockCase {
  const char* name;
  Faults faults;
  bool abortMidWrite;
  bool blue;
};

// Shutdown, sleep and idle are held off from the start of the sequence to
// its end, whichever way it ends; the lock is logind's block-mode inhibitor.
TEST_F(StopSignal, AWriteHoldsShutdownOffFromItsStartToItsEnd) {
  InhibitRecorder inhibit;
  ChooseBoard(0);
  // A refused start takes nothing.
  FormSHBoot->BootStream->Clear();
  FormSHBoot->WriteButtonClick();
  EXPECT_TRUE(inhibit.Requests().empty());
  ChooseBoard(0);

  const LockCase cases[] = {
      {"written", Faults{}, false, true},
      {"erase refused", With([](Faults& f) { f.eraseFails = true; }), false, false},
      {"block refused", With([](Faults& f) { f.rejectBlock = 3; }), false, false},
      {"aborted by the operator", Faults{}, true, false},
  };
  std::size_t calls = 0;
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->SetFaults(c.faults);
    sim_->PowerCycle();
    // What held at each state the write entered.
    std::vector<std::pair<int, int>> heldAt;
    FormSHBoot->SetStateObserver([&](std::int32_t state) { heldAt.emplace_back(state, inhibit.Held()); });
    if (c.abortMidWrite) {
      FormSHBoot->WriteButtonClick();
      ASSERT_TRUE(WaitUntil([this] { return sim_->BlockOffsets().size() >= 5; }, 60000));
      FormSHBoot->AbortButtonClick();
    } else {
      ASSERT_TRUE(WriteAndWait());
    }
    FormSHBoot->SetStateObserver(nullptr);
    EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), c.blue ? boardcolor::Blue() : boardcolor::Red());
    ++calls;
    const auto requests = inhibit.Requests();
    ASSERT_EQ(requests.size(), calls) << "one lock per write";
    EXPECT_EQ(requests.back().what, "shutdown:sleep:idle");
    EXPECT_EQ(requests.back().mode, "block");
    EXPECT_EQ(requests.back().who, "ZT9300Updater");
    EXPECT_EQ(requests.back().why, "Writing the main board through its boot mode");
    ASSERT_FALSE(heldAt.empty());
    EXPECT_EQ(heldAt.front(), (std::pair<int, int>{2, 1})) << "taken before the port opens";
    for (const auto& [state, held] : heldAt) EXPECT_EQ(held, 1) << "state " << state;
    EXPECT_EQ(inhibit.Held(), 0) << "given back at the end";
  }
}

}  // namespace
