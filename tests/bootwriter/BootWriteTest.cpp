// Board writes end to end: the updater's windows, its port object on a
// pseudo-terminal, the simulated receiver in boot mode at the far end.
#include "BoardColors.h"
#include "BootRig.h"
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"

#include <QProgressBar>
#include <QRegularExpression>

#include <algorithm>

namespace {

using Faults = sim::SimReceiver::Faults;

QPushButton* Button(int board) {
  return board == 0 ? FormMain->MainBoardBitBtn : board == 1 ? FormMain->DecoderBitBtn : FormMain->PanelBitBtn;
}

// What every ended write leaves: port closed and given back to the terminal,
// writer idle, WRITE START usable.
void ExpectPortGivenBack() {
  EXPECT_EQ(FormSHBoot->BootState, 0);
  EXPECT_EQ(FormMain->CommX1->Tag, 0);
  EXPECT_FALSE(FormMain->CommX1->IsOpen());
  EXPECT_TRUE(FormTerminal->OpenButton->isEnabled());
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
  EXPECT_TRUE(FormSHBoot->WriteButton->isEnabled());
}

class BootWriteTest : public BootRig {
 protected:
  // The main window closes without a word and the run ends with its close line.
  void ExpectTheProgramCloses() {
    const auto boxes = BoxTexts().size();
    EXPECT_TRUE(FormMain->close());
    EXPECT_EQ(BoxTexts().size(), boxes);
    Stop();
    const QStringList saved = SavedGeneralLog();
    EXPECT_EQ(saved.value(saved.size() - 1), QStringLiteral("===== ZT9300Updater.exe Close ====="));
  }
};

TEST_F(BootWriteTest, MainBoardWriteRunsToTheBlueButton) {
  ChooseBoard(0);
  ASSERT_EQ(FormSHBoot->BootStream->Size(), 2806u);
  std::vector<int> progress;
  QObject::connect(FormSHBoot->FirmWriteProgressBar, &QProgressBar::valueChanged, FormSHBoot,
                   [&progress](int v) { progress.push_back(v); });
  QStringList states, steps;
  QObject::connect(FormSHBoot, &TFormSHBoot::StatusPanelChanged, FormSHBoot,
                   [&](int panel, const QString& text) {
                     QStringList& texts = panel == 0 ? states : steps;
                     if (texts.isEmpty() || texts.last() != text) texts << text;
                   });
  std::vector<int> entered;
  FormSHBoot->SetStateObserver([&entered](std::int32_t state) { entered.push_back(state); });
  const bool ended = WriteAndWait();
  FormSHBoot->SetStateObserver(nullptr);
  ASSERT_TRUE(ended);

  // The preparing steps, every echo byte but the last, then the blocks up to
  // 2048 of 2048, and 0 at the completion.
  for (int mark : {20, 40, 60, 80, 100, 101, 100 + 2806 - 1, 1, 2047, 2048})
    EXPECT_NE(std::find(progress.begin(), progress.end(), mark), progress.end()) << mark;
  EXPECT_EQ(std::find(progress.begin(), progress.end(), 100 + 2806), progress.end());
  EXPECT_EQ(progress.back(), 0);

  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  ExpectPortGivenBack();
  EXPECT_TRUE(FormSHBoot->AbortButton->isEnabled()) << "a completed write leaves Abort as it was";
  EXPECT_EQ(FormSHBoot->FirmWriteProgressBar->value(), 0);
  // The closing step's own step message (or the next tick) shows the idle state.
  EXPECT_TRUE(platform::rig::WaitUntil([] { return FormSHBoot->StatusPanelText(0) == QStringLiteral("0"); }, 5000));
  EXPECT_TRUE(FormSHBoot->StatusPanelText(1).startsWith(QStringLiteral("Writing complete. ")));
  EXPECT_TRUE(BoxTexts().isEmpty()) << BoxTexts().join('|').toStdString();

  // The states entered, in order: the 0x00 goes out again (10, 12) while the
  // chip has not answered it within 500 ms; each block sent enters 64 and its
  // answer 60 again, a skipped block stays in 60.
  QStringList enteredTexts;
  for (int state : entered) enteredTexts << QString::number(state);
  const QString enteredOrder = enteredTexts.join(' ');
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^2 (10 12 )+14 16 20 22 24 26 40 42 50 52 (60 64 )*60 70 999 0$"))
                  .match(enteredOrder)
                  .hasMatch())
      << enteredOrder.left(200).toStdString();
  const auto sentBlocks = static_cast<std::size_t>(std::count(entered.begin(), entered.end(), 64));

  // Panel 0 shows states as the step messages find them: only states that
  // were entered, in their order (an answer may end a state before its step
  // is shown), and the idle state at the end. Panel 1 names each step; every
  // block shows its offset in eight upper-case hexadecimal digits.
  qsizetype shown = 0;
  while (shown < states.size() && states[shown] == QStringLiteral("0")) ++shown;  // the ticks before WRITE START
  for (auto next = entered.begin(); shown < states.size(); ++shown) {
    next = std::find(next, entered.end(), states[shown].toInt());
    ASSERT_NE(next, entered.end()) << "panel 0 showed " << states[shown].toStdString() << " out of order";
  }
  EXPECT_EQ(states.last(), QStringLiteral("0"));
  const QStringList named = {"Now Adjusting BitRate ....", "Waiting erase...", "Prepare the boot program",
                             "Transmit the boot program", "Change the BitRate", "Prepare the Firmware",
                             "Changed the BitRate to 115kbps"};
  const auto& firm = FormSHBoot->FirmStream->Bytes();
  auto image0 = [&firm](int k) { return firm.begin() + k * 128; };
  ASSERT_GT(steps.size(), named.size() + 2);
  EXPECT_EQ(steps.mid(0, named.size()), named);
  const QStringList blocks = steps.mid(named.size(), steps.size() - named.size() - 1);
  ASSERT_EQ(blocks.size(), 2048);
  const QRegularExpression blockText(QStringLiteral("^(Write|Skip) adrs [0-9A-F]{8}$"));
  for (int k = 0; k < blocks.size(); ++k) {
    ASSERT_TRUE(blockText.match(blocks[k]).hasMatch()) << blocks[k].toStdString();
    ASSERT_TRUE(blocks[k].endsWith(QStringLiteral("%1").arg(k * 128, 8, 16, QLatin1Char('0')).toUpper()));
    const bool sent = std::any_of(image0(k), image0(k) + 128, [](std::uint8_t b) { return b != 0xFF; });
    ASSERT_EQ(blocks[k].startsWith(QStringLiteral("Write")), sent) << blocks[k].toStdString();
  }
  EXPECT_EQ(blocks.last().mid(blocks.last().size() - 8), QStringLiteral("0003FF80"));
  EXPECT_TRUE(steps.last().startsWith(QStringLiteral("Writing complete. ")));

  // The chip got the boot program and holds exactly the image: blocks of
  // 0xFF were skipped and stay erased.
  const auto& boot = FormSHBoot->BootStream->Bytes();
  EXPECT_EQ(sim_->BootProgram(), std::vector<std::uint8_t>(boot.begin() + 2, boot.end()));
  const auto& image = FormSHBoot->FirmStream->Bytes();
  EXPECT_TRUE(sim_->Flash() == std::vector<std::uint8_t>(image.begin(), image.begin() + 0x40000));
  std::size_t dataBlocks = 0;
  for (std::size_t at = 0; at < 0x40000; at += 128)
    dataBlocks += std::any_of(image.begin() + at, image.begin() + at + 128, [](std::uint8_t b) { return b != 0xFF; });
  EXPECT_EQ(sim_->BlockOffsets().size(), dataBlocks);
  EXPECT_EQ(sentBlocks, dataBlocks);
  EXPECT_LT(dataBlocks, 2048u) << "the placeholder image has erased stretches";
  EXPECT_EQ(sim_->GarbledBytes(), 0);

  QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  ASSERT_EQ(log.size(), 9) << log.join('|').toStdString();
  EXPECT_EQ(log.mid(0, 7), (QStringList{"[WRITE](FormSHBoot) Clicked", "COMM port open  Timing Type2", "AdjustBitRate OK",
                                        "Erace OK", "Prepare the boot program", "Change the BitRate",
                                        "Changed the BitRate to 115kbps"}));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Writing complete\\. \\d\\d:\\d\\d:\\d\\d - \\d\\d:\\d\\d:\\d\\d$"))
                  .match(log[7])
                  .hasMatch())
      << log[7].toStdString();
  EXPECT_EQ(log[8], QStringLiteral("COMM port close"));
}

TEST_F(BootWriteTest, DecoderAndPanelBoardsWriteAtTheirBootRate) {
  for (int board : {1, 2}) {
    SCOPED_TRACE(board);
    sim_->SetBootRate(9600);
    sim_->PowerCycle();
    ChooseBoard(board);
    ASSERT_TRUE(WriteAndWait());
    EXPECT_EQ(FontColor(Button(board)), boardcolor::Blue());
    const auto& image = FormSHBoot->FirmStream->Bytes();
    EXPECT_TRUE(sim_->Flash() == std::vector<std::uint8_t>(image.begin(), image.begin() + 0x40000));
    EXPECT_EQ(sim_->BootProgram().size(), board == 2 ? 2828u : 2804u);
    EXPECT_EQ(LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked")).value(1), QStringLiteral("COMM port open  Timing Type1"));
  }
}

struct FaultCase {
  const char* name;
  Faults faults;
  int bootRate;         // the chip's boot rate (0: either)
  const char* message;  // the box
  QStringList logTail;  // the last lines of the log
  bool abortEnabled;    // Abort after the write (only Write ERROR leaves it on)
  // Status panel 1 shows the message when the box opens (it was written
  // before the box), and after the write (it was written at all).
  bool panelAtBox;
  bool panelAtEnd;
};

Faults With(void (*set)(Faults&)) {
  Faults f;
  set(f);
  return f;
}

// Each fault ends in its error step. The box stays open a while (as an
// operator reads it), so the closing step runs from the timer meanwhile.
TEST_F(BootWriteTest, EachFaultEndsInItsErrorStepAndARedButton) {
  const QString close = QStringLiteral("COMM port close"), abort = QStringLiteral("[Abort](FormSHBoot) clicked");
  const std::vector<FaultCase> cases = {
      {"no answer to 0x00", With([](Faults& f) { f.noAdjustAnswer = true; }), 0, "Adjust BitRate ERROR!!",
       {"Adjust BitRate ERROR!!", close, abort}, false, false, true},
      {"chip at another boot rate", Faults{}, 9600, "Adjust BitRate ERROR!!", {"Adjust BitRate ERROR!!", close, abort},
       false, false, true},
      {"erase answered 0xFF", With([](Faults& f) { f.eraseFails = true; }), 0, "Erase ERROR !!!",
       {"AdjustBitRate OK", "Erase ERROR !!!", close, abort}, false, false, true},
      {"erase never answered", With([](Faults& f) { f.eraseSilent = true; }), 0, "Erase TIME OUT !!!",
       {"AdjustBitRate OK", "Erase TIME OUT !!!", close, abort}, false, false, true},
      {"wrong echo", With([](Faults& f) { f.wrongEchoAt = 700; }), 0, "Transmit the boot program TIME OUT !!!",
       {"Prepare the boot program", "Transmit the boot program TIME OUT !!!", close, abort}, false, true, true},
      {"missing echo", With([](Faults& f) { f.echoStopsAt = 1500; }), 0, "Transmit the boot program TIME OUT !!!",
       {"Prepare the boot program", "Transmit the boot program TIME OUT !!!", close, abort}, false, true, true},
      {"no 0xAA after the boot program", With([](Faults& f) { f.noBootAck = true; }), 0,
       "Incomplete transmitting the boot program !!!",
       {"Prepare the boot program", "Incomplete transmitting the boot program !!!", close, abort}, false, true, true},
      {"no 0xCD", With([](Faults& f) { f.noStartAnswer = true; }), 0, "Incomplete preparing the Firmware !!!",
       {"Changed the BitRate to 115kbps", close, abort}, false, true, true},
      {"block answered 0xFF", With([](Faults& f) { f.rejectBlock = 3; }), 0, "Write ERROR !!!",
       {"Changed the BitRate to 115kbps", "Write ERROR !!!", close}, true, false, false},
      {"silence after block 3", With([](Faults& f) { f.silentFromBlock = 3; }), 0, "Write TIME OUT !!!",
       {"Changed the BitRate to 115kbps", close, abort}, false, false, false},
  };
  ChooseBoard(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->SetFaults(c.faults);
    sim_->SetBootRate(c.bootRate);
    sim_->PowerCycle();
    SetFontColor(FormMain->MainBoardBitBtn, boardcolor::WindowText());
    platform::rig::ClearMessageBoxes();
    platform::rig::SetMessageBoxAutoAnswer(platform::IDOK, 1500);
    int beeps = platform::rig::BeepCount();
    int lineCountBefore = static_cast<int>(GeneralLog.size());
    const QString message = QString::fromLatin1(c.message);
    // What the error step had done when its box opened: the beep, the log
    // line (where it logs) and the status text come before the box or after it.
    struct AtBox {
      bool opened = false, panel = false, logged = false;
      int beeps = 0;
    } atBox;
    platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
      atBox.opened = true;
      atBox.panel = FormSHBoot->StatusPanelText(1) == message;
      atBox.logged = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked")).contains(message);
      atBox.beeps = platform::rig::BeepCount() - beeps;
    });

    ASSERT_TRUE(WriteAndWait());
    platform::rig::OnMessageBoxOpened(nullptr);
    EXPECT_EQ(BoxTexts(), QStringList{message});
    ASSERT_TRUE(atBox.opened);
    EXPECT_EQ(atBox.panel, c.panelAtBox);
    EXPECT_EQ(atBox.logged, c.logTail.contains(message));
    EXPECT_EQ(atBox.beeps, 1);
    EXPECT_EQ(FormSHBoot->StatusPanelText(1) == message, c.panelAtEnd);
    EXPECT_EQ(platform::rig::BeepCount(), beeps + 1);
    EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
    ExpectPortGivenBack();
    EXPECT_EQ(FormSHBoot->AbortButton->isEnabled(), c.abortEnabled);
    QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
    EXPECT_GE(GeneralLog.size(), lineCountBefore + log.size());
    ASSERT_GE(log.size(), c.logTail.size());
    EXPECT_EQ(log.mid(log.size() - c.logTail.size()), c.logTail) << log.join('|').toStdString();
  }
}

TEST_F(BootWriteTest, AdjustmentResendsZeroUntilTheLimitThenGivesUpOnce) {
  sim_->SetFaults(With([](Faults& f) { f.noAdjustAnswer = true; }));
  ChooseBoard(0);
  ASSERT_TRUE(WriteAndWait());
  // One 0x00 a little over every 500 ms for 10 s, and no more after the limit.
  EXPECT_GE(sim_->AdjustBytesHeard(), 8);
  EXPECT_LE(sim_->AdjustBytesHeard(), 21);
  int heard = sim_->AdjustBytesHeard();
  platform::rig::WaitUntil([] { return false; }, 100);
  EXPECT_EQ(sim_->AdjustBytesHeard(), heard);
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Adjust BitRate ERROR!!")});
}

// The operator closes the box before any timer tick: the closing step still
// runs, so the port is not left held and the button not yellow.
TEST_F(BootWriteTest, ErrorBoxClosedAtOnceStillRunsTheClosingStep) {
  sim_->SetFaults(With([](Faults& f) { f.eraseFails = true; }));
  ChooseBoard(0);
  FormSHBoot->Timer1->SetInterval(100000);  // no tick will come while the box is open
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK, 0);
  FormSHBoot->WriteButtonClick();
  ASSERT_TRUE(platform::rig::WaitUntil(
      [] { return FormSHBoot->BootState == 0 && FormSHBoot->WriteButton->isEnabled() && platform::rig::OpenMessageBoxCount() == 0; },
      30000));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
  ExpectPortGivenBack();
  QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  EXPECT_EQ(log.mid(log.size() - 3), (QStringList{"Erase ERROR !!!", "COMM port close", "[Abort](FormSHBoot) clicked"}));
}

TEST_F(BootWriteTest, OperatorAbortMidWriteStopsAndAWriteAfterItSucceeds) {
  ChooseBoard(0);
  FormSHBoot->WriteButtonClick();
  ASSERT_TRUE(platform::rig::WaitUntil([this] { return sim_->BlockOffsets().size() >= 20; }, 30000));
  FormSHBoot->AbortButtonClick();
  EXPECT_EQ(FormSHBoot->BootState, 0);
  QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  EXPECT_EQ(log.last(), QStringLiteral("[Abort](FormSHBoot) clicked"));
  EXPECT_FALSE(log.contains(QStringLiteral("COMM port close")));
  EXPECT_FALSE(FormSHBoot->AbortButton->isEnabled());
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red()) << "an ended write never stays yellow";
  ExpectPortGivenBack();
  // Late answers reach nothing: the writer stays idle.
  platform::rig::WaitUntil([] { return false; }, 200);
  EXPECT_EQ(FormSHBoot->BootState, 0);

  sim_->PowerCycle();
  ASSERT_TRUE(WriteAndWait());
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
}

TEST_F(BootWriteTest, PortThatCannotOpenWaitsInStateTwoUntilAbort) {
  ChooseBoard(0);
  FormMain->CommX1->SetPortNo(pty_->PortNumber() + 500);  // no such port
  FormSHBoot->WriteButtonClick();
  ASSERT_TRUE(platform::rig::WaitUntil([] { return !platform::rig::MessageBoxes().empty(); }, 20000));
  platform::rig::WaitUntil([] { return platform::rig::OpenMessageBoxCount() == 0; }, 5000);
  EXPECT_EQ(FormSHBoot->BootState, 2);
  EXPECT_FALSE(FormSHBoot->Timer1->Enabled());
  EXPECT_FALSE(FormSHBoot->WriteButton->isEnabled());
  EXPECT_EQ(LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked")).last(), QStringLiteral("COMM port open  Timing Type2"));
  FormSHBoot->AbortButtonClick();
  EXPECT_EQ(FormSHBoot->BootState, 0);

  FormMain->CommX1->SetPortNo(pty_->PortNumber());
  ASSERT_TRUE(WriteAndWait());
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
}

// A board half written no longer boots: while the write runs the board choice
// is refused, and so is a close of the main window or of the writer's own
// window; the box that tells it holds the write up no more than an operator
// reading it does. Once the write has ended, the program closes.
TEST_F(BootWriteTest, BoardChoiceAndClosesAreRefusedWhileAWriteRuns) {
  ChooseBoard(0);
  FormMain->show();
  ASSERT_TRUE(FormSHBoot->isVisible());
  FormSHBoot->WriteButtonClick();
  ASSERT_TRUE(platform::rig::WaitUntil([this] { return !sim_->BlockOffsets().empty(); }, 30000));
  std::vector<std::uint8_t> image = FormSHBoot->FirmStream->Bytes();
  FormMain->PanelBitBtnClick();
  EXPECT_EQ(Tag(FormSHBoot), 0);
  EXPECT_TRUE(FormSHBoot->FirmStream->Bytes() == image);

  // Each refusal's box stays open until the chip has taken ten more blocks.
  platform::rig::ClearMessageBoxes();
  platform::rig::SetMessageBoxAutoAnswer(0);
  struct BoxSpan {
    std::size_t blocksAtOpen, blocksAtClose;
    int state;
  };
  std::vector<BoxSpan> spans;
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
    const std::size_t atOpen = sim_->BlockOffsets().size();
    platform::rig::WaitUntil([&] { return sim_->BlockOffsets().size() >= atOpen + 10; }, 30000);
    spans.push_back({atOpen, sim_->BlockOffsets().size(), FormSHBoot->BootState});
    platform::rig::CloseMessageBox();
  });
  EXPECT_FALSE(FormMain->close());
  EXPECT_FALSE(FormSHBoot->close());
  FormSHBoot->BitBtn1Click();
  platform::rig::OnMessageBoxOpened(nullptr);
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
  EXPECT_TRUE(FormMain->isVisible());
  EXPECT_TRUE(FormSHBoot->isVisible());
  EXPECT_EQ(BoxTexts(), QStringList(3, QStringLiteral("It cannot be closed because it is currently running.")));
  ASSERT_EQ(spans.size(), 3u);
  for (const BoxSpan& span : spans) {
    EXPECT_GE(span.blocksAtClose, span.blocksAtOpen + 10) << "the write stood still under the box";
    EXPECT_TRUE(span.state == 60 || span.state == 64) << span.state;
  }
  const QString mainRefused = QStringLiteral("FormMain cannot be closed because it is currently running.");
  const QString writerRefused = QStringLiteral("FormSHBoot cannot be closed because it is currently running.");
  QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  EXPECT_EQ(log.count(mainRefused), 1);
  EXPECT_EQ(log.count(writerRefused), 2);
  EXPECT_TRUE(SavedGeneralLog().contains(writerRefused)) << "each refusal saves the logs";

  // The write goes on to its end as if nobody had asked.
  ASSERT_TRUE(platform::rig::WaitUntil([] { return FormSHBoot->BootState == 0; }, 60000));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  EXPECT_TRUE(sim_->Flash() == std::vector<std::uint8_t>(image.begin(), image.begin() + 0x40000));
  log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  ASSERT_GE(log.size(), 2);
  EXPECT_TRUE(log[log.size() - 2].startsWith(QStringLiteral("Writing complete. "))) << log.join('|').toStdString();
  EXPECT_EQ(log.last(), QStringLiteral("COMM port close"));

  EXPECT_TRUE(FormSHBoot->close());
  EXPECT_FALSE(FormSHBoot->isVisible());
  ExpectTheProgramCloses();
}

// An error step's box may outlast the closing step that its loop runs: the
// close still waits for the step's last action, and a failed write, once
// ended, lets the program close like a completed one.
TEST_F(BootWriteTest, CloseWaitsForTheErrorStepsLastAction) {
  sim_->SetFaults(With([](Faults& f) { f.eraseFails = true; }));
  ChooseBoard(0);
  FormMain->show();
  platform::rig::SetMessageBoxAutoAnswer(0);
  bool closingStepRan = false, closed = true;
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox& box) {
    if (box.text != QStringLiteral("Erase ERROR !!!")) return;
    closingStepRan = platform::rig::WaitUntil([] { return FormSHBoot->BootState == 0; }, 30000);
    platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
    closed = FormMain->close();
    platform::rig::CloseMessageBox();
  });
  ASSERT_TRUE(WriteAndWait());
  platform::rig::OnMessageBoxOpened(nullptr);
  EXPECT_TRUE(closingStepRan);
  EXPECT_FALSE(closed);
  EXPECT_EQ(BoxTexts(), (QStringList{"Erase ERROR !!!", "It cannot be closed because it is currently running."}));
  QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  EXPECT_EQ(log.mid(log.size() - 4), (QStringList{"Erase ERROR !!!", "COMM port close",
                                                  "FormMain cannot be closed because it is currently running.",
                                                  "[Abort](FormSHBoot) clicked"}));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());

  ExpectTheProgramCloses();
}

TEST_F(BootWriteTest, RefusesEmptyImagesWithoutEnteringAState) {
  // No board prepared yet: both images are empty.
  FormSHBoot->WriteButtonClick();
  EXPECT_EQ(FormSHBoot->BootState, 0);
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Not Found Boot File")});
  EXPECT_EQ(LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked")),
            (QStringList{"[WRITE](FormSHBoot) Clicked", " boot data none!"}));
  EXPECT_TRUE(FormSHBoot->WriteButton->isEnabled());
  EXPECT_FALSE(FormSHBoot->AbortButton->isEnabled());
}

}  // namespace
