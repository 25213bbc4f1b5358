// The updater's two logs: the general log of every run and one log per
// receiver serial number, held in memory and written whole on request.
#include "LogNotice.h"
#include "UnitMain.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStringConverter>

QStringList GeneralLog;
QStringList ReceiverLog;
QString LogBaseName;
QString CurrentSerialNumber;

namespace {

// How a log file was encoded when it was loaded. A file without a byte order
// mark is in the locale's encoding and is written back without one.
struct FileEncoding {
  QStringConverter::Encoding encoding = QStringConverter::System;
  bool bom = false;
};

struct LogFiles {
  QHash<QString, FileEncoding> encodings;
  // Files that exist but could not be read: saving over them would throw
  // away the lines they hold, so they are left alone for the rest of the run.
  QSet<QString> unreadable;
  // Files the operator has been told about (once per file per run).
  QSet<QString> told;
};

LogFiles& Files() {
  static LogFiles files;
  return files;
}

void TellOnce(const QString& fileName, const QString& text) {
  if (Files().told.contains(fileName)) return;
  Files().told.insert(fileName);
  // Shown later: the callers (every step of a board write among them) count
  // on a log operation returning without handling events.
  updater::QueueLogNotice(text);
}

QString GeneralLogFileName() { return LogBaseName + QStringLiteral(".txt"); }

// A serial number goes into a file name as typed, except where it would name
// another folder or could not be a file name at all.
bool SerialNumberIsFileName(const QString& serial) {
  return !serial.contains(QLatin1Char('/')) && !serial.contains(QChar(0)) && serial != QStringLiteral(".") &&
         serial != QStringLiteral("..");
}

// The receiver log's file name, or an empty text when there is none to use.
QString ReceiverLogFileName() {
  if (CurrentSerialNumber.isEmpty()) return {};
  if (!SerialNumberIsFileName(CurrentSerialNumber)) {
    TellOnce(QStringLiteral("serial:") + CurrentSerialNumber,
             QStringLiteral("SerialNumber [") + CurrentSerialNumber +
                 QStringLiteral("] can not be used as a file name. Its log is not written."));
    return {};
  }
  return CurrentSerialNumber + QStringLiteral("_Log.txt");
}

FileEncoding DetectEncoding(const QByteArray& bytes, qsizetype& bomLength) {
  // Longest marks first: the UTF-32LE mark begins with the UTF-16LE one.
  static const struct {
    QByteArray mark;
    QStringConverter::Encoding encoding;
  } marks[] = {
      {QByteArray("\xFF\xFE\x00\x00", 4), QStringConverter::Utf32LE},
      {QByteArray("\x00\x00\xFE\xFF", 4), QStringConverter::Utf32BE},
      {QByteArray("\xEF\xBB\xBF", 3), QStringConverter::Utf8},
      {QByteArray("\xFF\xFE", 2), QStringConverter::Utf16LE},
      {QByteArray("\xFE\xFF", 2), QStringConverter::Utf16BE},
  };
  for (const auto& m : marks) {
    if (bytes.startsWith(m.mark)) {
      bomLength = m.mark.size();
      return {m.encoding, true};
    }
  }
  bomLength = 0;
  return {};
}

// Replaces `lines` by the lines of `fileName`, or empties it when there is no
// such file. A file that cannot be read leaves `lines` as it was.
void LoadLog(const QString& fileName, QStringList& lines) {
  Files().unreadable.remove(fileName);
  if (!QFile::exists(fileName)) {
    Files().encodings.remove(fileName);
    lines.clear();
    return;
  }
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    Files().unreadable.insert(fileName);
    TellOnce(fileName, QStringLiteral("Can not read the log file [") + fileName + QStringLiteral("] (") +
                           file.errorString() + QStringLiteral("). It is not written until the next start."));
    return;
  }
  const QByteArray bytes = file.readAll();
  qsizetype bomLength = 0;
  const FileEncoding encoding = DetectEncoding(bytes, bomLength);
  Files().encodings.insert(fileName, encoding);
  QStringDecoder decoder(encoding.encoding);
  QString text = decoder.decode(bytes.mid(bomLength));
  // Lines end in CR LF, LF or CR; the last one may end without.
  static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
  QStringList loaded = text.split(lineEnd);
  if (!loaded.isEmpty() && loaded.last().isEmpty()) loaded.removeLast();
  lines = loaded;
}

// Writes `lines` to `fileName` as a whole. The file is replaced in one step
// (written beside it, then renamed over it), so a failed save never loses
// what the file held.
void SaveLog(const QString& fileName, const QStringList& lines) {
  if (Files().unreadable.contains(fileName)) return;
  const FileEncoding encoding = Files().encodings.value(fileName);
  QStringEncoder encoder(encoding.encoding, encoding.bom ? QStringConverter::Flag::WriteBom
                                                         : QStringConverter::Flag::Default);
  QByteArray bytes;
  for (const QString& line : lines) {
    bytes += encoder.encode(line);
    bytes += encoder.encode(QStringLiteral("\r\n"));
  }
  QSaveFile file(fileName);
  // A folder that takes no new file but holds a writable log: write it in
  // place rather than not at all.
  file.setDirectWriteFallback(true);
  bool ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
  QString error = file.errorString();
  if (ok) {
    ok = file.commit();
    error = file.errorString();
  } else {
    file.cancelWriting();
  }
  if (!ok) {
    TellOnce(fileName, QStringLiteral("Can not write the log file [") + fileName + QStringLiteral("] (") + error +
                           QStringLiteral("). Its lines are kept and written at the next save."));
  }
}

}  // namespace

void TFormMain::CreateLogs() {
  GeneralLog.clear();
  ReceiverLog.clear();
  LogBaseName = QStringLiteral("ZT9300Updater_Log");
  CurrentSerialNumber.clear();
  Files() = LogFiles();
}

void TFormMain::LogFileAdd(const QString& s) {
  const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss.zzz ")) + s;
  GeneralLog.append(line);
  if (!CurrentSerialNumber.isEmpty()) ReceiverLog.append(line);
}

void TFormMain::LogFileOpen(int v) {
  if (v & 1) LoadLog(GeneralLogFileName(), GeneralLog);
  if ((v & 2) && !CurrentSerialNumber.isEmpty()) {
    const QString fileName = ReceiverLogFileName();
    if (fileName.isEmpty()) {
      // Not a file name: the receiver's log starts empty and stays in memory.
      ReceiverLog.clear();
    } else {
      LoadLog(fileName, ReceiverLog);
      // A receiver log that could not be read must not carry the previous
      // receiver's lines.
      if (Files().unreadable.contains(fileName)) ReceiverLog.clear();
    }
  }
}

void TFormMain::LogFileSave(int v) {
  if (v & 1) SaveLog(GeneralLogFileName(), GeneralLog);
  if ((v & 2) && !CurrentSerialNumber.isEmpty()) {
    const QString fileName = ReceiverLogFileName();
    if (!fileName.isEmpty()) SaveLog(fileName, ReceiverLog);
  }
}
