/*
 * Implements the rig's fixture steps and helpers. SetUp moves the process into one scratch folder
 * as its working directory and points ZT9300_PROGRAM_DIR at a second one; TearDown stops any
 * running updater first and then undoes both. StartUpdater zeroes the terminal's global receive
 * state before creating the windows. StopUpdater does nothing unless StartUpdater ran, so TearDown
 * can call it whether or not a test stopped the updater itself. The log helpers check and strip
 * each line's time stamp, and BoxTexts waits for queued log notices before reading the recorded
 * message boxes.
 */
#include "UpdaterRig.h"

#include "LogNotice.h"
#include "Startup.h"
#include "UnitMain.h"
#include "UnitTerminal.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>
#include <iterator>

void UpdaterRig::SetUp() {
  ASSERT_TRUE(work_.isValid());
  ASSERT_TRUE(program_.isValid());
  // The working directory belongs to the whole process, so it is saved here and restored in
  // TearDown.
  oldDir_ = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(work_.path()));
  // The last argument 1 overwrites any value a previous test left in the environment.
  setenv("ZT9300_PROGRAM_DIR", program_.path().toLocal8Bit().constData(), 1);
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
  platform::rig::ClearMessageBoxes();
}

void UpdaterRig::TearDown() {
  // Windows are destroyed before the environment and the directory are restored, so the end of the
  // run still sees the scratch folders.
  StopUpdater();
  unsetenv("ZT9300_PROGRAM_DIR");
  QDir::setCurrent(oldDir_);
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
  platform::rig::OnMessageBoxOpened(nullptr);
}

void UpdaterRig::StartUpdater() {
  // The terminal's unit state is zero when a program starts.
  std::fill(std::begin(RxLineBuf), std::end(RxLineBuf), 0);
  RxLineLen = 0;
  HexColumn = 0;
  updater::CreateWindows();
  started_ = true;
  ASSERT_NE(FormMain, nullptr);
}

void UpdaterRig::StopUpdater() {
  // Stop without a start, or a second stop, does nothing.
  if (!started_) return;
  updater::DestroyWindows();
  updater::ClearQuitRequest();
  started_ = false;
}

void UpdaterRig::PrepareUnpackedFiles() {
  ASSERT_TRUE(QDir(program_.path()).mkpath(QStringLiteral("varivurw")));
  for (const char* name : {"ZT9300KWriterCmd2507A", "2507A.Z93", "2507A_Cyclone10.Z93"}) {
    // Only the files' existence matters, so start-up finds nothing to unpack; the content is
    // arbitrary.
    WriteFile(ProgramPath(QStringLiteral("varivurw/") + QLatin1String(name)), "present");
  }
}

QString UpdaterRig::WorkPath(const QString& name) const { return work_.filePath(name); }

QString UpdaterRig::ProgramPath(const QString& name) const { return program_.filePath(name); }

void UpdaterRig::WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray UpdaterRig::ReadFile(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as empty, so SavedLogTexts returns no lines for it.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
void PrintTo(const QColor& colour, std::ostream* out) { *out << colour.name().toStdString(); }

bool GeneralLogBecomesAFolder() {
  const QString name = QStringLiteral("ZT9300Updater_Log.txt");
  // && short-circuits: the folder is created only after the file was removed, and the result is
  // false if either step fails.
  return QFile::remove(name) && QDir().mkdir(name);
}

QString WithoutStamp(const QString& line) {
  // For example "2026/01/02 03:04:05.006 linked" matches the 24 characters up to and including the
  // space, leaving "linked".
  static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "));
  const auto match = stamp.match(line);
  EXPECT_TRUE(match.hasMatch()) << "no time stamp: " << line.toStdString();
  return match.hasMatch() ? line.mid(match.capturedLength()) : line;
}

QStringList UpdaterRig::SavedLogTexts(const QString& path) {
  const QByteArray bytes = ReadFile(path);
  QStringList texts;
  if (bytes.isEmpty()) return texts;
  EXPECT_TRUE(bytes.endsWith("\r\n")) << path.toStdString();
  // Splitting "a\r\nb\r\n" gives {"a", "b", ""}, so the last entry is always the empty remainder
  // after the required final CR LF and is dropped.
  QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
  lines.removeLast();
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')));
    texts.append(WithoutStamp(line));
  }
  return texts;
}

QStringList UpdaterRig::LogFileTexts(const QString& fileName) const { return SavedLogTexts(WorkPath(fileName)); }

QStringList UpdaterRig::GeneralLogTexts() {
  QStringList texts;
  for (const QString& line : GeneralLog) texts.append(WithoutStamp(line));
  return texts;
}

std::vector<QString> UpdaterRig::BoxTexts() {
  // Log notices are shown from the event loop once the updater is free.
  if (updater::LogNoticePending()) platform::rig::WaitUntil([] { return !updater::LogNoticePending(); }, 5000);
  std::vector<QString> texts;
  for (const auto& box : platform::rig::MessageBoxes()) texts.push_back(box.text);
  return texts;
}
