// The COM port search, the terminal's port operations and the routing of
// received bytes, on pseudo-terminals listed as COM ports.
#include "Clock.h"
#include "Controls.h"
#include "CommX.h"
#include "PortMap.h"
#include "PtyPair.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UpdaterRig.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>

#include <deque>
#include <memory>
#include <string>

namespace {

class Ports : public UpdaterRig {
 protected:
  void SetUp() override {
    UpdaterRig::SetUp();
    // The port operations' fixed sleeps (200 and 500 ms) need not be waited.
    platform::SetClockSpeed(50);
    PrepareUnpackedFiles();
  }
  void TearDown() override {
    UpdaterRig::TearDown();
    platform::comm::SetSysClassTtyFolder("");
    platform::SetClockSpeed(1);
  }

  QStringList ComboEntries() const {
    QStringList entries;
    for (int i = 0; i < FormMain->ComPortComboBox->count(); ++i) entries.append(FormMain->ComPortComboBox->itemText(i));
    return entries;
  }

  static QString Entry(const PtyPair& pty) {
    return QStringLiteral("COM%1(%2)").arg(pty.PortNumber()).arg(QString::fromStdString(pty.SlavePath()));
  }

  QStringList TerminalLines() const {
    QStringList lines;
    for (QTextBlock b = FormTerminal->RichEdit1->document()->begin(); b.isValid(); b = b.next()) lines.append(b.text());
    return lines;
  }
};

TEST_F(Ports, SearchListsEveryPortAndSelectsTheLast) {
  PtyPair first;
  PtyPair second;
  StartUpdater();
  const QStringList entries = ComboEntries();
  ASSERT_GE(entries.size(), 2);
  // The rig's ports come after the machine's own, in the order given.
  EXPECT_EQ(entries.mid(entries.size() - 2), (QStringList{Entry(first), Entry(second)}));
  EXPECT_EQ(FormMain->ComPortComboBox->currentIndex(), entries.size() - 1);
  EXPECT_EQ(FormMain->CommX1->PortNo(), second.PortNumber());
  EXPECT_TRUE(FormMain->Memo1->toPlainText().endsWith(QString::fromStdString(second.SlavePath())));
  const QStringList file = LogFileTexts("ZT9300Updater_Log.txt");
  EXPECT_EQ(file.mid(file.size() - 2), (QStringList{"[COM SEARCH](FormMain) start", "COMM select  " + Entry(second)}));

  // The operator picks the first; a new search rebuilds the list and picks
  // the last again.
  FormMain->ComPortComboBox->setCurrentIndex(entries.size() - 2);
  FormMain->ComPortComboBoxChange();
  EXPECT_EQ(FormMain->CommX1->PortNo(), first.PortNumber());
  FormMain->ComSearchButtonClick();
  EXPECT_EQ(ComboEntries(), entries);
  EXPECT_EQ(FormMain->CommX1->PortNo(), second.PortNumber());
}

TEST_F(Ports, SearchWithoutPortsTellsTheOperator) {
  if (!platform::comm::ListSerialPorts().empty()) GTEST_SKIP() << "this machine has serial ports of its own";
  StartUpdater();
  EXPECT_EQ(BoxTexts(), std::vector<QString>{"Can Not Find COM Port!"});
  EXPECT_EQ(ComboEntries(), QStringList{});
  EXPECT_EQ(FormMain->CommX1->PortNo(), 1);
  const QStringList file = LogFileTexts("ZT9300Updater_Log.txt");
  EXPECT_EQ(file.mid(file.size() - 2), (QStringList{"[COM SEARCH](FormMain) start", "Can Not Find COM Port!"}));
}

TEST_F(Ports, SearchTellsAListThatCannotBeReadFromAnEmptyOne) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString empty = scratch.filePath(QStringLiteral("empty"));
  ASSERT_TRUE(QDir().mkpath(empty));
  const QString file = scratch.filePath(QStringLiteral("file"));
  WriteFile(file, "not a folder\n");
  struct Case {
    const char* name;
    QString folder;
    const char* text;  // logged and shown
    const char* box;
  };
  const Case cases[] = {
      {"a regular file", file, "SERIALCOMM open errpr", "Error! Please check serial connection."},
      {"a missing folder", scratch.filePath(QStringLiteral("missing")), "SERIALCOMM open errpr",
       "Error! Please check serial connection."},
      {"an empty folder", empty, "Can Not Find COM Port!", "Can Not Find COM Port!"},
  };
  StartUpdater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::comm::SetSysClassTtyFolder(c.folder.toStdString());
    FormMain->ComPortComboBox->addItem(QStringLiteral("COM3(/dev/ttyS2)"));
    FormMain->Memo1->setPlainText(QStringLiteral("/dev/ttyS2"));
    FormMain->CommX1->SetPortNo(7);
    platform::rig::ClearMessageBoxes();
    FormMain->ComSearchButtonClick();
    EXPECT_EQ(BoxTexts(), std::vector<QString>{QString::fromLatin1(c.box)});
    EXPECT_EQ(ComboEntries(), QStringList{});
    EXPECT_TRUE(FormMain->Memo1->toPlainText().isEmpty());
    EXPECT_EQ(FormMain->CommX1->PortNo(), 7);
    const QStringList saved = LogFileTexts("ZT9300Updater_Log.txt");
    EXPECT_EQ(saved.mid(saved.size() - 2), (QStringList{"[COM SEARCH](FormMain) start", QString::fromLatin1(c.text)}));
  }
}

TEST_F(Ports, PortNumberFromTheChosenEntry) {
  struct Case {
    const char* entry;
    int portNo;  // 7: unchanged
  };
  const Case cases[] = {{"COM3(/dev/ttyS2)", 3}, {"COM12(/dev/ttyS11)", 12}, {"COM1001", 1001},
                        {"COMX(/dev/x)", 7},     {"COM(/dev/x)", 7},        {"(/dev/ttyUSB0)", 7},
                        {"COM0(/dev/x)", 7},     {"", 7}};
  StartUpdater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    FormMain->CommX1->SetPortNo(7);
    FormMain->ComPortComboBox->clear();
    if (*c.entry != '\0') FormMain->ComPortComboBox->addItem(QString::fromLatin1(c.entry));
    FormMain->ComPortComboBoxChange();
    EXPECT_EQ(FormMain->CommX1->PortNo(), c.portNo);
    EXPECT_EQ(WithoutStamp(GeneralLog.last()), "COMM select  " + QString::fromLatin1(c.entry));
  }
}

TEST_F(Ports, TerminalOpenAndCloseKeepThePortStateInStep) {
  PtyPair pty;
  StartUpdater();
  TCommX* port = FormMain->CommX1;
  port->SetBitRate(9600);
  port->SetStopBit(csb2);

  FormTerminal->OpenButtonClick();
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->Tag, pty.PortNumber());
  EXPECT_FALSE(FormTerminal->OpenButton->isEnabled());
  EXPECT_TRUE(FormTerminal->CloseButton->isEnabled());
  for (QWidget* send : {FormTerminal->SendButton, FormTerminal->SendHEXButton, FormTerminal->FileSendStartButton,
                        FormTerminal->TimerSendButton}) {
    EXPECT_TRUE(send->isEnabled());
  }
  const PtyPair::LineSettings line = pty.SlaveSettings();
  EXPECT_EQ(line.rate, 115200u);
  EXPECT_EQ(line.stopBits, 1);
  EXPECT_FALSE(line.rtsCts);
  EXPECT_FALSE(line.xonXoff);

  // Open while open: closed and opened again, the last opening wins.
  port->SetBitRate(19200);
  FormTerminal->OpenButtonClick();
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->Tag, pty.PortNumber());
  EXPECT_EQ(pty.SlaveSettings().rate, 115200u);

  FormTerminal->CloseButtonClick();
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->Tag, 0);
  EXPECT_TRUE(FormTerminal->OpenButton->isEnabled());
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
  EXPECT_FALSE(FormTerminal->SendButton->isEnabled());

  // Close on a closed port still sets the state.
  FormTerminal->CloseButton->setEnabled(true);
  FormTerminal->CloseButtonClick();
  EXPECT_EQ(port->Tag, 0);
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
}

TEST_F(Ports, FailedOpenLeavesTheCloseButtonEnabledUntilClose) {
  StartUpdater();
  // A number the port map has no entry for.
  FormMain->CommX1->SetPortNo(99999999);
  EXPECT_THROW(FormTerminal->OpenButtonClick(), ECommError);
  EXPECT_FALSE(FormMain->CommX1->IsOpen());
  EXPECT_EQ(FormMain->CommX1->Tag, 0);
  EXPECT_FALSE(FormTerminal->OpenButton->isEnabled());
  EXPECT_TRUE(FormTerminal->CloseButton->isEnabled());
  EXPECT_FALSE(FormTerminal->SendButton->isEnabled());
  FormTerminal->CloseButtonClick();
  EXPECT_TRUE(FormTerminal->OpenButton->isEnabled());
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());

  // Pressed by the operator: the error ends the handler and is shown.
  platform::rig::ClearMessageBoxes();
  FormTerminal->OpenButton->click();
  EXPECT_EQ(BoxTexts(), std::vector<QString>{"Can not open the COM port"});
  EXPECT_TRUE(FormTerminal->CloseButton->isEnabled());
}

TEST_F(Ports, ReceivedLinesReachTheTerminalWhileItHoldsThePort) {
  PtyPair pty;
  StartUpdater();
  FormTerminal->OpenButtonClick();
  ASSERT_TRUE(pty.Write("OK\r\n"));
  EXPECT_TRUE(platform::rig::WaitUntil([&] { return TerminalLines().first() == "OK~"; }, 20000)) << TerminalLines().join('|').toStdString();
  FormTerminal->CloseButtonClick();
}

// A port whose reads hand out prepared chunks, so that the routing of one
// chunk can be followed byte by byte.
class ScriptedPort : public TCommX {
 public:
  std::deque<std::string> chunks;
  int shortBy = 0;  // the read returns this many bytes fewer than asked
  bool fail = false;
  int reads = 0;
  int ReceiveBlock(void* Buf, int MaxSize) override {
    ++reads;
    if (fail || chunks.empty()) return -1;
    std::string chunk = chunks.front();
    chunks.pop_front();
    const int n = std::min<int>(static_cast<int>(chunk.size()), MaxSize - shortBy);
    std::memcpy(Buf, chunk.data(), static_cast<std::size_t>(std::max(n, 0)));
    return n;
  }
};

class Routing : public Ports {
 protected:
  void SetUp() override {
    Ports::SetUp();
    StartUpdater();
    real_ = FormMain->CommX1;
    FormMain->CommX1 = &scripted_;
  }
  void TearDown() override {
    FormMain->CommX1 = real_;
    Ports::TearDown();
  }
  void Deliver(const std::string& chunk) {
    scripted_.chunks.push_back(chunk);
    FormMain->CommX1Receive(&scripted_, static_cast<int>(chunk.size()));
  }
  ScriptedPort scripted_;
  TCommX* real_ = nullptr;
};

TEST_F(Routing, ChunkWithNoConsumerIsReadAndDropped) {
  Deliver("OK\r");
  EXPECT_EQ(scripted_.reads, 1);
  EXPECT_TRUE(scripted_.chunks.empty());
  EXPECT_EQ(TerminalLines(), QStringList{""});
  EXPECT_EQ(RxLineLen, 0);
}

TEST_F(Routing, TerminalGetsWhatTheReadReturned) {
  FormTerminal->CloseButton->setEnabled(true);
  Deliver("AB\r");
  EXPECT_EQ(TerminalLines(), (QStringList{"AB~", ""}));
  scripted_.shortBy = 2;
  Deliver("CDE\r");
  EXPECT_EQ(RxLineLen, 2);
  scripted_.fail = true;
  Deliver("xyz");
  EXPECT_EQ(RxLineLen, 2);
}

}  // namespace

namespace {

TEST_F(Routing, BootWriterAndTerminalBothGetEveryByte) {
  // The boot writer holds the port and waits for the answer to its bit-rate
  // adjustment; it keeps the terminal's close button enabled meanwhile.
  FormTerminal->CloseButton->setEnabled(true);
  FormSHBoot->BootState = 12;
  Deliver(std::string("x\0y\r", 4));
  const int bootState = FormSHBoot->BootState;
  // The posted step of the boot writer is not wanted here.
  FormSHBoot->BootState = 0;
  EXPECT_EQ(bootState, 14);
  EXPECT_EQ(GeneralLogTexts().count("AdjustBitRate OK"), 1);
  EXPECT_EQ(TerminalLines(), (QStringList{QString::fromLatin1("x\0y~", 4), ""}));
}

}  // namespace

namespace {

TEST_F(Routing, CheckEndingInsideAChunkGetsNoLaterByte) {
  // A running version check that took the port through the terminal.
  FormTerminal->CloseButton->setEnabled(true);
  SetTag(FormMain->ConnectTestBitBtn, 1);
  Deliver("VER-C9300_Main_403A D3N5A x\rVER-P:_603A\rTAIL\r");
  // The check completed at the second CR and gave the port back there
  // ("Abort" clicks "COM Close"): neither it nor the terminal got the rest.
  EXPECT_EQ(Tag(FormMain->ConnectTestBitBtn), 0);
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
  EXPECT_EQ(FormMain->PanelVerStr, "603A");
  EXPECT_TRUE(FormMain->VR_str.isEmpty());
  EXPECT_EQ(TerminalLines(), (QStringList{"VER-C9300_Main_403A D3N5A x~", "VER-P:_603A~", ""}));
  EXPECT_EQ(RxLineLen, 0);
}

}  // namespace
