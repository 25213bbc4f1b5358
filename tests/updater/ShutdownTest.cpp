// The end of a run while windows still have work under way: no timer, step
// message, click or received byte may reach a window that is gone, and a log
// notice that the end of the run raises is shown only once no window is left.
#include "UpdaterRig.h"

#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "LogNotice.h"
#include "PtyPair.h"
#include "Startup.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UnitVariVur.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <memory>

namespace {

using platform::rig::WaitUntil;

class Shutdown : public UpdaterRig {
 protected:
  void SetUp() override {
    UpdaterRig::SetUp();
    pair_ = std::make_unique<PtyPair>();
    platform::SetClockSpeed(10);
    PrepareUnpackedFiles();
    StartUpdater();
    ASSERT_EQ(FormMain->CommX1->PortNo(), pair_->PortNumber());
    platform::rig::ClearMessageBoxes();
  }
  void TearDown() override {
    UpdaterRig::TearDown();
    pair_.reset();
    platform::SetClockSpeed(1);
  }

  // A check that nobody answers, one tick before it gives up: that tick
  // clicks Abort, which closes the port through the terminal window.
  static void CheckAboutToGiveUp() {
    FormMain->ConnectTestBitBtnClick();
    ASSERT_EQ(Tag(FormMain->ConnectTestBitBtn), 1);
    FormMain->ConnectTestTimer->Tag = 3;
  }

  std::unique_ptr<PtyPair> pair_;
};

// The crash: the main window closes during a check and the end-of-run
// save is the first to fail. The box of that failure ran a nested loop in
// which the check's timer reached the terminal window, already deleted.
TEST_F(Shutdown, ClosingDuringACheckWithAFailingLastSave) {
  CheckAboutToGiveUp();
  ASSERT_TRUE(GeneralLogBecomesAFolder());
  // The operator reads the box for longer than the timer's 3 s.
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK, 5000);
  bool windowsLeft = true;
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
    windowsLeft = FormMain != nullptr || FormTerminal != nullptr || FormSHBoot != nullptr || FormVariVur != nullptr;
  });
  // Closing the main window ends the message loop; the run then ends here.
  StopUpdater();

  const auto boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].startsWith("Can not write the log file [ZT9300Updater_Log.txt]")) << boxes[0].toStdString();
  EXPECT_FALSE(windowsLeft);
  // The check's request went out once, at its start; nothing was resent.
  EXPECT_EQ(pair_->ReadFor(50).size(), 11u);
}

// With the windows quiet, they can go in any order and the event loop can run
// between any two deletions: a check's last tick, the writer's timer and a
// step message already posted, received bytes, none of them reaches anything.
TEST_F(Shutdown, QuietWindowsCanGoInAnyOrder) {
  struct Order {
    const char* name;
    std::vector<int> order;  // 0 main, 1 terminal, 2 writer, 3 decoder-board window
  };
  const Order orders[] = {{"as the program does", {3, 2, 1, 0}}, {"terminal first", {1, 2, 3, 0}},
                          {"main window first", {0, 1, 2, 3}}};
  platform::SetClockSpeed(20);
  bool first = true;
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    if (!first) {
      StartUpdater();
      platform::rig::ClearMessageBoxes();
    }
    first = false;
    CheckAboutToGiveUp();
    (void)pair_->ReadFor(50);
    // A write's closing step, due at the next step message.
    FormSHBoot->BootState = 999;
    QCoreApplication::postEvent(FormSHBoot, new QEvent(WM_BOOTSTEP));
    qsizetype lines = GeneralLog.size();

    updater::QuiesceWindows();
    ASSERT_TRUE(pair_->Write("\xAA\r\nVER-C ZT9300K Main_403A D3N5A x\r\n"));
    for (int k : o.order) {
      switch (k) {
        case 0: delete FormMain; FormMain = nullptr; break;
        case 1: delete FormTerminal; FormTerminal = nullptr; break;
        case 2: delete FormSHBoot; FormSHBoot = nullptr; break;
        default: delete FormVariVur; FormVariVur = nullptr; break;
      }
      // The main window's end-of-run lines are the last it adds.
      if (k == 0) lines = GeneralLog.size();
      // Longer than the check's 3 s tick and many of the writer's 100 ms.
      WaitUntil([] { return false; }, 200);
      EXPECT_EQ(GeneralLog.size(), lines) << "a handler logged after the windows were quieted";
    }
    StopUpdater();
    EXPECT_TRUE(pair_->ReadFor(50).empty()) << "nothing was sent after the windows were quieted";
    EXPECT_TRUE(BoxTexts().empty());
  }
}

// A log notice waits while the updater is busy (here a decoder-board run) and
// is shown once it is free, from the event loop, never inside the save.
TEST_F(Shutdown, LogNoticeWaitsForTheDecoderBoardRun) {
  FormVariVur->NowCommandExecute = true;
  ASSERT_TRUE(GeneralLogBecomesAFolder());
  FormMain->LogFileSave(3);
  EXPECT_TRUE(platform::rig::MessageBoxes().empty());
  WaitUntil([] { return false; }, 400);
  EXPECT_TRUE(platform::rig::MessageBoxes().empty());
  EXPECT_TRUE(updater::LogNoticePending());
  FormVariVur->NowCommandExecute = false;
  ASSERT_TRUE(WaitUntil([] { return !platform::rig::MessageBoxes().empty(); }, 5000));
  EXPECT_EQ(platform::rig::MessageBoxes().size(), 1u);
  FormMain->LogFileSave(3);
  WaitUntil([] { return false; }, 300);
  EXPECT_EQ(platform::rig::MessageBoxes().size(), 1u) << "once per file per run";
}

}  // namespace
