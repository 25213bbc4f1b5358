// The terminal's sending side and its log saving, on a pseudo-terminal as the
// port: what reaches the far end byte for byte, what the view shows in which
// colour, the command history, timed sending and the two saved files.
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "FileDialog.h"
#include "PtyPair.h"
#include "TerminalSend.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitTerminal.h"
#include "UpdaterRig.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);
const QColor kTeal(0, 128, 128);

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

class TerminalSend : public UpdaterRig {
 protected:
  void SetUp() override {
    UpdaterRig::SetUp();
    // The port operations' sleeps and the pause after each file line.
    platform::SetClockSpeed(50);
    PrepareUnpackedFiles();
    pty_ = std::make_unique<PtyPair>();
    StartUpdater();
    ASSERT_EQ(FormMain->CommX1->PortNo(), pty_->PortNumber());
    FormTerminal->OpenButtonClick();
    ASSERT_TRUE(FormMain->CommX1->IsOpen());
    platform::rig::AnswerFileDialogs([this](const platform::rig::ShownFileDialog&) { return answer_; });
    platform::rig::ClearFileDialogs();
  }
  void TearDown() override {
    atLines_.reset();
    if (FormTerminal != nullptr) FormTerminal->TimerSendStop();
    platform::rig::AnswerFileDialogs(nullptr);
    UpdaterRig::TearDown();
    pty_.reset();
    platform::SetClockSpeed(1);
  }

  // What reaches the far end: exactly `expected`, and nothing after it.
  void ExpectFarEnd(const std::string& expected) {
    EXPECT_EQ(Bytes(pty_->Read(expected.size(), 5000)), expected);
    EXPECT_EQ(Bytes(pty_->ReadFor(60)), "");
  }

  static void SetCommand(const QString& text) { FormTerminal->CommandComboBox->setEditText(text); }
  static void SetHex(bool hex) { platform::SetItemIndex(FormTerminal->TerminalTypeRadioGroup, hex ? 1 : 0); }
  static void Receive(const std::string& bytes) {
    for (unsigned char c : bytes) FormTerminal->TerminalRx_1byte(c);
  }

  static QStringList Lines() {
    QStringList lines;
    for (QTextBlock b = FormTerminal->RichEdit1->document()->begin(); b.isValid(); b = b.next()) lines.append(b.text());
    return lines;
  }
  static QStringList History() {
    QStringList items;
    for (int i = 0; i < FormTerminal->CommandComboBox->count(); ++i)
      items.append(FormTerminal->CommandComboBox->itemText(i));
    return items;
  }

  // A line of the view as runs of one format: text, colour, font family.
  struct Run {
    QString text;
    QColor color;
    QString family;
  };
  static std::vector<Run> Runs(int line) {
    std::vector<Run> runs;
    const QTextBlock block = FormTerminal->RichEdit1->document()->findBlockByNumber(line);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      runs.push_back(
          {f.text(), f.charFormat().foreground().color(), f.charFormat().fontFamilies().toStringList().value(0)});
    }
    return runs;
  }
  // The line is `text` in `color` closed by the end glyph in the same colour.
  static void ExpectItem(int line, const QString& text, const QColor& color) {
    SCOPED_TRACE(line);
    const auto runs = Runs(line);
    ASSERT_EQ(runs.size(), text.isEmpty() ? 1u : 2u);
    if (!text.isEmpty()) {
      EXPECT_EQ(runs[0].text, text);
      EXPECT_EQ(runs[0].color, color);
      EXPECT_NE(runs[0].family, "Webdings");
    }
    EXPECT_EQ(runs.back().text, "~");
    EXPECT_EQ(runs.back().color, color);
    EXPECT_EQ(runs.back().family, "Webdings");
  }

  QString SendFile(const QByteArray& content) {
    const QString path = WorkPath("send.txt");
    WriteFile(path, content);
    FormTerminal->SendFileEdit->setText(path);
    return path;
  }

  // Runs `action` once, in the pause of a file send after the line that
  // brings the view to `count` lines, once the far end has had `received`.
  void AtShownLines(int count, const std::string& received, std::function<void()> action) {
    atLines_ = std::make_unique<QTimer>();
    QObject::connect(atLines_.get(), &QTimer::timeout, [this, count, received, action] {
      if (Lines().size() <= count) return;
      atLines_->stop();
      EXPECT_EQ(Bytes(pty_->Read(received.size(), 5000)), received);
      action();
    });
    atLines_->start(0);
  }

  // A file of `count` numbered lines; what the far end gets of it and what
  // the view shows of it, current line included.
  struct NumberedFile {
    std::string sent;
    QStringList shown;
  };
  NumberedFile SendNumberedFile(int count) {
    QByteArray content;
    NumberedFile file;
    for (int i = 0; i < count; ++i) {
      content += QByteArray::number(i) + "\r";
      file.sent += std::to_string(i) + "\r\n";
      file.shown.append(QString::number(i) + "~");
    }
    file.shown.append("");
    SendFile(content);
    return file;
  }

  std::unique_ptr<PtyPair> pty_;
  std::optional<QString> answer_;
  std::unique_ptr<QTimer> atLines_;
};

TEST_F(TerminalSend, SendWritesTheCommandInBlueAndSendsItWithCrLf) {
  HexColumn = 7;
  SetCommand("VR");
  FormTerminal->SendButton->click();
  ExpectFarEnd("VR\r\n");
  EXPECT_EQ(Lines(), (QStringList{"VR~", ""}));
  ExpectItem(0, "VR", kBlue);
  EXPECT_EQ(HexColumn, 0);
  EXPECT_EQ(History(), QStringList{"VR"});
  EXPECT_EQ(FormTerminal->CommandComboBox->currentText(), "VR");
}

TEST_F(TerminalSend, SendConvertsToTheLineCodePage) {
  struct Case {
    QString text;
    std::string sent;
  };
  const Case cases[] = {
      {"", "\r\n"},
      {QString::fromUtf8("caf\xC3\xA9"), "caf\xE9\r\n"},
      {QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC"), "??\r\n"},  // two characters it cannot hold
      {QString::fromUtf8("\xF0\x9F\x98\x80!"), "?!\r\n"},          // one character beyond the first plane
  };
  std::string all;
  QStringList shown;
  for (const Case& c : cases) {
    SetCommand(c.text);
    FormTerminal->SendButtonClick();
    all += c.sent;
    shown.append(c.text + "~");
  }
  ExpectFarEnd(all);
  shown.append("");
  // The view shows what was typed.
  EXPECT_EQ(Lines(), shown);
}

TEST_F(TerminalSend, HexModeSendBeginsANewLineAndSendHexDoesNot) {
  SetHex(true);
  Receive("OK");
  SetCommand("AB");
  FormTerminal->SendButtonClick();
  EXPECT_EQ(Lines(), (QStringList{"4F 4B ", "AB~", ""}));
  ExpectItem(1, "AB", kBlue);
  Receive("O");
  SetCommand("41");
  FormTerminal->SendHEXButtonClick();
  EXPECT_EQ(Lines(), (QStringList{"4F 4B ", "AB~", "4F 41~", ""}));
  EXPECT_EQ(HexColumn, 0);
  ExpectFarEnd("AB\r\nA");
}

TEST_F(TerminalSend, HistoryKeepsTenNewestFirstWithoutCaseDuplicates) {
  SetCommand("VR");
  FormTerminal->SendButtonClick();
  SetCommand("vr");
  FormTerminal->SendButtonClick();
  EXPECT_EQ(History(), QStringList{"vr"});

  SetCommand("");
  FormTerminal->SendButtonClick();
  for (int i = 1; i <= 9; ++i) {
    SetCommand(QStringLiteral("C%1").arg(i));
    FormTerminal->SendButtonClick();
  }
  // Eleven distinct commands: the oldest (vr) fell out.
  EXPECT_EQ(History(), (QStringList{"C9", "C8", "C7", "C6", "C5", "C4", "C3", "C2", "C1", ""}));
  // A command sent again moves to the top, in its new letter case, and nothing drops out.
  SetCommand("c3");
  FormTerminal->SendHEXButtonClick();
  EXPECT_EQ(History(), (QStringList{"c3", "C9", "C8", "C7", "C6", "C5", "C4", "C2", "C1", ""}));
  SetCommand("");
  FormTerminal->SendButtonClick();
  EXPECT_EQ(History(), (QStringList{"", "c3", "C9", "C8", "C7", "C6", "C5", "C4", "C2", "C1"}));
  EXPECT_EQ(FormTerminal->CommandComboBox->currentIndex(), 0);

  // Enter in the box sends nothing and adds nothing.
  SetCommand("typed");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(FormTerminal->CommandComboBox->lineEdit(), &enter);
  EXPECT_EQ(History().size(), 10);
  EXPECT_FALSE(History().contains("typed"));
  pty_->ReadFor(60);
}

TEST_F(TerminalSend, SendHexTexts) {
  struct Case {
    QString text;
    std::optional<std::string> sent;  // nothing: refused or empty, view and history unchanged
  };
  const QString longest = "41" + QString(198, ' ');
  const Case cases[] = {
      {"41 42", "AB"},
      {"4142", "AB"},
      {"41\t42", "AB"},
      {"414", std::string("A\x04", 2)},
      {"4 1", std::string("\x04\x01", 2)},
      {"f", "\x0F"},
      {"0x41", std::nullopt},
      {"41 zz", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {QString(128, '0'), std::string(64, '\0')},
      {QString(130, '0'), std::nullopt},  // 65 bytes
      {longest, "A"},                     // 200 characters
      {longest + " ", std::nullopt},      // 201 characters
  };
  std::string all;
  QStringList lines;
  QStringList history;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    SetCommand(c.text);
    FormTerminal->SendHEXButtonClick();
    if (c.sent) {
      all += *c.sent;
      lines.append(c.text + "~");
      history.removeAll(c.text);
      history.prepend(c.text);
    }
    EXPECT_EQ(Lines(), lines + QStringList{""});
    EXPECT_EQ(History(), history);
  }
  ExpectFarEnd(all);
  ExpectItem(0, "41 42", kBlue);
}

TEST_F(TerminalSend, FileSendSendsCompleteLinesAndShowsThemInTeal) {
  const std::string longLine(300, 'x');
  SendFile(QByteArray("abc~\r\nabc~~\r~\r;comment\r\r") + longLine.c_str() + "\rx\ny\rtail");
  const std::uint32_t start = platform::GetTickCount();
  FormTerminal->FileSendStartButton->click();
  const std::uint32_t took = platform::GetTickCount() - start;
  ExpectFarEnd("abc\r\nabc~\r\n\r\n\r\n" + longLine.substr(0, 253) + "\r\nxy\r\n");
  EXPECT_EQ(Lines(), (QStringList{"abc~", "abc~~", "~", ";comment~", "~", QString(253, 'x') + "~", "xy~", ""}));
  ExpectItem(0, "abc", kTeal);
  ExpectItem(2, "", kTeal);
  ExpectItem(3, ";comment", kTeal);
  // 100 ms after each of the seven lines, the comment too.
  EXPECT_GE(took, 700u);
}

TEST_F(TerminalSend, FileLinesGoToTheBeginningOfTheCurrentLine) {
  SetHex(true);
  Receive("OK");
  SendFile("a\r");
  FormTerminal->FileSendStartButtonClick();
  EXPECT_EQ(Lines(), (QStringList{"a~4F 4B ", ""}));
  ExpectFarEnd("a\r\n");
}

TEST_F(TerminalSend, FileWithoutACompleteLineSendsAndShowsNothing) {
  for (const QByteArray& content : {QByteArray("one\ntwo\n"), QByteArray(), QByteArray("no end")}) {
    SendFile(content);
    FormTerminal->FileSendStartButtonClick();
  }
  SendFile("");
  FormTerminal->SendFileEdit->setText(WorkPath("missing.txt"));
  FormTerminal->FileSendStartButton->click();
  FormTerminal->SendFileEdit->setText("");
  FormTerminal->FileSendStartButton->click();
  EXPECT_EQ(Lines(), QStringList{""});
  EXPECT_TRUE(BoxTexts().empty());
  ExpectFarEnd("");
}

TEST_F(TerminalSend, FileThatCannotBeReadIsReportedBeforeAnythingIsSent) {
  const QString fifo = WorkPath("fifo");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ASSERT_TRUE(QDir(work_.path()).mkdir("folder"));
  struct Case {
    QString path;
    QString box;
  };
  const Case cases[] = {
      {WorkPath("folder"), "Cannot open file \"" + WorkPath("folder") + "\". Is a directory"},
      // Opening must not wait for a writer.
      {fifo, "Cannot open file \"" + fifo + "\". Not a regular file"},
      // Reading must end: a device that never runs dry.
      {"/dev/zero", "Cannot open file \"/dev/zero\". Not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    platform::rig::ClearMessageBoxes();
    FormTerminal->SendFileEdit->setText(c.path);
    FormTerminal->FileSendStartButton->click();
    EXPECT_EQ(BoxTexts(), std::vector<QString>{c.box});
  }
  EXPECT_EQ(Lines(), QStringList{""});
  ExpectFarEnd("");
}

TEST_F(TerminalSend, FileSendInsideARunningFileSendIsDropped) {
  SendFile("1\r2\r3\r");
  int nested = 0;
  // Runs while the first send handles its waiting messages after line 1.
  QTimer::singleShot(0, FormTerminal, [&] {
    ++nested;
    FormTerminal->FileSendStartButtonClick();
  });
  FormTerminal->FileSendStartButtonClick();
  EXPECT_EQ(nested, 1);
  ExpectFarEnd("1\r\n2\r\n3\r\n");
  EXPECT_EQ(Lines(), (QStringList{"1~", "2~", "3~", ""}));
  // Once it has ended, the next one runs.
  FormTerminal->FileSendStartButtonClick();
  ExpectFarEnd("1\r\n2\r\n3\r\n");
}

// The port is closed between two lines of a send: the send ends there. The
// view shows exactly the lines that the far end got, the port open again picks
// nothing up, and the next "File Send" is a fresh one from the file's start.
TEST_F(TerminalSend, FileSendStopsWhereThePortWasClosed) {
  struct Case {
    const char* name;
    std::function<void()> take;
  };
  const Case cases[] = {
      {"COM Close", [] { FormTerminal->CloseButtonClick(); }},
      // "COM Open" closes the open port before it opens it.
      {"COM Open", [] { FormTerminal->OpenButtonClick(); }},
      // Another window takes the port at once, as the boot-mode writer does.
      {"COM Close, then opened elsewhere",
       [] {
         FormTerminal->CloseButtonClick();
         TCommX* port = FormMain->CommX1;
         port->PortOpen();
         port->Tag = port->PortNo();
       }},
  };
  const NumberedFile file = SendNumberedFile(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormTerminal->ClearButtonClick();
    AtShownLines(3, "0\r\n1\r\n2\r\n", c.take);
    FormTerminal->FileSendStartButtonClick();
    const QStringList stopped{"0~", "1~", "2~", "File Send stopped at line 4: port closed", ""};
    EXPECT_EQ(Lines(), stopped);
    // The far end gets nothing of the stopped send once the port is open
    // again, and the next send is the whole file.
    if (FormMain->CommX1->Tag == 0) FormTerminal->OpenButtonClick();
    EXPECT_EQ(Lines(), stopped);
    FormTerminal->ClearButtonClick();
    FormTerminal->FileSendStartButtonClick();
    EXPECT_EQ(Lines(), file.shown);
    ExpectFarEnd(file.sent);
  }
}

// A port object whose transmit runs `onBlock` first, in the window thread as
// its own wait for room in the queue runs messages; a block it turns down is
// refused while the port stays open, one it takes goes on to the line.
class ScriptedSendPort : public TCommX {
 public:
  std::function<bool(int block)> onBlock;
  int blocks = 0;
  bool TransBlock(const void* Data, int BufSize) override {
    if (onBlock && !onBlock(++blocks)) return false;
    return TCommX::TransBlock(Data, BufSize);
  }
};

TEST_F(TerminalSend, FileSendStopsAtALineThatDoesNotGoOut) {
  struct Case {
    const char* name;
    std::function<bool(ScriptedSendPort&, int block)> onBlock;
    std::string received;
    QString stop;
  };
  // A close discards what the transmit thread has not written yet, so the
  // close cases take it only once the far end holds the lines sent before.
  const Case cases[] = {
      {"refused", [](ScriptedSendPort&, int block) { return block < 3; }, "1\r\n2\r\n",
       "File Send stopped at line 4: line could not be sent"},
      {"COM Close while waiting for room",
       [this](ScriptedSendPort&, int block) {
         if (block == 3) {
           ExpectFarEnd("1\r\n2\r\n");
           FormTerminal->CloseButtonClick();
         }
         return true;
       },
       "", "File Send stopped at line 4: port closed"},
      // The line went out on the new opening; the send is over all the same.
      {"COM Close and opened elsewhere while waiting for room",
       [this](ScriptedSendPort& port, int block) {
         if (block == 3) {
           ExpectFarEnd("1\r\n2\r\n");
           FormTerminal->CloseButtonClick();
           port.PortOpen();
           port.Tag = port.PortNo();
         }
         return true;
       },
       "3\r\n", "File Send stopped at line 4: port closed"},
  };
  FormTerminal->CloseButtonClick();
  SendFile("1\r;note\r2\r3\r4\r");
  TCommX* const real = FormMain->CommX1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormTerminal->ClearButtonClick();
    ScriptedSendPort port;
    port.SetPortNo(pty_->PortNumber());
    port.SetBitRate(115200);
    port.SetFlowCtrl(cfcNone);
    port.PortOpen();
    port.Tag = port.PortNo();
    port.onBlock = [&](int block) { return c.onBlock(port, block); };
    FormMain->CommX1 = &port;
    FormTerminal->FileSendStartButtonClick();
    FormMain->CommX1 = real;
    EXPECT_EQ(Lines(), (QStringList{"1~", ";note~", "2~", c.stop, ""}));
    ExpectFarEnd(c.received);
  }
}

// Closing the main window ends the run: the send stops before its next line
// rather than going on with no window on screen.
TEST_F(TerminalSend, ClosingTheProgramEndsAFileSendBeforeItsNextLine) {
  SendFile("1\r2\r3\r");
  FormMain->show();
  bool closed = false;
  // Runs while the send handles its waiting messages after line 1.
  QTimer::singleShot(0, FormMain, [&] { closed = FormMain->close(); });
  FormTerminal->FileSendStartButtonClick();
  EXPECT_TRUE(closed);
  ExpectFarEnd("1\r\n");
  EXPECT_EQ(Lines(), (QStringList{"1~", ""}));
}

// "Send" and "Send HEX" still show and keep the history; a file send stops at
// its first line and says so.
TEST_F(TerminalSend, SendingOnAClosedPortStillShowsAndKeepsHistory) {
  FormTerminal->CloseButtonClick();
  SetCommand("VR");
  FormTerminal->SendButtonClick();
  SetCommand("41");
  FormTerminal->SendHEXButtonClick();
  SendFile(";comment\rL\r");
  FormTerminal->FileSendStartButtonClick();
  EXPECT_EQ(Lines(), (QStringList{"VR~", "41~", "File Send stopped at line 1: port closed", ""}));
  const auto stop = Runs(2);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].color, kTeal);
  EXPECT_EQ(History(), (QStringList{"41", "VR"}));
  ExpectFarEnd("");
}

TEST_F(TerminalSend, PeriodEditValues) {
  struct Case {
    QString typed;
    QString shown;
  };
  const Case cases[] = {{"4", "120"},   {"0", "120"},         {"-7", "120"},      {"abc", "120"},
                        {"", "120"},    {"5", "5"},           {"007", "7"},       {"2147483", "2147483"},
                        {"2147484", "120"}, {"99999999999999999999", "120"}, {"1.5", "120"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    FormTerminal->TimerSendTimeEdit->setText(c.typed);
    FormTerminal->TimerSendTimeEditExit();
    EXPECT_EQ(FormTerminal->TimerSendTimeEdit->text(), c.shown);
    EXPECT_EQ(FormTerminal->SendTimer->Tag, c.shown.toInt());
  }
}

TEST_F(TerminalSend, LeavingThePeriodEditForAnotherControlTakesTheValue) {
  EXPECT_EQ(FormTerminal->SendTimer->Tag, 120);
  FormTerminal->TimerSendTimeEdit->setText("3");
  // Another window taking the focus is no exit.
  QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QCoreApplication::sendEvent(FormTerminal->TimerSendTimeEdit, &away);
  EXPECT_EQ(FormTerminal->TimerSendTimeEdit->text(), "3");
  QFocusEvent tab(QEvent::FocusOut, Qt::TabFocusReason);
  QCoreApplication::sendEvent(FormTerminal->TimerSendTimeEdit, &tab);
  EXPECT_EQ(FormTerminal->TimerSendTimeEdit->text(), "120");
  EXPECT_EQ(FormTerminal->SendTimer->Tag, 120);
}

TEST_F(TerminalSend, TimerStartWithAMissingFileDoesNothing) {
  FormTerminal->SendFileEdit->setText(WorkPath("missing.txt"));
  FormTerminal->TimerSendButton->click();
  EXPECT_EQ(FormTerminal->TimerSendButton->text(), "Timer Send Start");
  EXPECT_FALSE(FormTerminal->SendTimer->Enabled());
}

class TimedSend : public TerminalSend {
 protected:
  void SetUp() override {
    TerminalSend::SetUp();
    // Slower than the other tests, so that the timer's real-time jitter stays
    // small against the periods measured.
    platform::SetClockSpeed(20);
    // The clock time of each tick, taken before the tick's own work.
    std::function<void()> tick = FormTerminal->SendTimer->OnTimer;
    FormTerminal->SendTimer->OnTimer = [this, tick] {
      ticks_.push_back(platform::GetTickCount());
      tick();
    };
  }

  // Handles events until `count` ticks have come; returns the clock time of
  // the last of them.
  std::uint32_t WaitForTicks(std::size_t count) {
    EXPECT_TRUE(platform::rig::WaitUntil([&] { return ticks_.size() >= count; }, 10000)) << count;
    return ticks_.empty() ? 0 : ticks_[std::min(count, ticks_.size()) - 1];
  }

  std::vector<std::uint32_t> ticks_;
};

TEST_F(TimedSend, FirstSendAtOnceThenOnePeriodApartAndAChangedPeriodAtTheNextTick) {
  SendFile("T\r");
  FormTerminal->TimerSendTimeEdit->setText("5");
  FormTerminal->TimerSendTimeEditExit();
  const std::uint32_t start = platform::GetTickCount();
  FormTerminal->TimerSendButton->click();
  EXPECT_EQ(FormTerminal->TimerSendButton->text(), "Timer Send End");
  EXPECT_TRUE(FormTerminal->SendTimer->Enabled());
  const std::uint32_t first = WaitForTicks(1);
  const std::uint32_t second = WaitForTicks(2);
  FormTerminal->TimerSendTimeEdit->setText("10");
  FormTerminal->TimerSendTimeEditExit();
  const std::uint32_t third = WaitForTicks(3);
  const std::uint32_t fourth = WaitForTicks(4);
  // A timer never fires early, but a late tick may bring the next one closer:
  // the beat is counted from the first tick.
  EXPECT_LT(first - start, 1000u);
  EXPECT_GE(second - first, 4950u);
  EXPECT_LT(second - first, 6500u);
  // The changed period is taken at the next tick of the old beat and counted from there.
  EXPECT_GE(third - first, 9950u);
  EXPECT_LT(third - first, 11500u);
  EXPECT_GE(fourth - third, 9950u);
  EXPECT_LT(fourth - third, 11500u);
  // Each tick sent the file.
  EXPECT_EQ(Lines(), (QStringList{"T~", "T~", "T~", "T~", ""}));
  ExpectFarEnd("T\r\nT\r\nT\r\nT\r\n");

  // "COM Close" leaves the timer running: its ticks send nothing and say so.
  FormTerminal->CloseButtonClick();
  EXPECT_TRUE(FormTerminal->SendTimer->Enabled());
  WaitForTicks(5);
  EXPECT_EQ(Lines(), (QStringList{"T~", "T~", "T~", "T~", "File Send stopped at line 1: port closed", ""}));
  ExpectFarEnd("");
  FormTerminal->TimerSendButtonClick();
  EXPECT_EQ(FormTerminal->TimerSendButton->text(), "Timer Send Start");
  EXPECT_FALSE(FormTerminal->SendTimer->Enabled());
}

TEST_F(TimedSend, TickDuringARunningFileSendIsDropped) {
  // 55 lines take 5.5 s, longer than the 5 s period.
  QByteArray content;
  std::string expected;
  for (int i = 0; i < 55; ++i) {
    content += QByteArray::number(i) + "\r";
    expected += std::to_string(i) + "\r\n";
  }
  SendFile(content);
  FormTerminal->TimerSendTimeEdit->setText("5");
  FormTerminal->TimerSendTimeEditExit();
  const std::uint32_t start = platform::GetTickCount();
  FormTerminal->TimerSendStart();
  // The whole send runs inside the first tick, and every tick due meanwhile
  // comes during it; the send's end stops the timer.
  EXPECT_TRUE(platform::rig::WaitUntil([] { return Lines().size() > 55; }, 10000));
  FormTerminal->TimerSendStop();
  ASSERT_GT(platform::GetTickCount() - start, 5000u);
  EXPECT_EQ(Lines().size(), 56);
  ExpectFarEnd(expected);
}

// A timed send stopped by "COM Close" ends there, the timer goes on, and its
// first send after "COM Open" is the whole file from its first line.
TEST_F(TimedSend, StoppedSendIsNotResumedAndALaterTickSendsTheWholeFile) {
  const NumberedFile file = SendNumberedFile(6);
  FormTerminal->TimerSendTimeEdit->setText("5");
  FormTerminal->TimerSendTimeEditExit();
  AtShownLines(3, "0\r\n1\r\n2\r\n", [] { FormTerminal->CloseButtonClick(); });
  FormTerminal->TimerSendStart();
  const QStringList stopped{"0~", "1~", "2~", "File Send stopped at line 4: port closed"};
  EXPECT_TRUE(platform::rig::WaitUntil([&] { return Lines().mid(0, 4) == stopped; }, 10000))
      << Lines().join('|').toStdString();
  EXPECT_TRUE(FormTerminal->SendTimer->Enabled());
  FormTerminal->OpenButtonClick();
  // Any tick while the port was closed stopped at its first line; the first
  // tick after the opening sends the whole file.
  const auto endsWithTheFile = [&] {
    const QStringList lines = Lines();
    return lines.size() > 4 && lines.mid(lines.size() - file.shown.size()) == file.shown;
  };
  EXPECT_TRUE(platform::rig::WaitUntil(endsWithTheFile, 10000)) << Lines().join('|').toStdString();
  FormTerminal->TimerSendStop();
  ExpectFarEnd(file.sent);
}

class TerminalSave : public TerminalSend {
 protected:
  // What a reader of saved files prints (its Debian package has its name).
  static QByteArray ReadBack(const QString& reader, const QStringList& arguments) {
    QProcess process;
    process.start(reader, arguments);
    const bool ended = process.waitForFinished(10000);
    EXPECT_TRUE(ended) << reader.toStdString() << " (Debian package " << reader.toStdString()
                       << ") is needed: " << process.errorString().toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return ended ? process.readAllStandardOutput() : QByteArray();
  }

  // A view with every kind of item: a received line, a sent command that the
  // line cannot hold in full, a file line, HEX output.
  void FillView() {
    Receive("caf\xE9 {1}\\\r");
    SetCommand(QString::fromUtf8("VR \xE6\x97\xA5 x"));
    FormTerminal->SendButtonClick();
    SendFile("\tfile;line~\r");
    FormTerminal->FileSendStartButtonClick();
    SetHex(true);
    Receive("\x01Z");
    pty_->ReadFor(60);
  }
};

TEST_F(TerminalSave, TxtSaveWritesTheViewInTheLineCodePage) {
  FillView();
  answer_ = "view";
  WriteFile(WorkPath("view.log"), "an older and much longer file that is replaced without a question");
  FormTerminal->TxtLogSaveButton->click();
  EXPECT_EQ(ReadFile(WorkPath("view.log")), QByteArray("caf\xE9 {1}\\~\r\nVR ? x~\r\n\tfile;line~\r\n01 5A "));
  EXPECT_TRUE(BoxTexts().empty());

  const auto dialogs = platform::rig::FileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, platform::FileDialog::Kind::Save);
  EXPECT_EQ(dialogs[0].descriptions, (QStringList{"RichText (*.rtf)", "Text (*.txt ; *.log)", "All File (*.*)"}));
  EXPECT_EQ(dialogs[0].patterns, (QStringList{"*.rtf", "*.txt;*.log", "*.*"}));
  EXPECT_EQ(dialogs[0].chosen, 1);
  EXPECT_EQ(dialogs[0].defaultExt, "log");

  // A name with an extension keeps it; a cancelled dialog writes nothing.
  answer_ = "view.txt";
  FormTerminal->TxtLogSaveButtonClick();
  EXPECT_TRUE(QFile::exists(WorkPath("view.txt")));
  EXPECT_FALSE(QFile::exists(WorkPath("view.txt.log")));
  answer_ = std::nullopt;
  FormTerminal->TxtLogSaveButtonClick();
  EXPECT_EQ(QDir(work_.path()).entryList({"view*"}), (QStringList{"view.log", "view.txt"}));
  // The view did not change.
  EXPECT_EQ(Lines().size(), 4);
}

TEST_F(TerminalSave, SaveThatCannotBeWrittenIsReported) {
  WriteFile(WorkPath("plain"), "x");
  answer_ = WorkPath("plain/view.log");
  FormTerminal->TxtLogSaveButton->click();
  const auto boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].startsWith("Cannot create file \"" + WorkPath("plain/view.log") + "\". "))
      << boxes[0].toStdString();
  EXPECT_EQ(ReadFile(WorkPath("plain")), "x");
}

// Root passes every permission check. For its lifetime the window thread
// gives up the capability that lets it write into any folder (capabilities
// are per thread), so that a folder's mode holds for it as for a user.
class WithoutWriteOverride {
 public:
  WithoutWriteOverride() {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutWriteOverride() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutWriteOverride(const WithoutWriteOverride&) = delete;
  WithoutWriteOverride& operator=(const WithoutWriteOverride&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

// A folder that takes no new file but holds the files chosen: they are
// written in place; a new name there still cannot be created.
TEST_F(TerminalSave, SaveOverAFileInAFolderThatTakesNoNewFileWritesItInPlace) {
  SetCommand("VR");
  FormTerminal->SendButtonClick();
  const QString folder = WorkPath("locked");
  ASSERT_TRUE(QDir(work_.path()).mkdir("locked"));
  WriteFile(folder + "/view.log", "an older and much longer file that is replaced in place");
  WriteFile(folder + "/view.rtf", "old");
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
  {
    WithoutWriteOverride user;
    ASSERT_TRUE(user.ok());
    QFile probe(folder + "/probe");
    ASSERT_FALSE(probe.open(QIODevice::WriteOnly)) << "the folder takes new files";
    answer_ = folder + "/view.log";
    FormTerminal->TxtLogSaveButton->click();
    answer_ = folder + "/view.rtf";
    FormTerminal->RtfLogSaveButton->click();
    answer_ = folder + "/new.log";
    FormTerminal->TxtLogSaveButton->click();
  }
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  EXPECT_EQ(ReadFile(folder + "/view.log"), "VR~\r\n");
  EXPECT_TRUE(ReadFile(folder + "/view.rtf").startsWith("{\\rtf1"));
  EXPECT_EQ(BoxTexts(), std::vector<QString>{"Cannot create file \"" + folder + "/new.log\". Permission denied"});
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{"view.log", "view.rtf"}));
  pty_->ReadFor(60);
}

TEST_F(TerminalSave, RtfSaveIsReadBackAsTheViewsText) {
  FillView();
  answer_ = "view";
  FormTerminal->RtfLogSaveButton->click();
  const auto dialogs = platform::rig::FileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].chosen, 0);
  EXPECT_EQ(dialogs[0].defaultExt, "rtf");
  const QByteArray rtf = ReadFile(WorkPath("view.rtf"));
  ASSERT_TRUE(rtf.startsWith("{\\rtf1")) << rtf.toStdString();

  const QString view = FormTerminal->RichEdit1->document()->toPlainText();
  const QStringList lines = view.split('\n');
  ASSERT_EQ(lines.size(), 4);
  // Each character beyond 7 bits stands before a blank somewhere in the view.
  EXPECT_TRUE(lines[0].contains(QString::fromUtf8("\xC3\xA9 ")));
  EXPECT_TRUE(lines[1].contains(QString::fromUtf8("\xE6\x97\xA5 ")));

  QByteArray text = ReadBack("unrtf", {"--text", WorkPath("view.rtf")});
  // The reader's own header ends with a rule.
  const QByteArray rule = "-----------------\n";
  ASSERT_TRUE(text.contains(rule)) << text.toStdString();
  text = text.mid(text.indexOf(rule) + rule.size());
  // This reader prints the code page's letters as their bytes and "?" for
  // every other character beyond 7 bits.
  QString inCodePage = view;
  for (QChar& c : inCodePage) {
    if (c.unicode() > 0xFF || (c.unicode() >= 0x80 && c.unicode() < 0xA0)) c = '?';
  }
  EXPECT_EQ(QString::fromLatin1(text), inCodePage);

  // This one prints every character, a blank line between two lines of the
  // view, and a line that is all in the fixed-pitch font (the HEX line) as
  // code, indented by four blanks.
  QStringList paragraphs =
      QString::fromUtf8(ReadBack("pandoc", {"-f", "rtf", "-t", "plain", "--wrap=none", WorkPath("view.rtf")}))
          .split(QStringLiteral("\n\n"));
  ASSERT_TRUE(paragraphs.last().endsWith('\n'));
  paragraphs.last().chop(1);
  for (QString& p : paragraphs) {
    if (p.startsWith(QStringLiteral("    "))) p.remove(0, 4);
  }
  EXPECT_EQ(paragraphs, lines);

  // The fonts and colours of the view, and the characters beyond 7 bits as escapes.
  EXPECT_TRUE(rtf.contains("\\fcharset2 Webdings;")) << rtf.toStdString();
  EXPECT_TRUE(rtf.contains(" Terminal;")) << rtf.toStdString();
  EXPECT_TRUE(rtf.contains("{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue255;\\red0\\green128\\blue128;}"))
      << rtf.toStdString();
  EXPECT_TRUE(rtf.contains("\\cf1 caf\\'e9 \\{1\\}\\\\}{\\f1\\fs20\\cf1 ~}")) << rtf.toStdString();
  EXPECT_TRUE(rtf.contains("\\cf2 VR \\u26085\\'3f x}")) << rtf.toStdString();
  for (char c : rtf) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
}

TEST_F(TerminalSend, FileChoicePutsTheFullNameIntoTheEdit) {
  answer_ = "chosen.txt";
  FormTerminal->SendFileSelectButton->click();
  EXPECT_EQ(FormTerminal->SendFileEdit->text(), WorkPath("chosen.txt"));
  const auto dialogs = platform::rig::FileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, platform::FileDialog::Kind::Open);
  EXPECT_EQ(dialogs[0].descriptions, (QStringList{"*.txt", "*.log", "All Files (*.*)"}));
  EXPECT_EQ(dialogs[0].chosen, 0);
  answer_ = std::nullopt;
  FormTerminal->SendFileSelectButtonClick();
  EXPECT_EQ(FormTerminal->SendFileEdit->text(), WorkPath("chosen.txt"));
}

}  // namespace

namespace {

// The dialogs as the program shows them: Qt's modal file dialogs.
class RealFileDialogs : public TerminalSend {
 protected:
  void SetUp() override {
    TerminalSend::SetUp();
    platform::rig::ShowFileDialogs();
  }

  // Answers the dialog that the next step opens by typing `name` and
  // confirming; any question the dialog asks on top is counted and declined.
  void AnswerRealDialog(const QString& name) {
    QTimer::singleShot(0, FormTerminal, [this, name] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      filters_ = dialog->nameFilters();
      selected_ = dialog->selectedNameFilter();
      // Runs only while the dialog is still open: it asked something.
      QTimer::singleShot(200, dialog, [this, dialog] {
        while (QWidget* modal = QApplication::activeModalWidget()) {
          if (modal == dialog) {
            dialog->reject();
            break;
          }
          ++questions_;
          modal->close();
        }
      });
      dialog->selectFile(name);
      // What the dialog's Save or Open button does.
      QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    });
  }

  QStringList filters_;
  QString selected_;
  int questions_ = 0;
};

TEST_F(RealFileDialogs, SaveDialogOffersTheFiltersAndReplacesWithoutAsking) {
  SetCommand("VR");
  FormTerminal->SendButtonClick();
  WriteFile(WorkPath("real.log"), "old");
  AnswerRealDialog(WorkPath("real.log"));
  FormTerminal->TxtLogSaveButtonClick();
  EXPECT_EQ(questions_, 0);
  EXPECT_EQ(ReadFile(WorkPath("real.log")), "VR~\r\n");
  EXPECT_EQ(filters_,
            (QStringList{"RichText (*.rtf) (*.rtf)", "Text (*.txt ; *.log) (*.txt *.log)", "All File (*.*) (*)"}));
  // The operator sees the descriptions as they are given.
  EXPECT_EQ(selected_, "Text (*.txt ; *.log)");

  // A typed name without an extension gets the default one.
  AnswerRealDialog(WorkPath("typed"));
  FormTerminal->RtfLogSaveButtonClick();
  EXPECT_EQ(selected_, "RichText (*.rtf)");
  EXPECT_TRUE(ReadFile(WorkPath("typed.rtf")).startsWith("{\\rtf1"));
  pty_->ReadFor(60);
}

TEST_F(RealFileDialogs, OpenDialogOffersTheFiltersAndTakesAnExistingFile) {
  WriteFile(WorkPath("lines.txt"), "x\r");
  AnswerRealDialog(WorkPath("lines.txt"));
  FormTerminal->SendFileSelectButtonClick();
  EXPECT_EQ(FormTerminal->SendFileEdit->text(), WorkPath("lines.txt"));
  EXPECT_EQ(filters_, (QStringList{"*.txt (*.txt)", "*.log (*.log)", "All Files (*.*) (*)"}));
  EXPECT_EQ(selected_, "*.txt");
}

}  // namespace
