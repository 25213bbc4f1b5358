#include "UnitTerminal.h"

#include "Application.h"
#include "Controls.h"
#include "WindowFonts.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstring>

TFormTerminal* FormTerminal = nullptr;

std::uint8_t RxLineBuf[kRxLineBufSize] = {};
std::int32_t RxLineLen = 0;
std::int32_t HexColumn = 0;

namespace {

const QColor kReceivedColor(255, 0, 0);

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
  connect(OpenButton, &QPushButton::clicked, this, [this] { platform::RunGuarded([this] { OpenButtonClick(); }); });
  connect(CloseButton, &QPushButton::clicked, this, [this] { platform::RunGuarded([this] { CloseButtonClick(); }); });
  connect(ClearButton, &QPushButton::clicked, this, [this] { platform::RunGuarded([this] { ClearButtonClick(); }); });
  FormCreate();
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
  QTextCursor cursor(RichEdit1->document()->lastBlock());
  cursor.movePosition(QTextCursor::StartOfBlock);
  cursor.insertText(text, ItemFormat(kReceivedColor));
  cursor.insertText(QStringLiteral("~"), EndGlyphFormat(kReceivedColor));
  BeginNewLine();
  ScrollDownOnePage();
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
