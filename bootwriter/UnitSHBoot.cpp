/*
 * Drives the boot-mode write of one of three boards over the main window's port as a state
 * machine. Each posted WM_BOOTSTEP runs WMBootStep for the current BootState, and BootCommReceive
 * judges each received byte against that state and moves it on. BoardInitialize builds the boot
 * program stream, its echo copy and the 256 KiB firmware image from resources. WriteButtonClick
 * checks them and enters state 2; the steps then open the port, adjust the rate, erase, send and
 * echo the boot program, switch to 115200 and send the image in blocks. ErrorStep, ClosingStep and
 * Abort hand back the port, terminal buttons and board button.
 */
#include "UnitSHBoot.h"

#include "Application.h"
#include "BoardColors.h"
#include "BootStrings.h"
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "Errors.h"
#include "MessageBox.h"
#include "Resources.h"
#include "SRecordLoad.h"
#include "ShutdownLock.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitTerminal.h"
#include "WindowFonts.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QStyle>

TFormSHBoot* FormSHBoot = nullptr;

namespace {

// 0x40000 / 128 gives 2048 blocks, each sent with three address bytes and two check bytes.
constexpr int kRomSize = 0x40000;
constexpr int kBlockData = 128;
// Limit of the rate adjustment, the erase, the firmware preparation and each block answer, in
// GetTickCount milliseconds.
constexpr std::uint32_t kPhaseLimitMs = 10000;

// Table texts are taken as Latin-1; an id not in the table gives an empty string.
QString Str(int id) { return QString::fromLatin1(bootstr::Text(id).data(), static_cast<int>(bootstr::Text(id).size())); }

// S-record text is one character per byte.
QString FromBytes(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }

// Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter.
std::uint32_t Since(std::uint32_t tick) { return platform::GetTickCount() - tick; }

void ShowLoadMessage(const srec::LoadResult& r) {
  if (r.stopped) platform::ShowMessage(FromBytes(r.message));
}

TCommX* Port() { return FormMain->CommX1; }

// The version check holds the port while it runs, and its result chooses the
// main board's image: a write or a preparation waits until it has ended.
bool VersionCheckRunning() { return FormMain != nullptr && Tag(FormMain->ConnectTestBitBtn) != 0; }

// The three boards: the caption's name, the resources, the boot timing type,
// and what "systemd-inhibit --list" shows for the lock of a write.
struct Board {
  const char* name;
  const char* boot;
  const char* firmware;
  const char* dip;
  // Item of BPSRadioGroup: 0 opens the port at 9600, any other item at 19200 (StepOpenPort).
  int timing;
  const char* writeLockReason;
};
// Indexed by Tag(this): 0 main, 1 decoder, 2 panel, the same order as BoardButton. The main board
// has no firmware entry; BoardInitialize picks its image from ShortRfu and BlockVersion.
constexpr Board kBoards[3] = {
    {"MainBoard", "BOOT_SH_9300_MAIN", nullptr, "JPG_DIP_1ON", 1, "Writing the main board through its boot mode"},
    {"Decoder", "BOOT_SH_9300_DECORD", "DECORD_SH_9300", "JPG_DIP_2ON", 0,
     "Writing the decoder board through its boot mode"},
    {"Panel", "BOOT_SH_9300_PANEL", "PANEL_SH_9300", "JPG_DIP_23ON", 0, "Writing the panel board through its boot mode"},
};

}  // namespace

bool TOpenDialog::Execute(QWidget* parent) {
  QString name;
  // When RigAnswer is set, it gives the name without showing the dialog. An empty name either way
  // counts as cancelled and leaves FileName as it was.
  if (RigAnswer) {
    name = RigAnswer();
  } else {
    // "*.mot|*.mot|*.*|*.*": description and pattern pairs.
    QStringList parts = Filter.split('|');
    QStringList filters;
    // "*.mot|*.mot|*.*|*.*" becomes "*.mot (*.mot);;*.* (*.*)". An odd last part has no pattern
    // and is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) filters << parts[i] + " (" + parts[i + 1] + ")";
    name = QFileDialog::getOpenFileName(parent, QString(), QString(), filters.join(";;"));
  }
  if (name.isEmpty()) return false;
  FileName = name;
  return true;
}

bool MainBoardFirmwareNameAllowed(const QString& fileName) {
  // Only the first ".mot" counts, and case matters. The character before it must be 'B' and the
  // one before that not a digit, so "fwAB.mot" passes and "fw2B.mot" fails. No ".mot", or fewer
  // than three characters before it, is refused.
  int at = fileName.indexOf(QStringLiteral(".mot"));
  if (at < 3) return false;
  QChar b = fileName.at(at - 1);
  QChar before = fileName.at(at - 2);
  return b == QLatin1Char('B') && !(before >= QLatin1Char('0') && before <= QLatin1Char('9'));
}

TFormSHBoot::TFormSHBoot(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  setFixedSize(678, 475);
  setFont(updater::TahomaFont(13));
  setAutoFillBackground(true);
  // Tag -1 means no board is chosen, so BoardButton gives null until BoardInitialize sets one.
  SetTag(this, -1);
  BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
  OpenDialog1.Filter = QStringLiteral("*.mot|*.mot|*.*|*.*");
  // No timing is selected until a board is prepared.
  platform::SetItemIndex(BPSRadioGroup, -1);
  // Panel 0 shows the state number at each step, and panel 1 the step's text.
  for (int i = 0; i < 2; ++i) {
    StatusPanel[i] = new QLabel(StatusBar1);
    StatusPanel[i]->setFrameShape(QFrame::Panel);
    StatusPanel[i]->setFrameShadow(QFrame::Sunken);
    StatusPanel[i]->setMinimumWidth(50);
  }
  StatusBar1->addWidget(StatusPanel[0]);
  StatusBar1->addWidget(StatusPanel[1], 1);

  Timer1 = new platform::Timer(this, 100);
  Timer1->OnTimer = [this] { platform::RunGuarded([this] { Timer1Timer(); }); };
  // The timer runs from the start. In idle state 0 the step it posts does nothing, and the waiting
  // states use its steps to check their time limits.
  Timer1->SetEnabled(true);

  // An error leaving a handler ends that handler and is shown; it never
  // unwinds through the toolkit.
  connect(WriteButton, &QPushButton::clicked, this, [this] { platform::RunGuarded([this] { WriteButtonClick(); }); });
  connect(AbortButton, &QPushButton::clicked, this, [this] { platform::RunGuarded([this] { AbortButtonClick(); }); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { platform::RunGuarded([this] { BitBtn1Click(); }); });
  connect(DotButton, &QPushButton::clicked, this, [this] { platform::RunGuarded([this] { DotButtonClick(); }); });

  platform::RunGuarded([this] { FormCreate(); });
}

TFormSHBoot::~TFormSHBoot() { platform::RunGuarded([this] { FormDestroy(); }); }

void TFormSHBoot::FormCreate() {
  // The streams live as long as the window; loaders and steps use them without a null check.
  BootStream = std::make_unique<TMemoryStream>();
  BootEchoStream = std::make_unique<TMemoryStream>();
  FirmStream = std::make_unique<TMemoryStream>();
}

void TFormSHBoot::FormDestroy() {
  BootStream.reset();
  BootEchoStream.reset();
  FirmStream.reset();
}

bool TFormSHBoot::event(QEvent* e) {
  // Each posted WM_BOOTSTEP runs one step. Because it is queued, a step never runs inside the
  // handler that asked for it.
  if (e->type() == WM_BOOTSTEP) {
    platform::RunGuarded([this] { WMBootStep(); });
    return true;
  }
  return QWidget::event(e);
}

QString TFormSHBoot::StatusPanelText(int panel) const { return StatusPanel[panel]->text(); }

void TFormSHBoot::SetStatusPanel(int panel, const QString& text) {
  StatusPanel[panel]->setText(text);
  emit StatusPanelChanged(panel, text);
}

// Like the progress bar the windows were drawn with: a position outside the
// range is pulled into it rather than ignored.
void TFormSHBoot::SetProgress(int position) {
  FirmWriteProgressBar->setValue(std::clamp(position, FirmWriteProgressBar->minimum(), FirmWriteProgressBar->maximum()));
}

// A negative maximum is taken as 0.
void TFormSHBoot::SetProgressMax(int maximum) { FirmWriteProgressBar->setMaximum(std::max(maximum, 0)); }

QPushButton* TFormSHBoot::BoardButton() const {
  // Null for any Tag outside 0 to 2, and every caller checks for it.
  switch (Tag(this)) {
    case 0: return FormMain->MainBoardBitBtn;
    case 1: return FormMain->DecoderBitBtn;
    case 2: return FormMain->PanelBitBtn;
    default: return nullptr;
  }
}

void TFormSHBoot::Log(const QString& line) { FormMain->LogFileAdd(line); }

void TFormSHBoot::LogAndSave(const QString& line) {
  FormMain->LogFileAdd(line);
  FormMain->LogFileSave(3);
}

// ---- loaders ------------------------------------------------------------------

void TFormSHBoot::MakeBootStreamFromResource(const QString& ResID, TMemoryStream* MStream) {
  QByteArray text = LoadResource(ResID);
  // LastLoadStopped tells BoardInitialize whether the stream holds a whole program. The message,
  // if any, is shown here.
  srec::LoadResult r = srec::LoadBootProgram(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), *MStream);
  LastLoadStopped = r.stopped;
  ShowLoadMessage(r);
}

// BoardInitialize passes BootStream itself, so the raw program is replaced by its length-prefixed
// form and the echo stream gets the same bytes.
void TFormSHBoot::BootStreamInit(TMemoryStream* MotStream) { srec::PackBootStream(*MotStream, *BootStream, *BootEchoStream); }

void TFormSHBoot::MakeMotStreamFromResource(const QString& ResID, TMemoryStream* MStream, int RomSize) {
  QByteArray text = LoadResource(ResID);
  srec::LoadResult r = srec::LoadFirmwareText(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                                              *MStream, static_cast<std::size_t>(std::max(RomSize, 0)));
  LastLoadStopped = r.stopped;
  if (r.stopped) {
    ShowLoadMessage(r);
    return;
  }
  // A loaded image is also written whole to memmem.mem in the working directory. If that write
  // fails, the throw leaves BoardInitialize before the ready flags are set again, so both stay
  // false.
  QFile dump(QStringLiteral("memmem.mem"));
  if (!dump.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      dump.write(reinterpret_cast<const char*>(MStream->Data()), static_cast<qint64>(MStream->Size())) !=
          static_cast<qint64>(MStream->Size())) {
    throw platform::FileError("Cannot create file \"memmem.mem\". " + dump.errorString().toStdString());
  }
}

bool TFormSHBoot::MakeMotStream(const QString& FNStr, TMemoryStream* MStream, int RomSize) {
  // Succeeds only when the file loaded without a stop and wrote at least one data record; an image
  // of nothing but erased bytes is refused.
  srec::LoadResult r = srec::LoadFirmwareFile(FNStr.toLocal8Bit().toStdString(), *MStream,
                                              static_cast<std::size_t>(std::max(RomSize, 0)));
  if (r.stopped) {
    // The not-found text is made again from the name as UTF-8, since the result's copy was built
    // from the local 8-bit bytes.
    if (r.messageId == bootstr::NotFoundFirmwareFileName)
      platform::ShowMessage(QString::fromUtf8(bootstr::Format(r.messageId, {FNStr.toStdString()})));
    else
      ShowLoadMessage(r);
    return false;
  }
  return r.loadedData;
}

void TFormSHBoot::JpgImageFromResource(const QString& ResID, QLabel* Img) {
  QByteArray bytes = LoadResource(ResID);
  QImage picture;
  // A resource that is not a JPEG throws, leaving BoardInitialize before the timing and the ready
  // flags are set.
  if (!picture.loadFromData(bytes, "JPG")) throw platform::Exception("JPEG error: " + ResID.toStdString());
  Img->setPixmap(QPixmap::fromImage(picture));
}

// ---- board preparation -------------------------------------------------------

void TFormSHBoot::BoardInitialize(int BoardNo) {
  // A running write reads the images and colours the button of Tag at its end.
  if (BootState != 0) {
    platform::ShowMessage(QStringLiteral("A write is running. The board cannot be changed until it ends."));
    return;
  }
  if (VersionCheckRunning()) {
    platform::ShowMessage(QStringLiteral("VersionCheck is running. The board cannot be prepared until it ends."));
    return;
  }
  // Compared before SetTag changes the tag.
  bool changed = BoardNo != Tag(this);
  SetTag(this, BoardNo);
  // An id outside 0 to 2 only changes the tag, so BoardButton gives null. If it changed, the name
  // and the bar are also cleared.
  if (BoardNo >= 0 && BoardNo <= 2) {
    const Board& b = kBoards[BoardNo];
    // Both flags go false first, so an image left half built by a stopped load or a throw below is
    // never written.
    BootImageReady = false;
    FirmImageReady = false;
    QString caption = QString::fromLatin1(b.name) + "  [" + FormMain->ComPortComboBox->currentText() + "]";
    setWindowTitle(caption);
    QString firmware;
    if (BoardNo == 0) {
      // Row by ShortRfu set or not, column by BlockVersion set or not. For example, ShortRfu 0
      // with BlockVersion 1 chooses MAIN_B_SH_9300.
      static const char* mains[2][2] = {{"MAIN_NONE_SH_9300", "MAIN_B_SH_9300"}, {"MAIN_R_SH_9300", "MAIN_Q_SH_9300"}};
      firmware = QString::fromLatin1(mains[FormMain->ShortRfu != 0][FormMain->BlockVersion != 0]);
    } else {
      firmware = QString::fromLatin1(b.firmware);
    }
    auto logLine = [&] { LogAndSave("Initial for " + caption + "(" + firmware + ")"); };
    // The main board's line is logged after its boot program loads, the other boards' lines
    // before; the text is the same.
    if (BoardNo != 0) logLine();
    MakeBootStreamFromResource(QString::fromLatin1(b.boot), BootStream.get());
    bool bootStopped = LastLoadStopped;
    BootStreamInit(BootStream.get());
    if (BoardNo == 0) logLine();
    MakeMotStreamFromResource(firmware, FirmStream.get(), kRomSize);
    bool firmStopped = LastLoadStopped;
    JpgImageFromResource(QStringLiteral("JPG_BOTTOM"), BottomImage);
    JpgImageFromResource(QString::fromLatin1(b.dip), Dipsw1Image);
    JpgImageFromResource(QStringLiteral("JPG_DIP_ALLOFF"), DipSw2Image);
    platform::SetItemIndex(BPSRadioGroup, b.timing);
    BootImageReady = !bootStopped;
    FirmImageReady = !firmStopped;
  }
  // A new board drops the firmware file the operator chose for the old one.
  if (changed) {
    MotFileNameEdit->clear();
    SetProgress(0);
  }
}

void TFormSHBoot::DotButtonClick() {
  if (!OpenDialog1.Execute(this)) return;
  // The dialog comes before this check, so a name picked during a write is dropped.
  if (BootState != 0) {
    platform::ShowMessage(QStringLiteral("A write is running. The firmware cannot be changed until it ends."));
    return;
  }
  QString name = OpenDialog1.FileName;
  // The name must pass MainBoardFirmwareNameAllowed only on the main board and only when
  // BlockVersion is 1. A refused name also disables WRITE.
  if (Tag(this) == 0 && !MainBoardFirmwareNameAllowed(name) && FormMain->BlockVersion == 1) {
    platform::ShowMessage(Str(bootstr::IllegalOperation));
    MotFileNameEdit->clear();
    WriteButton->setEnabled(false);
    return;
  }
  MotFileNameEdit->setText(name);
  // Cleared before the load, so a failed file leaves no usable image. FirmStream then holds the
  // partial or empty one, and WriteButton stays as it was.
  FirmImageReady = false;
  if (MakeMotStream(name, FirmStream.get(), kRomSize)) {
    FirmImageReady = true;
    WriteButton->setEnabled(true);
  }
}

void TFormSHBoot::BitBtn1Click() {
  LogAndSave("[OK](FormSHBoot) clicked. Close " + windowTitle());
  close();
}

// Closing only hides the window, but a write under way is the operator's to
// watch to its end: the window stays until the board is written or has failed.
void TFormSHBoot::FormCloseQuery(bool& CanClose) {
  CanClose = !WriteInProgress();
  if (!CanClose) FormMain->RefuseClose(QStringLiteral("FormSHBoot"));
}

void TFormSHBoot::closeEvent(QCloseEvent* event) {
  bool CanClose = true;
  FormCloseQuery(CanClose);
  // The query decides whether Qt accepts the close.
  event->setAccepted(CanClose);
}

// ---- the write sequence ------------------------------------------------------

void TFormSHBoot::SetStateObserver(std::function<void(std::int32_t)> observer) {
#ifdef ZT9300_TEST_HOOKS
  // Kept only in builds with test hooks; otherwise StateObserver stays empty and EnterState never
  // calls it.
  StateObserver = std::move(observer);
#else
  (void)observer;
#endif
}

// The opening stops Timer1 and starts it again once the port is open; it
// runs in one step, so no event sees it between the two otherwise.
bool TFormSHBoot::WaitsForAbortAfterAFailedOpening() const { return BootState == 2 && !Timer1->Enabled(); }

void TFormSHBoot::EnterState(std::int32_t state) {
  // Every state change passes through here, so the lock and the observer follow BootState.
  const bool changed = state != BootState;
  // A board stopped half way no longer boots: from the sequence's first state
  // (before the port is opened and the chip's flash erased) to its return to
  // idle, by the closing step or Abort, no shutdown, reboot or sleep.
  if (BootState == 0 && state != 0) {
    const int board = Tag(this);
    // Made only on leaving 0. Moves between other states keep the one lock.
    WriteLock = std::make_unique<platform::ShutdownLock>(
        "ZT9300Updater", board >= 0 && board <= 2 ? kBoards[board].writeLockReason : "Writing a board through its boot mode");
  }
  BootState = state;
  if (changed && StateObserver) StateObserver(state);
  // Released only after BootState is set and the observer told. Entering 0 from 0 resets an empty
  // pointer.
  if (state == 0) WriteLock.reset();
}

// Qt takes ownership of the posted event and deletes it after delivery.
void TFormSHBoot::PostBootStep() { QCoreApplication::postEvent(this, new QEvent(WM_BOOTSTEP)); }

void TFormSHBoot::GoTo(int state) {
  EnterState(state);
  PostBootStep();
}

void TFormSHBoot::SendCommand(std::uint8_t command) {
  // One-byte commands reuse the first byte of SendBuf, which also holds the blocks.
  SendBuf[0] = command;
  Port()->TransBlock(SendBuf, 1);
}

void TFormSHBoot::Timer1Timer() { PostBootStep(); }

void TFormSHBoot::WriteButtonClick() {
  if (VersionCheckRunning()) {
    platform::ShowMessage(QStringLiteral("VersionCheck is running. WRITE START cannot start until it ends."));
    return;
  }
  // StepComplete reports the time from here to the end.
  WriteStartTime = QTime::currentTime();
  Log(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  // A partly built image (a stopped load) is refused like a missing one.
  if (BootStream->Size() == 0 || !BootImageReady) {
    LogAndSave(QStringLiteral(" boot data none!"));
    platform::ShowMessage(Str(bootstr::NotFoundBootFile));
    return;
  }
  if (FirmStream->Size() == 0 || !FirmImageReady) {
    LogAndSave(QStringLiteral(" .mot data none!"));
    platform::ShowMessage(Str(bootstr::NotFoundFirmwareFile));
    return;
  }
  Timer1->SetEnabled(true);
  WriteButton->setEnabled(false);
  // Bar range for the boot program phase: 100 for the earlier steps plus one per byte of the
  // length-prefixed program. This matches ReceiveEcho's 100 + position.
  SetProgressMax(static_cast<int>(BootStream->Size()) + 100);
  SetProgress(0);
  AbortButton->setEnabled(true);
  // Entering state 2 takes the shutdown lock, and the posted step opens the port.
  EnterState(2);
  PostBootStep();
  FormMain->LogFileSave(3);
}

void TFormSHBoot::AbortButtonClick() {
  LogAndSave(QStringLiteral("[Abort](FormSHBoot) clicked"));
  // Ends the sequence from any state: state 0 releases the lock, and a Tag of 0 tells the next
  // opening that the port is free.
  EnterState(0);
  Port()->PortClose();
  Port()->Tag = 0;
  WriteButton->setEnabled(true);
  AbortButton->setEnabled(false);
  // A write stopped here has failed: it gives the terminal its buttons back and
  // never leaves the board button showing a write in progress.
  if (HoldsTerminal) {
    FormTerminal->OpenButton->setEnabled(true);
    FormTerminal->CloseButton->setEnabled(false);
    HoldsTerminal = false;
  }
  if (ButtonYellow) {
    if (QPushButton* button = BoardButton()) SetFontColor(button, boardcolor::Red());
    ButtonYellow = false;
  }
}

void TFormSHBoot::ErrorStep(int messageId, const char* actions) { ErrorStep(Str(messageId), actions); }

void TFormSHBoot::ErrorStep(const QString& message, const char* actions) {
  // Counts the runs under way, nested ones included. The guard lowers the count on every way out,
  // exceptions included.
  ++ErrorStepsRunning;
  struct Ended {
    int& running;
    ~Ended() { --running; }
  } ended{ErrorStepsRunning};
  // Each letter is one action, run in order: a enters 999, b logs, c beeps, d shows the box, e
  // sets panel 1, f waits 500 ms, g posts a step, h closes if needed and aborts. So "abcdgeh"
  // shows the box before the panel changes.
  for (const char* a = actions; *a != '\0'; ++a) {
    switch (*a) {
      case 'a': EnterState(999); break;
      case 'b': LogAndSave(message); break;
      case 'c': platform::Beep(); break;
      case 'd': platform::ShowMessage(message); break;
      case 'e': SetStatusPanel(1, message); break;
      case 'f': platform::Sleep(500); break;
      case 'g': PostBootStep(); break;
      case 'h':
        // The box may have closed before any timer tick ran the closing step:
        // it runs now, so the port and the button never stay held.
        if (BootState == 999) ClosingStep();
        // After a closing step this closes the port again and logs the abort. It paints nothing,
        // since ButtonYellow is already false.
        AbortButtonClick();
        break;
      default: break;
    }
  }
}

// Ends a sequence that reached 999 by success or error. The button turns blue only when
// StepComplete set WriteSuccess, otherwise red. The step posted last finds state 0 and does
// nothing.
void TFormSHBoot::ClosingStep() {
  LogAndSave(QStringLiteral("COMM port close"));
  platform::Sleep(500);
  Port()->PortClose();
  Port()->Tag = 0;
  WriteButton->setEnabled(true);
  FormTerminal->OpenButton->setEnabled(true);
  FormTerminal->CloseButton->setEnabled(false);
  HoldsTerminal = false;
  EnterState(0);
  if (QPushButton* button = BoardButton()) SetFontColor(button, WriteSuccess ? boardcolor::Blue() : boardcolor::Red());
  ButtonYellow = false;
  PostBootStep();
}

void TFormSHBoot::WMBootStep() {
  // Each acting state moves at once to the waiting state after it: 10 to 12, 14 to 16, 20 to 22 to
  // 24, 50 to 52, 60 to 64. A received byte or a time limit leaves each waiting state.
  SetStatusPanel(0, QString::number(BootState));
  switch (BootState) {
    case 2: StepOpenPort(); break;
    case 10:
      EnterState(12);
      SendCommand(0x00);
      LastTick = platform::GetTickCount();
      SetStatusPanel(1, Str(bootstr::AdjustingBitRate));
      SetProgress(40);
      PostBootStep();
      break;
    case 12:
      // Two clocks: PhaseTick, set when the port opened, bounds the whole adjustment to 10 s.
      // LastTick sends 0x00 again through state 10 after each 500 ms without an answer.
      if (Since(PhaseTick) > kPhaseLimitMs)
        ErrorStep(bootstr::AdjustBitRateError, "abcdgeh");
      else if (Since(LastTick) > 500)
        GoTo(10);
      break;
    case 14:
      EnterState(16);
      // Restarts the phase clock, so the erase gets its own 10 s.
      PhaseTick = platform::GetTickCount();
      SendCommand(0x55);
      SetStatusPanel(1, Str(bootstr::WaitingErase));
      PostBootStep();
      break;
    case 16:
      if (Since(PhaseTick) > kPhaseLimitMs) ErrorStep(bootstr::EraseTimeOut, "abcdefgh");
      break;
    case 20:
      LogAndSave(Str(bootstr::PrepareBootProgram));
      // The program is sent whole from its data, while the echo stream is read one byte at a time
      // against the board's answers.
      BootStream->Rewind();
      BootEchoStream->Rewind();
      SetProgressMax(static_cast<int>(BootStream->Size()) + 100);
      EnterState(22);
      SetStatusPanel(1, Str(bootstr::PrepareBootProgram));
      PostBootStep();
      break;
    case 22:
      // EchoByte becomes the first expected echo, the high length byte.
      BootEchoStream->Read(&EchoByte, 1);
      SetProgress(100);
      EnterState(24);
      SetStatusPanel(1, Str(bootstr::TransmitBootProgram));
      // Sent whole, however long: no fixed copy limits the program.
      Port()->TransBlock(BootStream->Data(), static_cast<int>(BootStream->Size()));
      LastTick = platform::GetTickCount();
      PostBootStep();
      break;
    case 24:
      // LastTick moves on with each matching echo, so the 8 s limit holds between echoes, not over
      // the whole program.
      if (Since(LastTick) > 8000) ErrorStep(bootstr::TransmitBootProgramTimeOut, "acbedfgh");
      break;
    case 26:
      if (Since(LastTick) > 5000) ErrorStep(bootstr::IncompleteTransmittingBootProgram, "abecdfgh");
      break;
    case 40: StepChangeRate(); break;
    case 42:
      FirmStream->Rewind();
      // One bar step per block: 0x40000 / 128 gives a maximum of 2048.
      SetProgressMax(static_cast<int>(FirmStream->Size() / kBlockData));
      SetProgress(0);
      EnterState(50);
      SetStatusPanel(1, Str(bootstr::PrepareFirmware));
      PostBootStep();
      break;
    case 50:
      LogAndSave(Str(bootstr::ChangedBitRate115k));
      EnterState(52);
      LastTick = platform::GetTickCount();
      SendCommand(0xAB);
      SetStatusPanel(1, Str(bootstr::ChangedBitRate115k));
      PostBootStep();
      break;
    case 52:
      if (Since(LastTick) > kPhaseLimitMs) ErrorStep(bootstr::IncompletePreparingFirmware, "acedfgh");
      break;
    case 60: StepBlock(); break;
    case 64:
      // Waits for the board's answer to the block just sent.
      if (Since(LastTick) > kPhaseLimitMs) ErrorStep(bootstr::WriteTimeOut, "acdfgh");
      break;
    case 70: StepComplete(); break;
    case 999: ClosingStep(); break;
    default: break;
  }
}

void TFormSHBoot::StepOpenPort() {
  TCommX* port = Port();
  // A port still held (Tag not 0) is closed first and given 200 ms.
  if (port->Tag != 0) {
    port->PortClose();
    port->Tag = 0;
    platform::Sleep(200);
  }
  // If PortOpen throws, Timer1 stays off and the state stays 2, and the window waits for Abort.
  Timer1->SetEnabled(false);
  bool type1 = platform::ItemIndex(BPSRadioGroup) == 0;
  port->SetStopBit(csb1);
  port->SetBitRate(type1 ? 9600 : 19200);
  LogAndSave("COMM port open  Timing Type" + QString::number(type1 ? 1 : 2));
  port->PortOpen();
  // A Tag other than 0 marks the port as held by this window.
  port->Tag = port->PortNo();
  FormTerminal->OpenButton->setEnabled(false);
  FormTerminal->CloseButton->setEnabled(true);
  HoldsTerminal = true;
  SetProgress(20);
  if (QPushButton* button = BoardButton()) {
    SetFontColor(button, boardcolor::Yellow());
    ButtonYellow = true;
  }
  // Reset so that ClosingStep paints red unless StepComplete is reached.
  WriteSuccess = false;
  platform::Sleep(500);
  EnterState(10);
  Timer1->SetEnabled(true);
  // Starts the 10 s limit of the rate adjustment in state 12.
  PhaseTick = platform::GetTickCount();
  PostBootStep();
}

void TFormSHBoot::StepChangeRate() {
  LogAndSave(Str(bootstr::ChangeBitRate));
  platform::Sleep(500);
  try {
    Port()->SetStopBit(csb1);
    Port()->SetBitRate(115200);
  } catch (const std::exception& refused) {
    // A port that refuses the boot program's rate ends the write here rather
    // than repeating this step forever.
    ErrorStep(QString::fromUtf8(refused.what()), "abcdefgh");
    return;
  }
  platform::Sleep(500);
  EnterState(42);
  SetStatusPanel(1, Str(bootstr::ChangeBitRate));
  PostBootStep();
}

// A block frame has 133 bytes: three address bytes (high first), 128 data bytes and a 16-bit
// check, high byte first. The check makes the sum of the first 131 bytes plus the check come to
// 0x10000. For a sum of 0x1234 the check is 0xEDCC.
void TFormSHBoot::StepBlock() {
  std::size_t pos = FirmStream->Position();
  const int done = static_cast<int>(pos / kBlockData);
  // Ends at kRomSize whatever the image's size; bytes from 0x40000 on are never sent.
  if (pos >= static_cast<std::size_t>(kRomSize)) {
    SetProgress(done);
    GoTo(70);
    return;
  }
  SendBuf[0] = static_cast<std::uint8_t>((pos >> 16) & 0xFF);
  SendBuf[1] = static_cast<std::uint8_t>((pos >> 8) & 0xFF);
  SendBuf[2] = static_cast<std::uint8_t>(pos & 0xFF);
  std::size_t got = FirmStream->Read(SendBuf + 3, kBlockData);
  // The image always holds whole blocks below 0x40000; a shorter one reads as erased.
  std::fill(SendBuf + 3 + got, SendBuf + 3 + kBlockData, std::uint8_t{0xFF});
  // A short read still moves on one full block, so the position reaches kRomSize.
  if (got < static_cast<std::size_t>(kBlockData)) FirmStream->SetPosition(pos + kBlockData);
  std::uint32_t sum = 0;
  bool erased = true;
  for (int i = 0; i < 131; ++i) sum += SendBuf[i];
  for (int i = 3; i < 131; ++i) erased = erased && SendBuf[i] == 0xFF;
  std::uint32_t check = (0x10000u - sum) & 0xFFFFu;
  SendBuf[131] = static_cast<std::uint8_t>(check >> 8);
  SendBuf[132] = static_cast<std::uint8_t>(check & 0xFF);
  // An all-0xFF block is not sent. The state stays 60, and the posted step goes straight to the
  // next block with no round trip.
  if (!erased) {
    LastTick = platform::GetTickCount();
    EnterState(64);
    Port()->TransBlock(SendBuf, 133);
  }
  // The bar and the panel are redrawn while the block is on its way, not
  // before it leaves: each answer waits for the next block.
  QString address = QStringLiteral("%1").arg(static_cast<qulonglong>(pos), 8, 16, QLatin1Char('0')).toUpper();
  SetProgress(done);
  SetStatusPanel(1, (erased ? "Skip adrs " : "Write adrs ") + address);
  PostBootStep();
}

void TFormSHBoot::StepComplete() {
  SetProgress(0);
  QString text = QString::fromStdString(
      bootstr::Format(bootstr::WritingComplete, {WriteStartTime.toString(QStringLiteral("hh:mm:ss")).toStdString(),
                                                 QTime::currentTime().toString(QStringLiteral("hh:mm:ss")).toStdString()}));
  SetStatusPanel(1, text);
  LogAndSave(text);
  // State 999 makes the posted step run ClosingStep, which paints the button blue since
  // WriteSuccess is set.
  EnterState(999);
  WriteSuccess = true;
  platform::Beep();
  PostBootStep();
}

void TFormSHBoot::ReceiveEcho(std::uint8_t RxData) {
  // A byte other than the expected one is ignored. Only the 8 s limit of state 24 ends a board
  // that stops echoing.
  if (RxData != EchoByte) return;
  // Reading the last expected byte brings the position to the end. Its match then finds the stream
  // used up and moves to 26 to wait for the board's 0xAA.
  if (BootEchoStream->Position() >= BootEchoStream->Size()) {
    LastTick = platform::GetTickCount();
    GoTo(26);
    return;
  }
  SetProgress(100 + static_cast<int>(BootEchoStream->Position()));
  BootEchoStream->Read(&EchoByte, 1);
  LastTick = platform::GetTickCount();
}

void TFormSHBoot::BootCommReceive(std::uint8_t RxData) {
  // Bytes in any other state, and other values in these states, are ignored.
  switch (BootState) {
    case 12:
      if (RxData == 0x00) {
        Log(QStringLiteral("AdjustBitRate OK"));
        SetProgress(60);
        GoTo(14);
      }
      break;
    case 16:
      if (RxData == 0xAA) {
        Log(QStringLiteral("Erace OK"));
        SetProgress(80);
        GoTo(20);
      } else if (RxData == 0xFF) {
        ErrorStep(bootstr::EraseError, "abcdefgh");
      }
      break;
    case 24: ReceiveEcho(RxData); break;
    case 26:
      if (RxData == 0xAA) {
        // Waits 500 ms before the step that switches the port to 115200.
        EnterState(40);
        platform::Sleep(500);
        PostBootStep();
      }
      break;
    case 52:
      if (RxData == 0xCD) {
        // Rewound again, as state 42 already did, with the bar reset before the first block.
        FirmStream->Rewind();
        SetProgress(0);
        GoTo(60);
      }
      break;
    case 64:
      if (RxData == 0xAA) {
        GoTo(60);
        // The terminal's receive buffer is cleared after each accepted block.
        FormTerminal->TerminalRxBufClear();
      } else if (RxData == 0xFF) {
        // No 'h' here. The posted step finds 999 and closes through ClosingStep, so no abort line
        // is logged.
        ErrorStep(bootstr::WriteError, "abcdgf");
      }
      break;
    default: break;
  }
}
