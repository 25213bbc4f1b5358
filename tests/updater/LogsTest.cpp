// The general and per-receiver logs: entries, files, encodings, switching
// receivers and what happens when a file cannot be used.
#include "UnitMain.h"
#include "UpdaterRig.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <unistd.h>

namespace {

// Files are prepared in SetUp, but each test starts the updater itself, so that it can first put
// logs or folders into the work folder.
class Logs : public UpdaterRig {
 protected:
  void SetUp() override {
    UpdaterRig::SetUp();
    PrepareUnpackedFiles();
  }

  void EnterSerialNumber(const QString& text) {
    FormMain->SerialNumberEdit->setText(text);
    // Calls the exit handler directly, as leaving the edit would, so the serial-number change runs
    // without any focus events.
    FormMain->SerialNumberEditExit();
  }
};

TEST_F(Logs, EntriesAreStampedLinesEndingInCrLf) {
  StartUpdater();
  platform::rig::ClearMessageBoxes();
  FormMain->LogFileAdd(QString());
  FormMain->LogFileAdd(QStringLiteral("first"));
  FormMain->LogFileAdd(QStringLiteral("second"));
  const QStringList memory = GeneralLogTexts();
  // At least three entries, because start-up may already have logged lines before these.
  ASSERT_GE(memory.size(), 3);
  EXPECT_EQ(memory.mid(memory.size() - 3), (QStringList{QString(), "first", "second"}));
  // An empty text is the stamp and its blank.
  EXPECT_EQ(GeneralLog[GeneralLog.size() - 3].size(), 24);

  // Without a serial number only the general log is written.
  FormMain->LogFileSave(3);
  // With 3 and no serial number, the file holds exactly the lines in memory, and it is the only
  // file in the work folder.
  EXPECT_EQ(LogFileTexts(QStringLiteral("ZT9300Updater_Log.txt")), memory);
  EXPECT_EQ(QDir(work_.path()).entryList(QDir::Files), QStringList{"ZT9300Updater_Log.txt"});
  EXPECT_TRUE(ReceiverLog.isEmpty());
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(Logs, GeneralLogContinuesAcrossRunsAndIsRewrittenWhenDeleted) {
  // The line written before start-up is loaded, so the general log opens with it.
  WriteFile(WorkPath("ZT9300Updater_Log.txt"), "2026/01/02 03:04:05.006 an earlier run\r\n");
  StartUpdater();
  EXPECT_EQ(GeneralLogTexts().first(), "an earlier run");

  FormMain->LogFileSave(1);
  // The save with 1 writes the whole log from memory, so the deleted file comes back with the
  // earlier run's line first.
  QFile::remove(WorkPath("ZT9300Updater_Log.txt"));
  FormMain->LogFileAdd(QStringLiteral("after the delete"));
  FormMain->LogFileSave(1);
  const QStringList file = LogFileTexts(QStringLiteral("ZT9300Updater_Log.txt"));
  EXPECT_EQ(file.first(), "an earlier run");
  EXPECT_EQ(file.last(), "after the delete");
  EXPECT_EQ(file, GeneralLogTexts());
}

TEST_F(Logs, ReceiverLogFollowsTheSerialNumber) {
  // B's file exists before start-up, so its old line must come before the change entry.
  WriteFile(WorkPath("09710002_Log.txt"), "2026/01/02 03:04:05.006 B before\r\n");
  StartUpdater();
  // No serial number: bit 2 does nothing.
  FormMain->LogFileOpen(2);
  FormMain->LogFileSave(2);
  // With no serial number, no receiver file named after an empty number is made.
  EXPECT_FALSE(QFile::exists(WorkPath("_Log.txt")));

  EnterSerialNumber(QStringLiteral("09680001"));
  FormMain->LogFileAdd(QStringLiteral("for A"));
  EnterSerialNumber(QStringLiteral("09710002"));
  FormMain->LogFileAdd(QStringLiteral("for B"));
  FormMain->LogFileSave(3);

  EXPECT_EQ(LogFileTexts("09680001_Log.txt"), (QStringList{"SerialNumbrt Change to 09680001", "for A"}));
  EXPECT_EQ(LogFileTexts("09710002_Log.txt"),
            (QStringList{"B before", "SerialNumbrt Change to 09710002", "for B"}));
  const QStringList general = LogFileTexts("ZT9300Updater_Log.txt");
  EXPECT_TRUE(general.contains("SerialNumbrt Change to 09680001"));
  EXPECT_EQ(general.mid(general.size() - 2), (QStringList{"SerialNumbrt Change to 09710002", "for B"}));

  // Back to A: its log is loaded again and continues.
  EnterSerialNumber(QStringLiteral("09680001"));
  // The change entry reaches A's file without a LogFileSave call, so entering a number saves its
  // log at once.
  EXPECT_EQ(LogFileTexts("09680001_Log.txt"),
            (QStringList{"SerialNumbrt Change to 09680001", "for A", "SerialNumbrt Change to 09680001"}));

  // An empty number: the general log only, from then on.
  EnterSerialNumber(QString());
  FormMain->LogFileAdd(QStringLiteral("nobody's"));
  FormMain->LogFileSave(3);
  // The emptied number ends the receiver log, so A's file gets none of the later entries.
  EXPECT_FALSE(LogFileTexts("09680001_Log.txt").contains("nobody's"));
  EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt").last(), "nobody's");
}

TEST_F(Logs, SameStampForBothLogsOfOneEntry) {
  StartUpdater();
  EnterSerialNumber(QStringLiteral("09680001"));
  FormMain->LogFileAdd(QStringLiteral("shared"));
  // The whole line, stamp included, is the same in both logs, so one stamp is taken per entry.
  EXPECT_EQ(GeneralLog.last(), ReceiverLog.last());
}

struct EncodingCase {
  const char* name;
  QByteArray bom;
  QStringConverter::Encoding encoding;
};

TEST_F(Logs, FileWithByteOrderMarkIsWrittenBackInItsEncoding) {
  // Each case uses its own serial number, so each case has its own file.
  const EncodingCase cases[] = {
      {"none", QByteArray(), QStringConverter::Utf8},
      {"utf-8", QByteArray("\xEF\xBB\xBF"), QStringConverter::Utf8},
      {"utf-16le", QByteArray("\xFF\xFE"), QStringConverter::Utf16LE},
      {"utf-16be", QByteArray("\xFE\xFF"), QStringConverter::Utf16BE},
  };
  StartUpdater();
  int n = 0;
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // n is padded to four digits: the first case is "09680001" and the fourth "09680004".
    const QString serial = QStringLiteral("0968%1").arg(++n, 4, 10, QLatin1Char('0'));
    QStringEncoder encoder(c.encoding);
    // The non-ASCII text shows whether the wrong encoding was used. The byte order mark is put in
    // front separately.
    const QByteArray old = encoder.encode(QStringLiteral("2026/01/02 03:04:05.006 Grüße\r\n"));
    WriteFile(WorkPath(serial + "_Log.txt"), c.bom + old);
    EnterSerialNumber(serial);
    const QByteArray bytes = ReadFile(WorkPath(serial + "_Log.txt"));
    // The old bytes must stay untouched at the front, and the appended change line must decode in
    // the file's own encoding.
    ASSERT_TRUE(bytes.startsWith(c.bom + old));
    QStringDecoder decoder(c.encoding);
    const QString text = decoder.decode(bytes.mid(c.bom.size()));
    EXPECT_TRUE(text.endsWith(QStringLiteral("SerialNumbrt Change to ") + serial + "\r\n")) << text.toStdString();
  }
}

TEST_F(Logs, UnreadableGeneralLogIsToldOnceAndNeverOverwritten) {
  // A folder in place of the file: it exists but cannot be read as a file.
  ASSERT_TRUE(QDir(work_.path()).mkdir("ZT9300Updater_Log.txt"));
  StartUpdater();
  FormMain->LogFileAdd(QStringLiteral("kept"));
  FormMain->LogFileSave(3);
  // Two saves still give one box.
  FormMain->LogFileSave(3);
  const auto boxes = BoxTexts();
  const auto told = std::count_if(boxes.begin(), boxes.end(), [](const QString& t) {
    return t.startsWith("Can not read the log file [ZT9300Updater_Log.txt]");
  });
  EXPECT_EQ(told, 1);
  // The folder is still there, so nothing replaced it with a file.
  EXPECT_TRUE(QFileInfo(WorkPath("ZT9300Updater_Log.txt")).isDir());
  EXPECT_EQ(GeneralLogTexts().last(), "kept");
}

TEST_F(Logs, UnwritableReceiverLogIsToldOnceAndKeepsItsLines) {
  StartUpdater();
  platform::rig::ClearMessageBoxes();
  EnterSerialNumber(QStringLiteral("09680001"));
  // The log replaced by a folder after its first save.
  ASSERT_TRUE(QFile::remove(WorkPath("09680001_Log.txt")));
  ASSERT_TRUE(QDir(work_.path()).mkdir("09680001_Log.txt"));
  FormMain->LogFileAdd(QStringLiteral("kept in memory"));
  FormMain->LogFileSave(3);
  // A second save that fails the same way adds no box.
  FormMain->LogFileSave(2);
  const auto boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Can not write the log file [09680001_Log.txt] (Is a directory). Its lines are kept and "
                      "written at the next save.");
  EXPECT_EQ(WithoutStamp(ReceiverLog.last()), "kept in memory");
  // The general log is written all the same, and no temporary file is left.
  EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt").last(), "kept in memory");
  // Only the two logs remain, so the failed save left no temporary file behind.
  EXPECT_EQ(QDir(work_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            (QStringList{"09680001_Log.txt", "ZT9300Updater_Log.txt"}));
}

TEST_F(Logs, SerialNumberThatIsNoFileNameIsNeverUsedAsAPath) {
  // Longest name the folder takes, less "_Log.txt" and a save's temporary suffix.
  const int longest = static_cast<int>(pathconf(".", _PC_NAME_MAX)) - 8 - 7;
  // The long cases are 241 and 247 characters, 300 characters, and 121 'ü' (with longest 240),
  // which take 242 bytes in UTF-8.
  const QString cases[] = {QStringLiteral("0968/123"), QStringLiteral("09") + QChar(0) + QStringLiteral("68abc"),
                           // Its log would be the general log.
                           QStringLiteral("ZT9300Updater"),
                           // The log could be made, but not the temporary file of a later save.
                           QString(longest + 1, QLatin1Char('7')), QString(longest + 7, QLatin1Char('7')),
                           QString(300, QLatin1Char('7')), QString(longest / 2 + 1, QChar(0x00FC))};
  StartUpdater();
  for (const QString& serial : cases) {
    SCOPED_TRACE(serial.toStdString());
    platform::rig::ClearMessageBoxes();
    EnterSerialNumber(serial);
    FormMain->LogFileAdd(QStringLiteral("entry"));
    FormMain->LogFileSave(3);
    const auto boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].contains("can not be used as a file name"));
    EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt").last(), "entry");
    EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt"), GeneralLogTexts());
  }
  // No case left a receiver file behind.
  EXPECT_EQ(QDir(work_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"ZT9300Updater_Log.txt"});
  // The serial-number rule still holds for such a number.
  EnterSerialNumber(QStringLiteral("0968/123"));
  // "0968/123" has eight characters and starts with "0968", which is all the rule looks at.
  EXPECT_TRUE(FormMain->VariVurBitBtn->isEnabled());
}

}  // namespace
