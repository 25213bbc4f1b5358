// The terminal window's display of received bytes and its receive-line buffer.
#include "Controls.h"
#include "UnitTerminal.h"
#include "UpdaterRig.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <memory>
#include <string>

namespace {

// Fixture giving each test a new terminal window with an empty receive buffer and hex column 0.
// AsciiLineEnds calls SetUp again for each table row so that the rows share no state.
class TerminalView : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal_ = std::make_unique<TFormTerminal>();
    terminal_->TerminalRxBufClear();
    // HexColumn is a free variable, not a member of the window, so making a new window does not
    // reset it; it is zeroed here by hand.
    HexColumn = 0;
  }

  void Receive(const std::string& bytes) {
    // Bytes go in one at a time, as the port delivers them; the unsigned char keeps bytes above
    // 0x7F from turning negative on the way in.
    for (unsigned char c : bytes) terminal_->TerminalRx_1byte(c);
  }
  // Item 1 of the radio group selects HEX display and item 0 selects ASCII.
  void SetHex(bool hex) { platform::SetItemIndex(terminal_->TerminalTypeRadioGroup, hex ? 1 : 0); }

  // One entry per text block of the view; the trailing "" in the expectations is the empty block
  // left after the last completed line.
  QStringList Lines() const {
    QStringList lines;
    for (QTextBlock b = terminal_->RichEdit1->document()->begin(); b.isValid(); b = b.next()) lines.append(b.text());
    return lines;
  }

  // Each run of one format on a line: its text, colour and font family.
  struct Run {
    QString text;
    QColor color;
    QString family;
  };
  // Splits one line into fragments, each a span with a single character format; value(0) yields an
  // empty family when a fragment names none.
  std::vector<Run> Runs(int line) const {
    std::vector<Run> runs;
    const QTextBlock block = terminal_->RichEdit1->document()->findBlockByNumber(line);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      const QStringList families = f.charFormat().fontFamilies().toStringList();
      runs.push_back({f.text(), f.charFormat().foreground().color(), families.value(0)});
    }
    return runs;
  }

  std::unique_ptr<TFormTerminal> terminal_;
};

const QColor kRed(255, 0, 0);

// In ASCII mode the CR ends the line with a "~" set in Webdings, and the LF adds no character.
TEST_F(TerminalView, AsciiLineIsRedWithTheEndGlyphAndANewLineFollows) {
  Receive("OK\r\n");
  EXPECT_EQ(Lines(), (QStringList{"OK~", ""}));
  const auto runs = Runs(0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].text, "OK");
  EXPECT_EQ(runs[0].color, kRed);
  EXPECT_NE(runs[0].family, "Webdings");
  EXPECT_EQ(runs[1].text, "~");
  EXPECT_EQ(runs[1].color, kRed);
  EXPECT_EQ(runs[1].family, "Webdings");
}

TEST_F(TerminalView, AsciiLineEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    QStringList lines;
  };
  // The LF rows show that only CR completes a line: "A\nB\r" gives "AB~". A line without a CR
  // stays in the buffer and shows nothing.
  const Case cases[] = {
      {"lone CR", "\r", {"~", ""}},
      {"LF never ends a line", std::string("A\nB\r"), {"AB~", ""}},
      {"LF CR", "X\n\rY\r", {"X~", "Y~", ""}},
      {"bytes shown one character each", "\xE9\x01z\r", {QString::fromLatin1("\xE9\x01z~"), ""}},
      {"no CR yet", "abc", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Receive(c.bytes);
    EXPECT_EQ(Lines(), c.lines);
  }
}

// "OK\r\n" is 4 bytes, so HexColumn is 4; twelve more bring it to 16, it wraps to 0, and the next
// byte 01 starts a second line.
TEST_F(TerminalView, HexShowsEveryByteSixteenToALine) {
  SetHex(true);
  Receive("OK\r\n");
  EXPECT_EQ(Lines(), QStringList{"4F 4B 0D 0A "});
  EXPECT_EQ(Runs(0).front().color, kRed);
  EXPECT_EQ(HexColumn, 4);
  // The CR emptied the line buffer in HEX mode too.
  EXPECT_EQ(RxLineLen, 0);
  Receive(std::string(12, '\xFF'));
  EXPECT_EQ(HexColumn, 0);
  Receive("\x01");
  QString full = "4F 4B 0D 0A ";
  for (int i = 0; i < 12; ++i) full += "FF ";
  EXPECT_EQ(Lines(), (QStringList{full, "01 "}));
}

// Ten bytes leave the column at 10 across the clear, so six B's fill the row to 16 and the C wraps
// onto a new line.
TEST_F(TerminalView, ClearKeepsTheHexColumn) {
  SetHex(true);
  Receive(std::string(10, 'A'));
  terminal_->ClearButtonClick();
  EXPECT_EQ(Lines(), QStringList{""});
  EXPECT_EQ(HexColumn, 10);
  // The bytes still missing from the old line complete the first new one.
  Receive(std::string(6, 'B'));
  Receive("C");
  EXPECT_EQ(Lines(), (QStringList{"42 42 42 42 42 42 ", "43 "}));
}

// "Hi" already appears in hex, and it also stays in the line buffer, so the CR received in ASCII
// mode puts the text and the glyph in front of the hex on the same line.
TEST_F(TerminalView, LineCollectedInHexIsShownAfterASwitchToAscii) {
  SetHex(true);
  Receive("Hi");
  SetHex(false);
  Receive("\r");
  EXPECT_EQ(Lines(), (QStringList{"Hi~48 69 ", ""}));
}

TEST_F(TerminalView, BufferClearDropsTheHalfLine) {
  Receive("lost");
  terminal_->TerminalRxBufClear();
  EXPECT_EQ(RxLineLen, 0);
  Receive("kept\r");
  EXPECT_EQ(Lines(), (QStringList{"kept~", ""}));
}

// Of 700 received bytes only the first 256 are buffered; the rest are dropped and never shown.
TEST_F(TerminalView, OverlongLineKeepsItsFirst256Bytes) {
  std::string echo;
  for (int i = 0; i < 700; ++i) echo += static_cast<char>('a' + i % 26);
  Receive(echo);
  EXPECT_EQ(RxLineLen, 256);
  Receive("\r");
  EXPECT_EQ(Lines().first(), QString::fromStdString(echo.substr(0, 256)) + "~");
}

// With the window shown at a fixed size, 200 completed lines overflow the view, and each line must
// leave the scroll bar at its maximum.
TEST_F(TerminalView, ViewScrollsAPageAtEveryCompletedLine) {
  terminal_->resize(647, 465);
  terminal_->show();
  for (int i = 0; i < 200; ++i) Receive("line\r");
  QScrollBar* bar = terminal_->RichEdit1->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(TerminalView, InitialControls) {
  EXPECT_EQ(terminal_->windowTitle(), "FormTerminal");
  EXPECT_TRUE(terminal_->OpenButton->isEnabled());
  EXPECT_FALSE(terminal_->CloseButton->isEnabled());
  for (QWidget* send : {terminal_->SendButton, terminal_->SendHEXButton, terminal_->FileSendStartButton,
                        terminal_->TimerSendButton}) {
    EXPECT_FALSE(send->isEnabled());
  }
  EXPECT_EQ(platform::ItemIndex(terminal_->TerminalTypeRadioGroup), 0);
  EXPECT_EQ(terminal_->TimerSendTimeEdit->text(), "120");
  EXPECT_EQ(terminal_->OpenButton->geometry(), QRect(8, 8, 89, 25));
  EXPECT_EQ(Lines(), QStringList{""});
}

}  // namespace
