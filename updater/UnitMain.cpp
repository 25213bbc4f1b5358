#include "UnitMain.h"

#include "Application.h"
#include "BoardColors.h"
#include "Controls.h"
#include "MessageBox.h"
#include "Startup.h"
#include "Timer.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UnitVariVur.h"
#include "WindowFonts.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>

TFormMain* FormMain = nullptr;

namespace {

// An error that leaves an event handler is shown by the default error display
// and ends that handler only; it never unwinds through the toolkit's code.
void Guarded(const std::function<void()>& handler) { platform::RunGuarded(handler); }

}  // namespace

TFormMain::TFormMain(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  setFixedSize(503, 418);
  setFont(updater::TahomaFont(13));
  for (QWidget* big : {static_cast<QWidget*>(MainBoardBitBtn), static_cast<QWidget*>(DecoderBitBtn),
                       static_cast<QWidget*>(PanelBitBtn), static_cast<QWidget*>(VariVurBitBtn),
                       static_cast<QWidget*>(ConnectTestBitBtn), static_cast<QWidget*>(SerialNumberEdit)}) {
    big->setFont(updater::TahomaFont(21));
  }
  for (QWidget* label : {MainVerLabel, DecorderVerLabel, PanelVerLabel, VariVurVerLabel}) {
    label->setFont(updater::TahomaFont(15));
  }
  // Labels without word wrap size themselves to their text.
  for (QLabel* label : {Step02Label, Label1}) label->adjustSize();
  SetTag(ConnectTestBitBtn, 0);

  CreatePort();

  ConnectTestTimer = new platform::Timer(this, 3000);
  ConnectTestTimer->OnTimer = [this] { Guarded([this] { ConnectTestTimerTimer(); }); };

  const std::pair<QAbstractButton*, void (TFormMain::*)()> clicks[] = {
      {ComSearchButton, &TFormMain::ComSearchButtonClick},   {ConnectTestBitBtn, &TFormMain::ConnectTestBitBtnClick},
      {AbortButton, &TFormMain::AbortButtonClick},           {MainBoardBitBtn, &TFormMain::MainBoardBitBtnClick},
      {DecoderBitBtn, &TFormMain::DecoderBitBtnClick},       {PanelBitBtn, &TFormMain::PanelBitBtnClick},
      {VariVurBitBtn, &TFormMain::VariVurBitBtnClick},       {ColorClearButton, &TFormMain::ColorClearButtonClick},
      {TerminalButton, &TFormMain::TerminalButtonClick}};
  for (const auto& [button, handler] : clicks) {
    connect(button, &QAbstractButton::clicked, this, [this, handler = handler] { Guarded([&] { (this->*handler)(); }); });
  }
  // The operator picked an entry (a choice made from code raises nothing).
  connect(ComPortComboBox, &QComboBox::activated, this, [this] { Guarded([this] { ComPortComboBoxChange(); }); });
  // Events Qt has no signal for: the edit losing the focus, a click on the
  // "Step 3" text, a key typed on "VersionCheck".
  SerialNumberEdit->installEventFilter(this);
  Step03Label->installEventFilter(this);
  ConnectTestBitBtn->installEventFilter(this);

  platform::RunGuarded([this] { FormCreate(); });
}

TFormMain::~TFormMain() {
  platform::RunGuarded([this] { FormDestroy(); });
  DestroyPort();
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == SerialNumberEdit && event->type() == QEvent::FocusOut) {
    // The edit is left when the focus moves to another control of this
    // window, not when another window or a popup takes it for a while.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      Guarded([this] { SerialNumberEditExit(); });
    }
  } else if (watched == Step03Label && event->type() == QEvent::MouseButtonRelease) {
    Guarded([this] { Step03LabelClick(); });
  } else if (watched == ConnectTestBitBtn && event->type() == QEvent::KeyPress) {
    const QString text = static_cast<QKeyEvent*>(event)->text();
    // The key is not consumed: the button still sees it.
    if (text.size() == 1) Guarded([this, key = text.at(0)] { ConnectTestBitBtnKeyPress(key); });
  }
  return QWidget::eventFilter(watched, event);
}

void TFormMain::FormCreate() {
  CreateLogs();
  LogFileOpen(1);
  LogFileAdd(QString());
  LogFileAdd(QStringLiteral("===== ") + windowTitle() + QStringLiteral(" ====="));
  MakeExeAndZ93();
  // The marker file counts only in the working directory.
  if (QFileInfo::exists(QStringLiteral("ZT9300Updater_old.txt"))) {
    RestrictedType = 0;
    setWindowTitle(windowTitle() + QStringLiteral(" ."));
  } else {
    RestrictedType = 1;
  }
  ComSearchButtonClick();
  BlockVersion = 0;
  const bool enabled = RestrictedType == 0;
  MainBoardBitBtn->setEnabled(enabled);
  DecoderBitBtn->setEnabled(enabled);
  PanelBitBtn->setEnabled(enabled);
  MainNewVerStr = QStringLiteral("403A");
  DecorderNewVerStr = QStringLiteral("3N5A");
  PanelNewVerStr = QStringLiteral("603A");
  VariVurNewVerStr = QStringLiteral("507A");
}

void TFormMain::closeEvent(QCloseEvent* event) {
  bool CanClose = true;
  FormCloseQuery(CanClose);
  if (!CanClose) {
    event->ignore();
    return;
  }
  event->accept();
  // Closing the main window ends the run, whatever other window is shown; a
  // handler still under way (a file send between two lines) sees the request.
  // The message loop ends only where it runs: a close before it (at start-up)
  // is taken by the loop when it starts, from the request.
  updater::RequestQuit();
  platform::EndMessageLoop(0);
}

// Ending the run under a board write leaves a board that no longer boots, half
// written; under the decoder-board run, a writer that nobody follows.
void TFormMain::FormCloseQuery(bool& CanClose) {
  CanClose = !updater::BoardWriteRunning();
  if (!CanClose) RefuseClose(QStringLiteral("FormMain"));
}

// The box runs a nested message loop: the write or the run goes on meanwhile.
void TFormMain::RefuseClose(const QString& windowName) {
  LogFileAdd(windowName + QStringLiteral(" cannot be closed because it is currently running."));
  LogFileSave(3);
  platform::ShowMessage(QStringLiteral("It cannot be closed because it is currently running."));
}

void TFormMain::FormDestroy() {
  LogFileAdd(QStringLiteral("===== ZT9300Updater.exe Close ====="));
  LogFileSave(3);
  GeneralLog.clear();
  ReceiverLog.clear();
}

void TFormMain::TerminalButtonClick() {
  if (FormTerminal == nullptr) return;
  FormTerminal->show();
  FormTerminal->raise();
  FormTerminal->setWindowTitle(ComPortComboBox->currentText());
}

void TFormMain::ColorClearButtonClick() {
  for (QWidget* button : {MainBoardBitBtn, DecoderBitBtn, PanelBitBtn, VariVurBitBtn}) {
    SetFontColor(button, boardcolor::WindowText());
  }
}

void TFormMain::Step03LabelClick() {
  SetFontColor(ConnectTestBitBtn, boardcolor::Green());
  MainBoardBitBtn->setEnabled(true);
  DecoderBitBtn->setEnabled(true);
  PanelBitBtn->setEnabled(true);
  ColorClearButton->setEnabled(true);
  ColorClearButtonClick();
}

void TFormMain::SerialNumberEditExit() {
  const QString text = SerialNumberEdit->text();
  if (text == CurrentSerialNumber) return;
  LogFileSave(2);
  CurrentSerialNumber = text;
  LogFileOpen(2);
  LogFileAdd(QStringLiteral("SerialNumbrt Change to ") + text);
  const bool known = text.size() == 8 && (text.startsWith(QStringLiteral("0968")) || text.startsWith(QStringLiteral("0971")));
  BlockVersion = known && text.startsWith(QStringLiteral("0971")) ? 1 : 0;
  VariVurBitBtn->setEnabled(known);
  SetFontColor(ConnectTestBitBtn, boardcolor::WindowText());
  const std::pair<QPushButton*, QLabel*> boards[] = {{MainBoardBitBtn, MainVerLabel},
                                                     {DecoderBitBtn, DecorderVerLabel},
                                                     {PanelBitBtn, PanelVerLabel},
                                                     {VariVurBitBtn, VariVurVerLabel}};
  for (const auto& [button, label] : boards) {
    SetFontColor(button, boardcolor::WindowText());
    label->clear();
  }
  LogFileSave(3);
}

// boardNo: 0 main, 1 decoder, 2 panel board; -1 the decoder-board update.
void TFormMain::BoardButtonClick(const QString& firstEntry, int boardNo) {
  LogFileAdd(firstEntry);
  if (SerialNumberEdit->text().isEmpty()) {
    LogFileAdd(QStringLiteral("SerialNumber BRANK!!"));
    LogFileSave(3);
    platform::ShowMessage(QStringLiteral("SerialNumber is BRANK!!"));
    return;
  }
  QWidget* window = boardNo < 0 ? static_cast<QWidget*>(FormVariVur) : static_cast<QWidget*>(FormSHBoot);
  if (window != nullptr) {
    window->show();
    window->raise();
    window->activateWindow();
    if (boardNo >= 0) FormSHBoot->BoardInitialize(boardNo);
  }
  LogFileSave(3);
}

void TFormMain::MainBoardBitBtnClick() { BoardButtonClick(QStringLiteral("[MainBoard](FormMain) clicked"), 0); }

void TFormMain::DecoderBitBtnClick() { BoardButtonClick(QStringLiteral("[Decorder](FormMain) clicked"), 1); }

void TFormMain::PanelBitBtnClick() { BoardButtonClick(QStringLiteral("[Panel](FormMain) clicked"), 2); }

void TFormMain::VariVurBitBtnClick() { BoardButtonClick(QStringLiteral("[VariVur](FormMain) clicked"), -1); }
