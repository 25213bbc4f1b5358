// The main window's serial-number rule, its board buttons, the colour
// buttons and the close refusal.
#include "Application.h"
#include "BoardColors.h"
#include "Controls.h"
#include "Startup.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitVariVur.h"
#include "UpdaterRig.h"

#include <QCloseEvent>
#include <QTimer>

namespace {

class MainWindow : public UpdaterRig {
 protected:
  // Boxes recorded during start-up are cleared, so BoxTexts sees only each test's own boxes.
  void SetUp() override {
    UpdaterRig::SetUp();
    PrepareUnpackedFiles();
    StartUpdater();
    platform::rig::ClearMessageBoxes();
  }

  void EnterSerialNumber(const QString& text) {
    FormMain->SerialNumberEdit->setText(text);
    // Runs the change directly, as leaving the edit does.
    FormMain->SerialNumberEditExit();
  }

  // The four board buttons, in the same order as VersionLabels.
  std::vector<QWidget*> BoardButtons() const {
    return {FormMain->MainBoardBitBtn, FormMain->DecoderBitBtn, FormMain->PanelBitBtn, FormMain->VariVurBitBtn};
  }

  std::vector<QLabel*> VersionLabels() const {
    return {FormMain->MainVerLabel, FormMain->DecorderVerLabel, FormMain->PanelVerLabel, FormMain->VariVurVerLabel};
  }
};

TEST_F(MainWindow, SerialNumberRule) {
  struct Case {
    const char* text;
    int blockVersion;
    bool variVur;
  };
  // Eight characters starting with "0968" enable VariVur with BlockVersion 0, and "0971" gives 1.
  // Any other prefix or length gives 0 and no VariVur; "0968ZZZZ" passes because only the prefix
  // and the length are checked.
  const Case cases[] = {
      {"09680001", 0, true},  {"0968ZZZZ", 0, true},  {"09710140", 1, true},  {"0968000", 0, false},
      {"096800011", 0, false}, {"09690001", 0, false}, {"0971000", 0, false},  {"09A10001", 0, false},
      {"abc", 0, false},       {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Start from the opposite state so that both directions are seen.
    FormMain->BlockVersion = 1 - c.blockVersion;
    FormMain->VariVurBitBtn->setEnabled(!c.variVur);
    EnterSerialNumber(QStringLiteral("other"));
    FormMain->BlockVersion = 1 - c.blockVersion;
    FormMain->VariVurBitBtn->setEnabled(!c.variVur);
    EnterSerialNumber(QString::fromLatin1(c.text));
    EXPECT_EQ(FormMain->BlockVersion, c.blockVersion);
    EXPECT_EQ(FormMain->VariVurBitBtn->isEnabled(), c.variVur);
    // The number is taken even when it fails the rule.
    EXPECT_EQ(CurrentSerialNumber, QString::fromLatin1(c.text));
  }
}

TEST_F(MainWindow, SerialNumberChangeResetsTheDisplayOnly) {
  EnterSerialNumber(QStringLiteral("09710001"));
  // Everything set here is state the change must leave alone or reset. After the change, the
  // colours and version labels are reset. Enabling, ShortRfu, MainVerStr and the caution label
  // keep their values.
  FormMain->MainBoardBitBtn->setEnabled(true);
  FormMain->ShortRfu = 40;
  FormMain->MainVerStr = QStringLiteral("403AQ");
  FormMain->VariVurCoutionLabel->setVisible(true);
  SetFontColor(FormMain->ConnectTestBitBtn, boardcolor::Green());
  for (QWidget* button : BoardButtons()) SetFontColor(button, boardcolor::Fuchsia());
  for (QLabel* label : VersionLabels()) label->setText(QStringLiteral("1 => 2"));

  EnterSerialNumber(QStringLiteral("09680002"));
  EXPECT_EQ(FontColor(FormMain->ConnectTestBitBtn), boardcolor::WindowText());
  for (QWidget* button : BoardButtons()) EXPECT_EQ(FontColor(button), boardcolor::WindowText());
  for (QLabel* label : VersionLabels()) EXPECT_TRUE(label->text().isEmpty());
  EXPECT_TRUE(FormMain->MainBoardBitBtn->isEnabled());
  EXPECT_EQ(FormMain->ShortRfu, 40);
  EXPECT_EQ(FormMain->MainVerStr, "403AQ");
  EXPECT_FALSE(FormMain->VariVurCoutionLabel->isHidden());
  // 0 comes from the rule for the new "0968" number; the old one gave 1.
  EXPECT_EQ(FormMain->BlockVersion, 0);
  EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt").last(), "SerialNumbrt Change to 09680002");
}

TEST_F(MainWindow, LeavingTheEditUnchangedDoesNothing) {
  EnterSerialNumber(QStringLiteral("09680001"));
  const QStringList before = GeneralLog;
  const QByteArray file = ReadFile(WorkPath("ZT9300Updater_Log.txt"));
  SetFontColor(FormMain->MainBoardBitBtn, boardcolor::Blue());
  // 41 is a value the rule never gives, so any run of the rule would show.
  FormMain->BlockVersion = 41;
  EnterSerialNumber(QStringLiteral("09680001"));
  // An unchanged number logs nothing, leaves the file's bytes as they were and keeps the colour
  // and BlockVersion.
  EXPECT_EQ(GeneralLog, before);
  EXPECT_EQ(ReadFile(WorkPath("ZT9300Updater_Log.txt")), file);
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  EXPECT_EQ(FormMain->BlockVersion, 41);
}

TEST_F(MainWindow, EditRunsTheRuleWhenItLosesTheFocus) {
  FormMain->SerialNumberEdit->setText(QStringLiteral("09710001"));
  // Another window taking the focus for a while does not leave the edit.
  QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  // A focus loss because another window became active does not count as leaving, so the rule does
  // not run.
  QCoreApplication::sendEvent(FormMain->SerialNumberEdit, &away);
  EXPECT_TRUE(CurrentSerialNumber.isEmpty());
  QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
  // A tab away is a real leave, so the rule runs and gives "0971"'s BlockVersion of 1.
  QCoreApplication::sendEvent(FormMain->SerialNumberEdit, &leave);
  EXPECT_EQ(CurrentSerialNumber, "09710001");
  EXPECT_EQ(FormMain->BlockVersion, 1);
}

TEST_F(MainWindow, BoardButtonsRefuseAnEmptySerialNumber) {
  struct Case {
    void (TFormMain::*click)();
    const char* entry;
  };
  // Each click, through a member-function pointer, logs its own entry and then the blank-number
  // entry.
  const Case cases[] = {{&TFormMain::MainBoardBitBtnClick, "[MainBoard](FormMain) clicked"},
                        {&TFormMain::DecoderBitBtnClick, "[Decorder](FormMain) clicked"},
                        {&TFormMain::PanelBitBtnClick, "[Panel](FormMain) clicked"},
                        {&TFormMain::VariVurBitBtnClick, "[VariVur](FormMain) clicked"}};
  // A number was in force, then the edit was emptied without leaving it.
  EnterSerialNumber(QStringLiteral("09680001"));
  // Clearing without the exit handler leaves "09680001" as the number in force, so the refusal
  // comes from the edit's empty text.
  FormMain->SerialNumberEdit->clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    platform::rig::ClearMessageBoxes();
    (FormMain->*c.click)();
    EXPECT_EQ(BoxTexts(), std::vector<QString>{"SerialNumber is BRANK!!"});
    const QStringList file = LogFileTexts("ZT9300Updater_Log.txt");
    EXPECT_EQ(file.mid(file.size() - 2), (QStringList{c.entry, "SerialNumber BRANK!!"}));
  }
  // A refused click shows no window.
  EXPECT_FALSE(FormSHBoot->isVisible());
  EXPECT_FALSE(FormVariVur->isVisible());
}

TEST_F(MainWindow, BoardButtonsShowTheirWindowWithAnySerialNumber) {
  // "abc" fails the serial-number rule; the buttons test only for an empty edit.
  EnterSerialNumber(QStringLiteral("abc"));
  FormMain->MainBoardBitBtnClick();
  EXPECT_TRUE(FormSHBoot->isVisible());
  FormMain->VariVurBitBtnClick();
  EXPECT_TRUE(FormVariVur->isVisible());
  const QStringList file = LogFileTexts("ZT9300Updater_Log.txt");
  EXPECT_TRUE(file.contains("[MainBoard](FormMain) clicked"));
  EXPECT_EQ(file.last(), "[VariVur](FormMain) clicked");
}

TEST_F(MainWindow, ClearButtonColorResetsTheFourBoardButtonsOnly) {
  for (QWidget* button : BoardButtons()) SetFontColor(button, boardcolor::Red());
  SetFontColor(FormMain->ConnectTestBitBtn, boardcolor::Yellow());
  const QStringList before = GeneralLog;
  // Through the button itself: its click runs the handler.
  FormMain->ColorClearButton->setEnabled(true);
  // click() does nothing on a disabled button, hence the setEnabled first. Only the four board
  // buttons lose their colour; ConnectTest keeps yellow, and nothing is logged.
  FormMain->ColorClearButton->click();
  for (QWidget* button : BoardButtons()) EXPECT_EQ(FontColor(button), boardcolor::WindowText());
  EXPECT_EQ(FontColor(FormMain->ConnectTestBitBtn), boardcolor::Yellow());
  EXPECT_EQ(GeneralLog, before);
}

TEST_F(MainWindow, ClickOnStep3EnablesTheSerialBoards) {
  for (QWidget* button : BoardButtons()) SetFontColor(button, boardcolor::Red());
  const QStringList before = GeneralLog;
  // A press and release at the same point inside the label, as a click would send them.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(FormMain->Step03Label, &press);
  QCoreApplication::sendEvent(FormMain->Step03Label, &release);
  EXPECT_EQ(FontColor(FormMain->ConnectTestBitBtn), boardcolor::Green());
  for (QWidget* button : {FormMain->MainBoardBitBtn, FormMain->DecoderBitBtn, FormMain->PanelBitBtn,
                          static_cast<QPushButton*>(FormMain->ColorClearButton)}) {
    EXPECT_TRUE(button->isEnabled());
  }
  // Only the three serial boards and the clear button are enabled; VariVur stays off. The colours
  // are reset and nothing is logged.
  EXPECT_FALSE(FormMain->VariVurBitBtn->isEnabled());
  for (QWidget* button : BoardButtons()) EXPECT_EQ(FontColor(button), boardcolor::WindowText());
  EXPECT_EQ(GeneralLog, before);
}

TEST_F(MainWindow, InitialControlStates) {
  // Sizes, places and pixel sizes are compared exactly.
  EXPECT_EQ(FormMain->size(), QSize(503, 418));
  EXPECT_TRUE(FormMain->Memo1->isHidden());
  EXPECT_TRUE(FormMain->TerminalButton->isHidden());
  EXPECT_TRUE(FormMain->VariVurVerLabel->isHidden());
  EXPECT_TRUE(FormMain->VariVurCoutionLabel->isHidden());
  EXPECT_FALSE(FormMain->AbortButton->isEnabled());
  EXPECT_FALSE(FormMain->ColorClearButton->isEnabled());
  EXPECT_TRUE(FormMain->ConnectTestBitBtn->isEnabled());
  EXPECT_EQ(Tag(FormMain->ConnectTestBitBtn), 0);
  EXPECT_EQ(FormMain->ConnectTestTimer->Interval(), 3000u);
  EXPECT_FALSE(FormMain->ConnectTestTimer->Enabled());
  EXPECT_FALSE(FormMain->ComPortComboBox->isEditable());
  EXPECT_EQ(FormMain->MainBoardBitBtn->geometry(), QRect(16, 280, 121, 73));
  EXPECT_EQ(FormMain->ComPortComboBox->geometry(), QRect(218, 134, 260, 24));
  EXPECT_EQ(FormMain->MainBoardBitBtn->font().pixelSize(), 21);
  EXPECT_EQ(FormMain->MainVerLabel->font().pixelSize(), 15);
  EXPECT_EQ(FormMain->Step01Label->font().pixelSize(), 13);
  // Tab order of the controls that take the focus.
  const std::vector<QWidget*> order{FormMain->ComPortComboBox,  FormMain->Memo1,          FormMain->ComSearchButton,
                                    FormMain->TerminalButton,   FormMain->ColorClearButton, FormMain->MainBoardBitBtn,
                                    FormMain->DecoderBitBtn,    FormMain->PanelBitBtn,     FormMain->VariVurBitBtn,
                                    FormMain->ConnectTestBitBtn, FormMain->AbortButton,    FormMain->SerialNumberEdit};
  std::vector<QWidget*> chain;
  QWidget* w = FormMain->ComPortComboBox;
  do {
    // Widgets outside the list are skipped, so only the relative order of the listed ones is
    // checked. Hidden ones such as Memo1 are still in the chain.
    if (std::find(order.begin(), order.end(), w) != order.end()) chain.push_back(w);
    w = w->nextInFocusChain();
  } while (w != FormMain->ComPortComboBox && chain.size() < order.size());
  EXPECT_EQ(chain, order);
}

TEST_F(MainWindow, CloseIsRefusedWhileTheDecoderBoardUpdateRuns) {
  FormMain->show();
  FormVariVur->NowCommandExecute = true;
  // While the update runs, the close is refused with a box and a log entry.
  EXPECT_FALSE(FormMain->close());
  EXPECT_TRUE(FormMain->isVisible());
  EXPECT_EQ(BoxTexts(), std::vector<QString>{"It cannot be closed because it is currently running."});
  EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt").last(), "FormMain cannot be closed because it is currently running.");

  FormVariVur->NowCommandExecute = false;
  platform::rig::ClearMessageBoxes();
  const int lines = GeneralLog.size();
  EXPECT_TRUE(FormMain->close());
  EXPECT_TRUE(BoxTexts().empty());
  // An accepted close shows no box and logs nothing itself; the close entry reaches the file only
  // once StopUpdater ends the program.
  EXPECT_EQ(GeneralLog.size(), lines);
  StopUpdater();
  EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt").last(), "===== ZT9300Updater.exe Close =====");
}

// A box that waits for its answer: true when it ran its own loop until the
// answer came (a loop told to end before it starts returns at once).
bool BoxWaitsForItsAnswer() {
  bool waited = false;
  // Auto-answer 0 leaves the box waiting. The opened callback is what answers it, with IDYES.
  platform::rig::SetMessageBoxAutoAnswer(0);
  platform::rig::OnMessageBoxOpened([&waited](const platform::rig::RecordedBox&) {
    waited = true;
    platform::rig::CloseMessageBox(platform::IDYES);
  });
  const int answer = platform::MessageBox(nullptr, QStringLiteral("later"), QStringLiteral("box"), platform::MB_YESNO);
  // The callback and IDOK auto-answers are put back, so later boxes in the test are answered at
  // once again.
  platform::rig::OnMessageBoxOpened(nullptr);
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
  return waited && answer == platform::IDYES;
}

// The close ends the program's message loop where it runs, and only there: a
// close without it (at start-up, or in a rig) records the request, and the
// boxes and dialogs opened after it still wait for their answers.
TEST_F(MainWindow, ACloseEndsTheMessageLoopOnlyWhereItRuns) {
  FormMain->show();
  // No loop is running here: the close only records the quit request.
  EXPECT_TRUE(FormMain->close());
  EXPECT_TRUE(updater::QuitRequested());
  EXPECT_TRUE(BoxWaitsForItsAnswer()) << "a close with no message loop running ended the later ones";

  // Cleared so the second half sees a request of its own.
  updater::ClearQuitRequest();
  FormMain->show();
  // Posted with a zero delay, so the close runs inside the loop that Exec starts.
  QTimer::singleShot(0, FormMain, [] { FormMain->close(); });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // If the close does not end the loop, the watchdog ends it with -1 after 60 s, so the
  // expectation fails instead of the test hanging.
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
  watchdog.start(60000);
  EXPECT_EQ(platform::Application::Exec(), 0) << "the close did not end the running loop";
  watchdog.stop();
  // Once the loop has ended, boxes opened after it wait for their answers again.
  EXPECT_FALSE(platform::Application::MessageLoopRunning());
  EXPECT_TRUE(updater::QuitRequested());
  EXPECT_TRUE(BoxWaitsForItsAnswer());
}

}  // namespace
