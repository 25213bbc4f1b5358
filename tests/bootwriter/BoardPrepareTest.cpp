// Board preparation and the hidden file picker, in the whole updater.
#include "BootRig.h"
#include "Controls.h"
#include "Resources.h"
#include "SRecordLoad.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <QFile>
#include <QLabel>

namespace {

using BoardPrepareTest = BootRig;

// Expected result of preparing one board with a given ShortRfu and BlockVersion: the caption text
// before the port, the resource name of the firmware loaded, the boot program's byte count and the
// selected BPSRadioGroup index.
struct PrepareCase {
  int board;
  int shortRfu;
  int blockVersion;
  const char* captionStart;
  const char* firmware;
  std::size_t bootSize;
  int timing;  // BPSRadioGroup index
};

TEST_F(BoardPrepareTest, EachBoardAndVariantGetsItsImagesPicturesAndTiming) {
  // The main-board rows show how the variant is chosen. With ShortRfu 0, BlockVersion 0 gives the
  // NONE image, while 1 and 41 give the B image. ShortRfu 1 gives R at BlockVersion 0, and
  // ShortRfu 2 gives Q at BlockVersion 41. Only the main board uses timing index 1, and only the
  // panel's boot program is 2830 bytes.
  const std::vector<PrepareCase> cases = {
      {0, 0, 0, "MainBoard  [", "MAIN_NONE_SH_9300", 2806, 1},
      {0, 0, 1, "MainBoard  [", "MAIN_B_SH_9300", 2806, 1},
      {0, 0, 41, "MainBoard  [", "MAIN_B_SH_9300", 2806, 1},
      {0, 1, 0, "MainBoard  [", "MAIN_R_SH_9300", 2806, 1},
      {0, 2, 41, "MainBoard  [", "MAIN_Q_SH_9300", 2806, 1},
      {1, 1, 1, "Decoder  [", "DECORD_SH_9300", 2806, 0},
      {2, 0, 0, "Panel  [", "PANEL_SH_9300", 2830, 0},
  };
  // Read once, before the loop: each expected caption is the prefix, then this port text, then
  // "]". So no preparation may change the combo box.
  const QString port = FormMain->ComPortComboBox->currentText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    FormMain->ShortRfu = c.shortRfu;
    FormMain->BlockVersion = c.blockVersion;
    // Deleting the dump before each preparation makes the open below prove that this preparation
    // wrote memmem.mem, not an earlier case.
    QFile::remove(QStringLiteral("memmem.mem"));
    ChooseBoard(c.board);

    const QString caption = QString::fromLatin1(c.captionStart) + port + "]";
    EXPECT_EQ(FormSHBoot->windowTitle(), caption);
    EXPECT_EQ(Tag(FormSHBoot), c.board);
    // LogFrom returns the lines from the last exact match, so a non-empty result means the line
    // with caption and firmware name was logged.
    EXPECT_TRUE(LogFrom("Initial for " + caption + "(" + c.firmware + ")").size() >= 1);
    EXPECT_EQ(platform::ItemIndex(FormSHBoot->BPSRadioGroup), c.timing);
    EXPECT_EQ(FormSHBoot->BootStream->Size(), c.bootSize);
    EXPECT_EQ(FormSHBoot->BootEchoStream->Bytes(), FormSHBoot->BootStream->Bytes());

    QByteArray text = LoadResource(QString::fromLatin1(c.firmware));
    TMemoryStream expected;
    // Builds the expected image independently, with the same loader and the size 0x40000 (262144
    // bytes) that the dump's length is checked against.
    srec::LoadFirmwareText(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), expected, 0x40000);
    EXPECT_TRUE(FormSHBoot->FirmStream->Bytes() == expected.Bytes());
    QFile dump(QStringLiteral("memmem.mem"));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    QByteArray dumped = dump.readAll();
    EXPECT_EQ(dumped.size(), 0x40000);
    EXPECT_TRUE(std::equal(expected.Bytes().begin(), expected.Bytes().end(),
                           reinterpret_cast<const std::uint8_t*>(dumped.constData())));
    for (QLabel* picture : {FormSHBoot->BottomImage, FormSHBoot->Dipsw1Image, FormSHBoot->DipSw2Image})
      EXPECT_FALSE(picture->pixmap().isNull()) << picture->objectName().toStdString();
  }
  // No message box may open across all seven preparations; if one did, the joined texts are
  // printed.
  EXPECT_TRUE(BoxTexts().isEmpty()) << BoxTexts().join('|').toStdString();
}

TEST_F(BoardPrepareTest, BoardChangeResetsFileNameAndProgressOnly) {
  // The tag is -1 before any choice, which is what makes the first ChooseBoard count as a change.
  ASSERT_EQ(Tag(FormSHBoot), -1);
  FormSHBoot->MotFileNameEdit->setText(QStringLiteral("x.mot"));
  FormSHBoot->FirmWriteProgressBar->setValue(7);
  ChooseBoard(1);  // the first choice is always a change
  EXPECT_EQ(FormSHBoot->MotFileNameEdit->text(), QString());
  EXPECT_EQ(FormSHBoot->FirmWriteProgressBar->value(), 0);

  FormSHBoot->MotFileNameEdit->setText(QStringLiteral("x.mot"));
  FormSHBoot->FirmWriteProgressBar->setValue(7);
  // Counting the log lines first lets the test show that choosing the same board again still adds
  // lines.
  int logLines = static_cast<int>(GeneralLog.size());
  ChooseBoard(1);  // the same board again: rebuilt and logged, progress kept
  EXPECT_GT(GeneralLog.size(), logLines);
  EXPECT_EQ(FormSHBoot->FirmWriteProgressBar->value(), 7);
  EXPECT_EQ(FormSHBoot->MotFileNameEdit->text(), QStringLiteral("x.mot"));

  // Another number only stores it: caption, images and timing stay.
  const QString caption = FormSHBoot->windowTitle();
  const auto image = FormSHBoot->FirmStream->Bytes();
  // Number 3 is none of the three boards. The tag becomes 3 and progress drops to 0, but the
  // caption, the firmware image and the decoder's timing index 0 stay.
  FormSHBoot->BoardInitialize(3);
  EXPECT_EQ(Tag(FormSHBoot), 3);
  EXPECT_EQ(FormSHBoot->windowTitle(), caption);
  EXPECT_TRUE(FormSHBoot->FirmStream->Bytes() == image);
  EXPECT_EQ(platform::ItemIndex(FormSHBoot->BPSRadioGroup), 0);
  EXPECT_EQ(FormSHBoot->FirmWriteProgressBar->value(), 0);
}

// With no port listed, the port text is empty, so nothing appears between the brackets.
TEST_F(BoardPrepareTest, EmptyPortListGivesEmptyBrackets) {
  FormMain->ComPortComboBox->clear();
  FormSHBoot->BoardInitialize(0);
  EXPECT_EQ(FormSHBoot->windowTitle(), QStringLiteral("MainBoard  []"));
}

// The cases show the rule. The text before the first lower-case ".mot" must be at least three
// characters long and end in an upper-case B with no digit before it. For example, "x_B.mot"
// passes, and "ZT9300K_4031B.mot" fails on the 1 before B.
TEST(FileNameRuleTest, MainBoardNamesNeedAnUpperCaseBWithoutADigitBeforeIt) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"ZT9300K_CT_01_403A_B.mot", true},
      {"x_B.mot", true},
      {"xB.mot", false},  // fewer than three characters before ".mot"
      {"/fw/ZT9300K_403AB.mot", true},
      {"ZT9300K_4031B.mot", false},  // a digit before the B
      {"ZT9300K_403A_b.mot", false},
      {"ZT9300K_403A_B.MOT", false},
      {"ZT9300K_403A.mot", false},
      {"A_B.mot.old_4B.mot", true},  // the first ".mot" counts
      {"", false},
  };
  for (const auto& [name, allowed] : cases)
    EXPECT_EQ(MainBoardFirmwareNameAllowed(QString::fromLatin1(name)), allowed) << name;
}

// The picker is driven through RigAnswer with one allowed and one refused name. Only the main
// board at BlockVersion 1 refuses the bad name; other combinations load it, and an empty answer is
// a cancel.
TEST_F(BoardPrepareTest, FilePickerAppliesTheNameRuleOnlyForTheMainBoardWithBlockVersionOne) {
  const QString good = work_->filePath(QStringLiteral("ZT9300K_CT_01_403A_B.mot"));
  const QString bad = work_->filePath(QStringLiteral("ZT9300K_CT_01_4031B.mot"));
  for (const QString& path : {good, bad}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The S1 record puts data bytes AA, BB and FF at 0x0100 to 0x0102, which the byte checks below
    // read back.
    f.write("S00600004844521B\r\nS1050100AABBFF\r\nS9030000FC\r\n");
  }
  QString answer;
  // The picker returns whatever answer holds when it is called, so each step sets answer before
  // clicking.
  FormSHBoot->OpenDialog1.RigAnswer = [&answer] { return answer; };

  ChooseBoard(0);
  // BlockVersion is set after ChooseBoard, so the name rule takes it at click time.
  FormMain->BlockVersion = 1;
  answer = bad;
  const auto before = FormSHBoot->FirmStream->Bytes();
  FormSHBoot->DotButtonClick();
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("ILLEGAL OPERATION !")});
  EXPECT_EQ(FormSHBoot->MotFileNameEdit->text(), QString());
  EXPECT_FALSE(FormSHBoot->WriteButton->isEnabled());
  EXPECT_TRUE(FormSHBoot->FirmStream->Bytes() == before);

  answer = good;
  FormSHBoot->DotButtonClick();
  EXPECT_EQ(FormSHBoot->MotFileNameEdit->text(), good);
  EXPECT_TRUE(FormSHBoot->WriteButton->isEnabled());
  EXPECT_EQ(FormSHBoot->FirmStream->Bytes()[0x100], 0xAA);
  EXPECT_EQ(FormSHBoot->FirmStream->Bytes()[0x102], 0xFF);

  // Any other BlockVersion, or another board: every name goes.
  for (int board : {0, 1}) {
    // Board 0 with BlockVersion 41, then board 1 with BlockVersion 1: each lacks one of the two
    // conditions, so the bad name loads and 0x101 holds BB.
    FormMain->BlockVersion = board == 0 ? 41 : 1;
    FormSHBoot->BoardInitialize(board);
    answer = bad;
    platform::rig::ClearMessageBoxes();
    FormSHBoot->DotButtonClick();
    EXPECT_TRUE(BoxTexts().isEmpty()) << board;
    EXPECT_EQ(FormSHBoot->FirmStream->Bytes()[0x101], 0xBB) << board;
  }

  // Cancel changes nothing.
  answer.clear();
  FormSHBoot->MotFileNameEdit->setText(QStringLiteral("kept"));
  FormSHBoot->DotButtonClick();
  EXPECT_EQ(FormSHBoot->MotFileNameEdit->text(), QStringLiteral("kept"));
}

// The second record stops the load with the format error at address 040000, and the part built
// before it stays. WRITE START still refuses with "Not Found Firmware File" and leaves BootState
// at 0. A new ChooseBoard makes a full write succeed again.
TEST_F(BoardPrepareTest, StoppedLoadKeepsWriteStartFromRunningUntilTheNextPreparation) {
  const QString broken = work_->filePath(QStringLiteral("broken.mot"));
  {
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("S1050100AABBFF\r\nS2060400000102B6\r\n");
  }
  FormSHBoot->OpenDialog1.RigAnswer = [&broken] { return broken; };
  ChooseBoard(1);
  FormSHBoot->DotButtonClick();
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Illegal S Format (adrs 040000) [0102B6]")});
  ASSERT_GT(FormSHBoot->FirmStream->Size(), 0u) << "the partly built image stays";

  platform::rig::ClearMessageBoxes();
  FormSHBoot->WriteButtonClick();
  EXPECT_EQ(FormSHBoot->BootState, 0);
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Not Found Firmware File")});
  // value(1) is the line right after the last WRITE click line, or an empty text when none
  // follows.
  EXPECT_EQ(LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked")).value(1), QStringLiteral(" .mot data none!"));

  ChooseBoard(1);
  platform::rig::ClearMessageBoxes();
  // Preparing again replaced the partial image with the board's own firmware, so this write runs
  // to its end with no box.
  ASSERT_TRUE(WriteAndWait());
  EXPECT_TRUE(BoxTexts().isEmpty()) << BoxTexts().join('|').toStdString();
}

TEST_F(BoardPrepareTest, MissingFileGivesItsMessageAndAnEmptyImage) {
  FormSHBoot->OpenDialog1.RigAnswer = [] { return QStringLiteral("/nonexistent/fw.mot"); };
  ChooseBoard(2);
  FormSHBoot->DotButtonClick();
  // A path that cannot be opened gives a box that names it and leaves the firmware stream empty.
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Not Found Firmware File [/nonexistent/fw.mot]")});
  EXPECT_EQ(FormSHBoot->FirmStream->Size(), 0u);
}

TEST_F(BoardPrepareTest, OkButtonLogsAndHides) {
  ChooseBoard(2);
  ASSERT_TRUE(FormSHBoot->isVisible());
  // Hides the writer window and logs exactly one close line that carries the current caption.
  FormSHBoot->BitBtn1Click();
  EXPECT_FALSE(FormSHBoot->isVisible());
  EXPECT_EQ(LogFrom("[OK](FormSHBoot) clicked. Close " + FormSHBoot->windowTitle()).size(), 1);
}

}  // namespace
