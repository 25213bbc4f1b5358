// A board write among the updater's other users of the port and the logs: a
// log that cannot be written in the middle of a write, and the version check,
// which must never take the port from a write nor the write from a check.
#include "BoardColors.h"
#include "BootRig.h"
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <optional>

namespace {

using platform::rig::WaitUntil;

const QString kGeneralLog = QStringLiteral("ZT9300Updater_Log.txt");

bool FlashHoldsTheImage(const sim::SimReceiver& sim) {
  const auto& image = FormSHBoot->FirmStream->Bytes();
  return sim.Flash() == std::vector<std::uint8_t>(image.begin(), image.begin() + 0x40000);
}

// The general log becomes a folder just before the step whose save is the
// first to fail: the step that shows `before` in the status bar is the last
// one before that save.
struct FolderCase {
  const char* state;   // the state whose save fails
  const char* before;  // status text of the step before it
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << "state " << c.state; }

class LogBecomesAFolder : public BootRig, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(LogBecomesAFolder, WriteEndsAsWithoutTheFaultAndTellsAfterIt) {
  ChooseBoard(0);
  const QString before = QString::fromLatin1(GetParam().before);
  bool replaced = false;
  QObject::connect(FormSHBoot, &TFormSHBoot::StatusPanelChanged, FormSHBoot, [&](int panel, const QString& text) {
    if (replaced || panel != 1 || text != before) return;
    replaced = GeneralLogBecomesAFolder();
  });
  // An operator takes a while to read a box.
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK, 1500);
  std::vector<int> statesAtBox;
  platform::rig::OnMessageBoxOpened(
      [&](const platform::rig::RecordedBox&) { statesAtBox.push_back(FormSHBoot->BootState); });

  ASSERT_TRUE(WriteAndWait());
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(WaitUntil([] { return !platform::rig::MessageBoxes().empty() && platform::rig::OpenMessageBoxCount() == 0; }));

  EXPECT_TRUE(FlashHoldsTheImage(*sim_));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  const QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  EXPECT_EQ(log.filter(QRegularExpression(QStringLiteral("^Writing complete\\. "))).size(), 1) << log.join('|').toStdString();
  EXPECT_EQ(log.count(QStringLiteral("COMM port close")), 1);
  EXPECT_EQ(log.last(), QStringLiteral("COMM port close"));
  // Told once, after the write.
  const QStringList boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1) << boxes.join('|').toStdString();
  EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Can not write the log file [ZT9300Updater_Log.txt]")));
  EXPECT_EQ(statesAtBox, std::vector<int>{0});
  // The lines stayed in memory: once the file can be written, all of them are.
  ASSERT_TRUE(QDir().rmdir(kGeneralLog));
  FormMain->LogFileSave(3);
  QFile file(kGeneralLog);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.contains("Prepare the boot program\r\n"));
  EXPECT_TRUE(bytes.contains("Writing complete. "));
  EXPECT_TRUE(bytes.endsWith("COMM port close\r\n"));
}

INSTANTIATE_TEST_SUITE_P(BootStates, LogBecomesAFolder,
                         ::testing::Values(FolderCase{"20", "Waiting erase..."},
                                           FolderCase{"40", "Transmit the boot program"},
                                           FolderCase{"50", "Prepare the Firmware"},
                                           FolderCase{"70", "Changed the BitRate to 115kbps"}),
                         [](const auto& info) { return std::string("State") + info.param.state; });

// The same fault with a write that ends in an error step: the step's box runs
// a nested loop in which the closing step sets the state to 0 while the step
// still has actions to run. The notice waits for the whole step.
struct ErrorStepCase {
  const char* name;
  sim::SimReceiver::Faults faults;
  const char* before;    // status text of the step before the first failing save
  const char* message;   // the error step's box
  const char* lastLine;  // the log's last line once the step has run all its actions
};

void PrintTo(const ErrorStepCase& c, std::ostream* out) { *out << c.name; }

class LogFolderAtAnErrorStep : public BootRig, public ::testing::WithParamInterface<ErrorStepCase> {};

TEST_P(LogFolderAtAnErrorStep, NoticeOpensOnlyAfterTheStepsLastAction) {
  const ErrorStepCase& c = GetParam();
  sim_->SetFaults(c.faults);
  ChooseBoard(0);
  bool replaced = false;
  QObject::connect(FormSHBoot, &TFormSHBoot::StatusPanelChanged, FormSHBoot, [&](int panel, const QString& text) {
    if (replaced || panel != 1 || text != QLatin1String(c.before)) return;
    replaced = GeneralLogBecomesAFolder();
  });
  // The operator reads the error box for longer than the writer's 100 ms
  // timer, so the closing step runs while it is open, and then closes it; the
  // notice is closed at once. Boxes that nobody closes close themselves late.
  constexpr std::uint32_t kReadMs = 1500;
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK, 100000);
  std::optional<std::uint32_t> errorClosed;
  struct AtNotice {
    std::uint32_t tick = 0;
    int openBoxes = 0;
    QString lastLine;
  };
  std::optional<AtNotice> atNotice;
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox& box) {
    if (box.text == QLatin1String(c.message)) {
      QTimer::singleShot(static_cast<int>(platform::RealMilliseconds(kReadMs)), FormMain, [&] {
        errorClosed = platform::GetTickCount();
        platform::rig::CloseMessageBox();
      });
    } else if (box.text.startsWith(QStringLiteral("Can not write the log file"))) {
      atNotice = AtNotice{platform::GetTickCount(), platform::rig::OpenMessageBoxCount(), WithoutStamp(GeneralLog.last())};
      platform::rig::CloseMessageBox();
    }
  });

  ASSERT_TRUE(WriteAndWait());
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(WaitUntil([&] { return atNotice && platform::rig::OpenMessageBoxCount() == 0; }));
  ASSERT_TRUE(errorClosed);
  EXPECT_EQ(BoxTexts().size(), 2u) << BoxTexts().join('|').toStdString();
  EXPECT_EQ(BoxTexts().value(0), QString::fromLatin1(c.message));
  // Only the notice is open, and the step has run to its end: its 500 ms wait
  // after the box has passed, and its last line is the log's last.
  EXPECT_EQ(atNotice->openBoxes, 1);
  EXPECT_GE(static_cast<std::int32_t>(atNotice->tick - *errorClosed), 500);
  EXPECT_EQ(atNotice->lastLine, QString::fromLatin1(c.lastLine));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
}

INSTANTIATE_TEST_SUITE_P(
    BootStates, LogFolderAtAnErrorStep,
    ::testing::Values(
        // Its actions end with Abort.
        ErrorStepCase{"EraseError", {.eraseFails = true}, "Waiting erase...", "Erase ERROR !!!", "[Abort](FormSHBoot) clicked"},
        // Its actions end with the wait; the closing step ran during the box.
        ErrorStepCase{"WriteError", {.rejectBlock = 3}, "Prepare the Firmware", "Write ERROR !!!", "COMM port close"}),
    [](const auto& info) { return std::string(info.param.name); });

using PortOwnerTest = BootRig;

// A receiver already in boot mode does not answer the check, so an operator
// presses WRITE START while it still runs: nothing starts, the check keeps the
// port until it ends, and the write then runs as usual.
TEST_F(PortOwnerTest, RunningCheckRefusesWriteStartAndBoardPreparation) {
  ChooseBoard(0);
  FormMain->ConnectTestBitBtnClick();
  ASSERT_EQ(Tag(FormMain->ConnectTestBitBtn), 1);
  platform::rig::ClearMessageBoxes();

  FormMain->DecoderBitBtnClick();
  EXPECT_EQ(Tag(FormSHBoot), 0) << "the board stays as it was prepared";
  FormSHBoot->WriteButtonClick();
  EXPECT_EQ(BoxTexts(), (QStringList{"VersionCheck is running. The board cannot be prepared until it ends.",
                                     "VersionCheck is running. WRITE START cannot start until it ends."}));
  EXPECT_EQ(FormSHBoot->BootState, 0);
  EXPECT_TRUE(FormSHBoot->WriteButton->isEnabled());
  EXPECT_FALSE(FormSHBoot->AbortButton->isEnabled());
  EXPECT_TRUE(LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked")).isEmpty());
  EXPECT_TRUE(FormMain->CommX1->IsOpen());
  EXPECT_EQ(FormMain->CommX1->BitRate(), 115200);
  EXPECT_TRUE(FormMain->ConnectTestTimer->Enabled());

  // The check gives up as it would have, and WRITE START then works.
  ASSERT_TRUE(WaitUntil([] { return Tag(FormMain->ConnectTestBitBtn) == 0; }, 30000));
  EXPECT_EQ(FontColor(FormMain->ConnectTestBitBtn), boardcolor::Red());
  EXPECT_EQ(sim_->AdjustBytesHeard(), 0);
  sim_->PowerCycle();
  ASSERT_TRUE(WriteAndWait());
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  EXPECT_TRUE(FlashHoldsTheImage(*sim_));
}

// The other way round: a check cannot start during a write, and a check's
// timer that is still running (its fourth tick would click Abort, which
// closes the port) sends nothing and closes nothing under the write.
TEST_F(PortOwnerTest, WriteKeepsThePortFromACheckAndItsTimer) {
  ChooseBoard(0);
  FormSHBoot->WriteButtonClick();
  ASSERT_TRUE(WaitUntil([this] { return sim_->BlockOffsets().size() >= 5; }, 30000));

  FormMain->ConnectTestBitBtnClick();
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("VersionCheck cannot start while a board is being written.")});
  EXPECT_EQ(Tag(FormMain->ConnectTestBitBtn), 0);

  SetTag(FormMain->ConnectTestBitBtn, 1);
  FormMain->AbortButton->setEnabled(true);
  FormMain->ConnectTestTimer->Tag = 3;
  FormMain->ConnectTestTimer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([] { return !FormMain->ConnectTestTimer->Enabled(); }, 30000));
  EXPECT_NE(FormSHBoot->BootState, 0) << "the tick came during the write";
  EXPECT_EQ(Tag(FormMain->ConnectTestBitBtn), 0);
  EXPECT_FALSE(FormMain->AbortButton->isEnabled());
  EXPECT_TRUE(FormMain->CommX1->IsOpen());
  EXPECT_FALSE(FormTerminal->OpenButton->isEnabled());
  EXPECT_TRUE(FormTerminal->CloseButton->isEnabled());

  ASSERT_TRUE(WaitUntil([] { return FormSHBoot->BootState == 0; }, 60000));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  EXPECT_TRUE(FlashHoldsTheImage(*sim_));
  EXPECT_EQ(sim_->GarbledBytes(), 0);
  EXPECT_EQ(BoxTexts().size(), 1);
}

}  // namespace
