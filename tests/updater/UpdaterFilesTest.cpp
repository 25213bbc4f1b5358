// The updater's own files when they are not what they seem: log lines that
// are not UTF-8, logs that are no regular files, links where a log or an
// unpacked file belongs, names that are only just file names, and an unpack
// that fails half way.
#include "Files.h"
#include "Resources.h"
#include "Startup.h"
#include "UnitMain.h"
#include "UpdaterRig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class UpdaterFiles : public UpdaterRig {
 protected:
  void SetUp() override {
    UpdaterRig::SetUp();
    ASSERT_TRUE(elsewhere_.isValid());
  }
  void TearDown() override {
    platform::rig::FailFileWrites({}, 0);
    UpdaterRig::TearDown();
  }

  void EnterSerialNumber(const QString& text) {
    FormMain->SerialNumberEdit->setText(text);
    FormMain->SerialNumberEditExit();
  }
  int BoxesStartingWith(const QString& start) const {
    const auto boxes = BoxTexts();
    return static_cast<int>(
        std::count_if(boxes.begin(), boxes.end(), [&](const QString& t) { return t.startsWith(start); }));
  }
  QStringList WorkEntries() const {
    return QDir(work_.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
  }

  // A folder outside the working directory, where links may point.
  QTemporaryDir elsewhere_;
};

TEST_F(UpdaterFiles, LinesThatAreNotUtf8KeepTheirBytes) {
  PrepareUnpackedFiles();
  // From another tool or an older installation: Latin-1, a cut sequence, an
  // overlong form, a surrogate, a stray continuation byte, then valid UTF-8.
  const QByteArray foreign = QByteArray("2026/01/02 03:04:05.006 Gr\xFC\xDF" "e\r\n") +
                             "2026/01/02 03:04:05.007 cut \xE2\x82 overlong \xC0\xAF surrogate \xED\xA0\x80 "
                             "stray \x80\r\n" +
                             "2026/01/02 03:04:05.008 Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\r\n";
  const struct {
    const char* file;
    QByteArray bom;
  } cases[] = {{"ZT9300Updater_Log.txt", QByteArray()}, {"09680001_Log.txt", QByteArray()},
               {"09680002_Log.txt", QByteArray("\xEF\xBB\xBF")}};
  for (const auto& c : cases) WriteFile(WorkPath(c.file), c.bom + foreign);

  StartUpdater();
  // The bytes that are no UTF-8 read as the Latin-1 characters of their values.
  EXPECT_EQ(GeneralLogTexts().first(), QString::fromLatin1("Gr\xFC\xDF" "e"));
  EXPECT_EQ(GeneralLogTexts()[2], QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"));
  EnterSerialNumber(QStringLiteral("09680001"));
  EnterSerialNumber(QStringLiteral("09680002"));
  FormMain->LogFileAdd(QString::fromUtf8("new \xC3\xBC"));
  FormMain->LogFileSave(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const QByteArray bytes = ReadFile(WorkPath(c.file));
    EXPECT_TRUE(bytes.startsWith(c.bom + foreign)) << bytes.toStdString();
  }
  // New lines are UTF-8.
  EXPECT_TRUE(ReadFile(WorkPath("09680002_Log.txt")).endsWith("new \xC3\xBC\r\n"));
}

// Opens the FIFO for writing whenever a reader waits on it, and closes it
// again, so that a reader that opened it anyway gets an empty file instead of
// waiting for ever.
class FifoUnblocker {
 public:
  explicit FifoUnblocker(const QString& path) : path_(QFile::encodeName(path).toStdString()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          ++opened_;
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~FifoUnblocker() {
    stop_ = true;
    thread_.join();
  }
  int Opened() const { return opened_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

TEST_F(UpdaterFiles, LogThatIsNoRegularFileIsToldOnceAndNeverSavedOver) {
  PrepareUnpackedFiles();
  const struct {
    const char* name;
    std::function<void(const QString&)> make;
    bool fifo;
  } cases[] = {
      {"fifo", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }, true},
      {"link to /dev/zero", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/zero", p)); }, false},
      {"link to /dev/null", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/null", p)); }, false},
  };
  const QString logs[] = {QStringLiteral("ZT9300Updater_Log.txt"), QStringLiteral("09680001_Log.txt")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& log : logs) c.make(WorkPath(log));
    std::optional<FifoUnblocker> unblockGeneral, unblockReceiver;
    if (c.fifo) {
      unblockGeneral.emplace(WorkPath(logs[0]));
      unblockReceiver.emplace(WorkPath(logs[1]));
    }
    platform::rig::ClearMessageBoxes();
    StartUpdater();
    EnterSerialNumber(QStringLiteral("09680001"));
    FormMain->LogFileAdd(QStringLiteral("kept"));
    FormMain->LogFileSave(3);
    StopUpdater();
    for (const QString& log : logs) {
      SCOPED_TRACE(log.toStdString());
      EXPECT_EQ(BoxesStartingWith("Can not read the log file [" + log + "] (Not a regular file)"), 1);
      const QFileInfo info(WorkPath(log));
      EXPECT_EQ(info.isSymLink(), !c.fifo);
      if (c.fifo) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(WorkPath(log)).constData(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      }
    }
    EXPECT_EQ(BoxTexts().size(), 2u);
    if (c.fifo) {
      // Nothing opened them to read.
      EXPECT_EQ(unblockGeneral->Opened() + unblockReceiver->Opened(), 0);
    }
    for (const QString& log : logs) QFile::remove(WorkPath(log));
    EXPECT_TRUE(WorkEntries().isEmpty()) << WorkEntries().join(' ').toStdString();
  }
}

TEST_F(UpdaterFiles, LogLinksAreReplacedByTheLogNeverWrittenThrough) {
  PrepareUnpackedFiles();
  // The general log links to a log elsewhere; the receiver log is a dangling
  // link to a file elsewhere.
  const QString target = elsewhere_.filePath("general.txt");
  WriteFile(target, "2026/01/02 03:04:05.006 linked\r\n");
  ASSERT_TRUE(QFile::link(target, WorkPath("ZT9300Updater_Log.txt")));
  ASSERT_TRUE(QFile::link(elsewhere_.filePath("planted.txt"), WorkPath("09680001_Log.txt")));
  StartUpdater();
  EnterSerialNumber(QStringLiteral("09680001"));
  FormMain->LogFileSave(3);
  // The linked log was read, and both logs are files of their own now.
  EXPECT_EQ(GeneralLogTexts().first(), "linked");
  for (const char* log : {"ZT9300Updater_Log.txt", "09680001_Log.txt"}) {
    SCOPED_TRACE(log);
    EXPECT_FALSE(QFileInfo(WorkPath(log)).isSymLink());
    EXPECT_TRUE(QFileInfo(WorkPath(log)).isFile());
  }
  EXPECT_EQ(LogFileTexts("ZT9300Updater_Log.txt"), GeneralLogTexts());
  EXPECT_EQ(LogFileTexts("09680001_Log.txt"), QStringList{"SerialNumbrt Change to 09680001"});
  EXPECT_EQ(ReadFile(target), "2026/01/02 03:04:05.006 linked\r\n");
  EXPECT_EQ(QDir(elsewhere_.path()).entryList(QDir::Files), QStringList{"general.txt"});
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(UpdaterFiles, NamesJustShortEnoughAndDotNamesAreSavedToTheEndOfTheRun) {
  PrepareUnpackedFiles();
  // The longest that leaves room for "_Log.txt" and a save's temporary suffix.
  const int longest = static_cast<int>(pathconf(".", _PC_NAME_MAX)) - 8 - 7;
  const QString serials[] = {QStringLiteral("."), QStringLiteral(".."), QString(longest, QLatin1Char('7'))};
  StartUpdater();
  for (const QString& serial : serials) {
    EnterSerialNumber(serial);
    FormMain->LogFileAdd(QStringLiteral("for ") + serial);
    FormMain->LogFileSave(3);
  }
  StopUpdater();
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(LogFileTexts("._Log.txt"), (QStringList{"SerialNumbrt Change to .", "for ."}));
  EXPECT_EQ(LogFileTexts(".._Log.txt"), (QStringList{"SerialNumbrt Change to ..", "for .."}));
  const QStringList last = LogFileTexts(serials[2] + "_Log.txt");
  ASSERT_EQ(last.size(), 3);
  EXPECT_EQ(last.last(), "===== ZT9300Updater.exe Close =====");
}

class UnpackedFiles : public UpdaterFiles {
 protected:
  void SetUp() override {
    UpdaterFiles::SetUp();
    for (const char* resource : {"WRITER_CMD_EXEC", "VARIVUR_Z93", "VARIVUR_10_Z93"}) {
      if (!HasResource(resource)) GTEST_SKIP() << "the build carries no " << resource;
    }
    PrepareUnpackedFiles();
  }
  QString Varivurw(const QString& file) const { return QDir(program_.path()).absoluteFilePath("varivurw/" + file); }
};

TEST_F(UnpackedFiles, LinkInPlaceOfAFileIsReplacedNeverFollowed) {
  ASSERT_TRUE(QFile::remove(Varivurw("2507A.Z93")));
  ASSERT_TRUE(QFile::link(elsewhere_.filePath("planted"), Varivurw("2507A.Z93")));
  StartUpdater();
  EXPECT_FALSE(QFileInfo(Varivurw("2507A.Z93")).isSymLink());
  EXPECT_EQ(ReadFile(Varivurw("2507A.Z93")), LoadResource("VARIVUR_Z93"));
  EXPECT_TRUE(QDir(elsewhere_.path()).isEmpty());
  EXPECT_FALSE(updater::QuitRequested());
}

TEST_F(UnpackedFiles, FailedWriteShowsItsCauseAndEndsTheRun) {
  ASSERT_TRUE(QFile::remove(Varivurw("ZT9300KWriterCmd2507A")));
  ASSERT_TRUE(QFile::remove(Varivurw("2507A.Z93")));
  // The disk is full.
  platform::rig::FailFileWrites("varivurw/ZT9300KWriterCmd2507A", ENOSPC);
  StartUpdater();
  EXPECT_EQ(BoxTexts(), std::vector<QString>{"Cannot write file " + Varivurw("ZT9300KWriterCmd2507A") +
                                             ". No space left on device"});
  EXPECT_TRUE(updater::QuitRequested());
  // Nothing half written is left to be taken as present by the next run, and
  // nothing after the failure was unpacked.
  EXPECT_EQ(QDir(Varivurw(".")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList{"2507A_Cyclone10.Z93"});
  EXPECT_EQ(GeneralLogTexts().last(), " Make File " + Varivurw("ZT9300KWriterCmd2507A"));
}

}  // namespace
