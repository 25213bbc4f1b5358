#include "UnitTerminal.h"

#include "Application.h"
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "RtfWriter.h"
#include "Startup.h"
#include "TerminalSend.h"
#include "Timer.h"
#include "UnitMain.h"
#include "WindowFonts.h"

#include <QEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

TFormTerminal* FormTerminal = nullptr;

std::uint8_t RxLineBuf[kRxLineBufSize] = {};
std::int32_t RxLineLen = 0;
std::int32_t HexColumn = 0;

namespace {

const QColor kReceivedColor(255, 0, 0);
const QColor kSentColor(0, 0, 255);
const QColor kFileLineColor(0, 128, 128);

QFont ViewFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Terminal"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(13);
  return font;
}

QTextCharFormat ItemFormat(const QColor& color) {
  QTextCharFormat format;
  format.setFont(ViewFont(), QTextCharFormat::FontPropertiesAll);
  format.setForeground(color);
  return format;
}

// The glyph that closes a line item: "~" in the symbol font Webdings.
QTextCharFormat EndGlyphFormat(const QColor& color) {
  QTextCharFormat format = ItemFormat(color);
  format.setFontFamilies({QStringLiteral("Webdings")});
  return format;
}

}  // namespace

TFormTerminal::TFormTerminal(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  resize(647, 465);
  setFont(updater::TahomaFont(11));
  SendFileSelectButton->setFont(updater::TahomaFont(16));
  RichEdit1->setFont(ViewFont());
  const std::pair<QPushButton*, void (TFormTerminal::*)()> clicks[] = {
      {OpenButton, &TFormTerminal::OpenButtonClick},
      {CloseButton, &TFormTerminal::CloseButtonClick},
      {ClearButton, &TFormTerminal::ClearButtonClick},
      {SendButton, &TFormTerminal::SendButtonClick},
      {SendHEXButton, &TFormTerminal::SendHEXButtonClick},
      {SendFileSelectButton, &TFormTerminal::SendFileSelectButtonClick},
      {FileSendStartButton, &TFormTerminal::FileSendStartButtonClick},
      {TimerSendButton, &TFormTerminal::TimerSendButtonClick},
      {TxtLogSaveButton, &TFormTerminal::TxtLogSaveButtonClick},
      {RtfLogSaveButton, &TFormTerminal::RtfLogSaveButtonClick},
  };
  for (const auto& [button, handler] : clicks) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { platform::RunGuarded([this, handler] { (this->*handler)(); }); });
  }
  // The history is kept by the send operations, not by the Enter key.
  CommandComboBox->setInsertPolicy(QComboBox::NoInsert);
  TimerSendTimeEdit->installEventFilter(this);

  SendTimer = new platform::Timer(this);
  SendTimer->Tag = updater::terminal::kPeriodDefaultSeconds;
  SendTimer->OnTimer = [this] { platform::RunGuarded([this] { SendTimerTimer(); }); };
  OpenDialog1.Filter = QStringLiteral("*.txt|*.txt|*.log|*.log|All Files (*.*)|*.*");
  SaveDialog1.Filter =
      QStringLiteral("RichText (*.rtf)|*.rtf|Text (*.txt ; *.log)|*.txt;*.log|All File (*.*)|*.*");
  FormCreate();
}

bool TFormTerminal::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TimerSendTimeEdit && event->type() == QEvent::FocusOut) {
    // Leaving the edit for another control of the window; switching to
    // another window or opening a menu is no exit.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      platform::RunGuarded([this] { TimerSendTimeEditExit(); });
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TFormTerminal::FormCreate() { ClearButtonClick(); }

void TFormTerminal::ClearButtonClick() {
  // An empty document is one empty line: the current line.
  RichEdit1->clear();
  QTextCursor cursor(RichEdit1->document());
  cursor.setPosition(0);
  RichEdit1->setTextCursor(cursor);
}

void TFormTerminal::TerminalRx_1byte(std::uint8_t d) {
  const bool hex = platform::ItemIndex(TerminalTypeRadioGroup) == 1;
  if (d == 0x0A) {
    if (hex) TerminalRx_1byteHex(d);
    return;
  }
  if (d == 0x0D) {
    if (hex) {
      TerminalRx_1byteHex(d);
    } else {
      ShowReceivedLine();
    }
    TerminalRxBufClear();
    return;
  }
  // The line buffer keeps its first 256 bytes; the rest of an overlong line
  // (the boot program's echo has no CR for hundreds of bytes) is dropped.
  if (RxLineLen >= 0 && RxLineLen < kRxLineBufSize) RxLineBuf[RxLineLen++] = d;
  if (hex) TerminalRx_1byteHex(d);
}

void TFormTerminal::ShowReceivedLine() {
  const int length = std::min<std::int32_t>(std::max<std::int32_t>(RxLineLen, 0), kRxLineBufSize);
  // One character per byte.
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(RxLineBuf), length);
  WriteLineItem(text, kReceivedColor, true);
  BeginNewLine();
  ScrollDownOnePage();
}

// A line item in its colour, closed by the end glyph: at the beginning of the
// current line (received and file lines) or at its end (sent commands).
void TFormTerminal::WriteLineItem(const QString& text, const QColor& color, bool atLineStart) {
  QTextCursor cursor(RichEdit1->document()->lastBlock());
  cursor.movePosition(atLineStart ? QTextCursor::StartOfBlock : QTextCursor::EndOfBlock);
  cursor.insertText(text, ItemFormat(color));
  cursor.insertText(QStringLiteral("~"), EndGlyphFormat(color));
}

void TFormTerminal::TerminalRx_1byteHex(std::uint8_t d) {
  const QString text = QStringLiteral("%1 ").arg(d, 2, 16, QLatin1Char('0')).toUpper();
  QTextCursor cursor(RichEdit1->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text, ItemFormat(kReceivedColor));
  HexColumn = HexColumn + 1;
  if (HexColumn >= 16) {
    HexColumn = 0;
    BeginNewLine();
    ScrollDownOnePage();
  }
}

void TFormTerminal::TerminalRxBufClear() {
  RxLineLen = 0;
  std::memset(RxLineBuf, 0, sizeof RxLineBuf);
}

void TFormTerminal::BeginNewLine() {
  QTextCursor cursor(RichEdit1->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertBlock();
}

void TFormTerminal::ScrollDownOnePage() {
  RichEdit1->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
}

void TFormTerminal::SendButtonClick() {
  const QString text = CommandComboBox->currentText();
  if (platform::ItemIndex(TerminalTypeRadioGroup) == 1) BeginNewLine();
  WriteLineItem(text, kSentColor, false);
  BeginNewLine();
  HexColumn = 0;
  TCommX* port = FormMain->CommX1;
  port->TransString(updater::terminal::ToAnsi(text).toStdString());
  port->TransBlock("\r\n", 2);
  CommandHistoryUpdate(text);
}

void TFormTerminal::SendHEXButtonClick() {
  const QString text = CommandComboBox->currentText();
  const std::optional<QByteArray> bytes = updater::terminal::ParseHexText(text);
  if (!bytes || bytes->isEmpty()) return;
  WriteLineItem(text, kSentColor, false);
  BeginNewLine();
  HexColumn = 0;
  FormMain->CommX1->TransBlock(bytes->constData(), static_cast<int>(bytes->size()));
  CommandHistoryUpdate(text);
}

void TFormTerminal::CommandHistoryUpdate(const QString& text) {
  int same = -1;
  for (int i = 0; i < CommandComboBox->count(); ++i) {
    if (CommandComboBox->itemText(i).compare(text, Qt::CaseInsensitive) == 0) {
      same = i;
      break;
    }
  }
  if (same >= 0) {
    CommandComboBox->removeItem(same);
  } else if (CommandComboBox->count() >= updater::terminal::kHistoryMax) {
    CommandComboBox->removeItem(updater::terminal::kHistoryMax - 1);
  }
  CommandComboBox->insertItem(0, text);
  CommandComboBox->setCurrentIndex(0);
  CommandComboBox->setEditText(text);
}

void TFormTerminal::SendFileSelectButtonClick() {
  if (OpenDialog1.Execute(this)) SendFileEdit->setText(OpenDialog1.FileName);
}

void TFormTerminal::FileSendStartButtonClick() {
  if (FileSendRunning) return;
  const QString name = SendFileEdit->text();
  if (name.isEmpty() || !QFileInfo::exists(name)) return;
  const std::string data = updater::terminal::ReadRegularFile(name);
  FileSendRunning = true;
  FileSendPortClosed = false;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{FileSendRunning};
  updater::terminal::FileLineWalker lines(data);
  for (int number = 1; lines.Next(); ++number) {
    // A line that does not go out ends the send: it and the lines after it
    // are not shown as sent, and nothing later picks the send up again.
    if (const char* why = SendFileLine(lines)) {
      ShowFileSendStopped(number, why);
      break;
    }
    WriteLineItem(updater::terminal::FromAnsi(lines.Shown()), kFileLineColor, true);
    BeginNewLine();
    ScrollDownOnePage();
    platform::Sleep(updater::terminal::kFileLinePauseMs);
    platform::ProcessMessages();
    // The program was closed during the pause: the windows are about to go,
    // and nothing more goes out.
    if (updater::QuitRequested()) break;
  }
}

// Hands one file line to the port (a comment line only needs the port still
// open); the reason the send stops at this line, or nullptr.
const char* TFormTerminal::SendFileLine(const updater::terminal::FileLineWalker& line) {
  TCommX* port = FormMain->CommX1;
  const auto closed = [&] { return FileSendPortClosed || port->Tag == 0; };
  if (closed()) return "port closed";
  if (line.IsComment()) return nullptr;
  const QByteArrayView sent = line.Sent();
  const bool queued = port->TransBlock(sent.data(), static_cast<int>(sent.size()));
  // A wait for room in the transmit queue handles messages: the port may have
  // been closed meanwhile, and opened again.
  if (closed()) return "port closed";
  return queued ? nullptr : "line could not be sent";
}

void TFormTerminal::ShowFileSendStopped(int line, const char* why) {
  QTextCursor cursor(RichEdit1->document()->lastBlock());
  cursor.movePosition(QTextCursor::StartOfBlock);
  cursor.insertText(QStringLiteral("File Send stopped at line %1: %2").arg(line).arg(QLatin1String(why)),
                    ItemFormat(kFileLineColor));
  BeginNewLine();
  ScrollDownOnePage();
}

void TFormTerminal::TimerSendTimeEditExit() {
  const int period = updater::terminal::PeriodFromText(TimerSendTimeEdit->text());
  TimerSendTimeEdit->setText(QString::number(period));
  SendTimer->Tag = period;
}

void TFormTerminal::TimerSendButtonClick() {
  if (SendTimer->Enabled()) {
    TimerSendStop();
  } else {
    TimerSendStart();
  }
}

void TFormTerminal::TimerSendStart() {
  const QString name = SendFileEdit->text();
  if (name.isEmpty() || !QFileInfo::exists(name)) return;
  TimerSendButton->setText(QStringLiteral("Timer Send End"));
  SendTimer->SetEnabled(false);
  SendTimer->SetInterval(1);
  SendTimer->SetEnabled(true);
}

void TFormTerminal::TimerSendStop() {
  TimerSendButton->setText(QStringLiteral("Timer Send Start"));
  SendTimer->SetEnabled(false);
}

void TFormTerminal::SendTimerTimer() {
  // Only a changed period restarts the count-down; otherwise the timer keeps
  // its own beat, however long a send takes.
  const std::uint32_t interval = static_cast<std::uint32_t>(SendTimer->Tag) * 1000u;
  if (SendTimer->Interval() != interval) SendTimer->SetInterval(interval);
  FileSendStartButtonClick();
}

void TFormTerminal::TxtLogSaveButtonClick() { SaveView(2, QStringLiteral("log"), false); }

void TFormTerminal::RtfLogSaveButtonClick() { SaveView(1, QStringLiteral("rtf"), true); }

void TFormTerminal::SaveView(int filterIndex, const QString& defaultExt, bool rich) {
  SaveDialog1.FilterIndex = filterIndex;
  SaveDialog1.DefaultExt = defaultExt;
  if (!SaveDialog1.Execute(this)) return;
  const QTextDocument& view = *RichEdit1->document();
  updater::terminal::ReplaceFile(SaveDialog1.FileName, rich ? updater::DocumentToRtf(view)
                                                            : updater::terminal::PlainTextOf(view));
}
