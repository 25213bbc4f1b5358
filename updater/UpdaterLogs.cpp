// The updater's two logs: the general log of every run and one log per
// receiver serial number, held in memory and written whole on request.
#include "Files.h"
#include "LogNotice.h"
#include "UnitMain.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringConverter>

#include <algorithm>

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

// A loaded line whose bytes are not UTF-8, with the text it was read as.
struct KeptLine {
  QString text;
  QByteArray bytes;
};

struct LogFiles {
  QHash<QString, FileEncoding> encodings;
  // By file, the loaded lines (by index) that are written back as they were read.
  QHash<QString, QHash<qsizetype, KeptLine>> kept;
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

// A serial number goes into a file name as typed, except where the name
// would lead into another folder, would be the general log, or could not be
// saved to the end of the run (its log or the temporary file of a save too
// long for the folder). Names are compared as the file system does: bytes.
bool SerialNumberIsFileName(const QString& serial) {
  if (serial.contains(QLatin1Char('/')) || serial.contains(QChar(0))) return false;
  const QString name = serial + QStringLiteral("_Log.txt");
  const QByteArray encoded = QFile::encodeName(name);
  if (QFile::decodeName(encoded) != name) return false;
  if (encoded == QFile::encodeName(GeneralLogFileName())) return false;
  return platform::NameFitsWithTemporary(encoded.toStdString());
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

struct ByteOrderMark {
  QByteArray mark;
  QStringConverter::Encoding encoding;
};

// Longest marks first: the UTF-32LE mark begins with the UTF-16LE one.
const ByteOrderMark kMarks[] = {
    {QByteArray("\xFF\xFE\x00\x00", 4), QStringConverter::Utf32LE},
    {QByteArray("\x00\x00\xFE\xFF", 4), QStringConverter::Utf32BE},
    {QByteArray("\xEF\xBB\xBF", 3), QStringConverter::Utf8},
    {QByteArray("\xFF\xFE", 2), QStringConverter::Utf16LE},
    {QByteArray("\xFE\xFF", 2), QStringConverter::Utf16BE},
};

FileEncoding DetectEncoding(const QByteArray& bytes, qsizetype& bomLength) {
  for (const ByteOrderMark& m : kMarks) {
    if (bytes.startsWith(m.mark)) {
      bomLength = m.mark.size();
      return {m.encoding, true};
    }
  }
  bomLength = 0;
  return {};
}

QByteArray MarkOf(const FileEncoding& encoding) {
  if (!encoding.bom) return {};
  for (const ByteOrderMark& m : kMarks) {
    if (m.encoding == encoding.encoding) return m.mark;
  }
  return {};
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `p` (at most `n` bytes
// left), or 0 when there is none; `code` gets its code point.
int Utf8SequenceAt(const unsigned char* p, qsizetype n, char32_t& code) {
  const unsigned char b0 = p[0];
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;  // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (int i = 1; i < length; ++i) {
    if (!IsContinuation(p[i])) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  return length;
}

// A line of a UTF-8 log (a log without a byte order mark is one on this
// system): UTF-8 where it is well formed, every other byte taken as the
// Latin-1 character of its value. `exact` is cleared when a byte was taken
// so, since encoding the text again would not give the line's bytes back.
QString DecodeLine(const QByteArray& line, bool& exact) {
  exact = true;
  if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return QString::fromLatin1(line);
  }
  QString text;
  text.reserve(line.size());
  const auto* p = reinterpret_cast<const unsigned char*>(line.constData());
  const qsizetype n = line.size();
  for (qsizetype i = 0; i < n;) {
    if (p[i] < 0x80) {
      text += QLatin1Char(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    char32_t code = 0;
    if (const int length = Utf8SequenceAt(p + i, n - i, code)) {
      const char32_t one[] = {code};
      text += QString::fromUcs4(one, 1);
      i += length;
    } else {
      text += QChar(static_cast<char16_t>(p[i]));
      exact = false;
      ++i;
    }
  }
  return text;
}

// Lines end in CR LF, LF or CR; the last one may end without.
QList<QByteArray> SplitLines(const QByteArray& bytes) {
  QList<QByteArray> lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    lines.append(bytes.mid(start, i - start));
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < bytes.size()) lines.append(bytes.mid(start));
  return lines;
}

// Replaces `lines` by the lines of `fileName`, or empties it when there is no
// such file. A file that cannot be read, or is no regular file, leaves
// `lines` as it was.
void LoadLog(const QString& fileName, QStringList& lines) {
  Files().unreadable.remove(fileName);
  Files().kept.remove(fileName);
  const platform::FileRead read = platform::ReadRegularFile(QFile::encodeName(fileName).toStdString());
  if (read.status == platform::FileRead::Missing) {
    Files().encodings.remove(fileName);
    lines.clear();
    return;
  }
  if (read.status == platform::FileRead::Failed) {
    Files().unreadable.insert(fileName);
    TellOnce(fileName, QStringLiteral("Can not read the log file [") + fileName + QStringLiteral("] (") +
                           QString::fromLocal8Bit(read.error) +
                           QStringLiteral("). It is not written until the next start."));
    return;
  }
  const QByteArray bytes = QByteArray::fromStdString(read.bytes);
  qsizetype bomLength = 0;
  const FileEncoding encoding = DetectEncoding(bytes, bomLength);
  Files().encodings.insert(fileName, encoding);
  QStringList loaded;
  if (encoding.encoding == QStringConverter::System || encoding.encoding == QStringConverter::Utf8) {
    QHash<qsizetype, KeptLine>& kept = Files().kept[fileName];
    for (const QByteArray& raw : SplitLines(bytes.mid(bomLength))) {
      bool exact = true;
      loaded.append(DecodeLine(raw, exact));
      if (!exact) kept.insert(loaded.size() - 1, {loaded.last(), raw});
    }
  } else {
    QStringDecoder decoder(encoding.encoding);
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    loaded = QString(decoder.decode(bytes.mid(bomLength))).split(lineEnd);
    if (!loaded.isEmpty() && loaded.last().isEmpty()) loaded.removeLast();
  }
  lines = loaded;
}

// Writes `lines` to `fileName` as a whole. The file is replaced in one step
// (written beside it, then renamed over it), so a failed save never loses
// what the file held.
void SaveLog(const QString& fileName, const QStringList& lines) {
  if (Files().unreadable.contains(fileName)) return;
  const FileEncoding encoding = Files().encodings.value(fileName);
  const QHash<qsizetype, KeptLine> kept = Files().kept.value(fileName);
  QStringEncoder encoder(encoding.encoding);
  QByteArray bytes = MarkOf(encoding);
  for (qsizetype i = 0; i < lines.size(); ++i) {
    // A loaded line that is not UTF-8 goes back as the bytes it was read as.
    const auto k = kept.constFind(i);
    if (k != kept.constEnd() && k->text == lines[i]) {
      bytes += k->bytes;
    } else {
      bytes += encoder.encode(lines[i]);
    }
    bytes += encoder.encode(QStringLiteral("\r\n"));
  }
  platform::WriteOptions options;
  // A folder that takes no new file but holds a writable log: write it in
  // place rather than not at all.
  options.inPlaceFallback = true;
  const platform::FileWrite written =
      platform::WriteWholeFile(QFile::encodeName(fileName).toStdString(), bytes.toStdString(), options);
  if (!written.ok()) {
    TellOnce(fileName, QStringLiteral("Can not write the log file [") + fileName + QStringLiteral("] (") +
                           QString::fromLocal8Bit(written.error) +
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
