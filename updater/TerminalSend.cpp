#include "TerminalSend.h"

#include "Errors.h"
#include "Files.h"

#include <QDir>
#include <QFile>
#include <QTextBlock>
#include <QTextDocument>

#include <string>
#include <string_view>
#include <utility>

namespace updater::terminal {
namespace {

int HexDigit(QChar c) {
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
  if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) return c.unicode() - 'A' + 10;
  if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) return c.unicode() - 'a' + 10;
  return -1;
}

std::string Native(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

}  // namespace

QByteArray ToAnsi(const QString& text) {
  QByteArray bytes;
  bytes.reserve(text.size());
  // By code point, so that a character outside the first plane is one "?".
  for (char32_t c : text.toUcs4()) bytes.append(c <= 0xFF ? static_cast<char>(c) : '?');
  return bytes;
}

QString FromAnsi(QByteArrayView bytes) { return QString::fromLatin1(bytes); }

std::optional<QByteArray> ParseHexText(const QString& text) {
  if (text.size() > kHexTextMax) return std::nullopt;
  QByteArray bytes;
  int pending = -1;
  auto append = [&bytes](int value) {
    if (bytes.size() >= kHexBytesMax) return false;
    bytes.append(static_cast<char>(value));
    return true;
  };
  for (QChar c : text) {
    const int digit = HexDigit(c);
    if (digit >= 0) {
      if (pending < 0) {
        pending = digit;
      } else {
        if (!append(pending * 16 + digit)) return std::nullopt;
        pending = -1;
      }
    } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
      if (pending >= 0) {
        if (!append(pending)) return std::nullopt;
        pending = -1;
      }
    } else {
      return std::nullopt;
    }
  }
  if (pending >= 0 && !append(pending)) return std::nullopt;
  return bytes;
}

bool FileLineWalker::Next() {
  length_ = 0;
  while (next_ < data_.size()) {
    const char c = data_[next_++];
    if (c == '\n') continue;
    if (c == '\r') {
      if (length_ > 0 && buffer_[length_ - 1] == '~') --length_;
      buffer_[length_] = '\r';
      buffer_[length_ + 1] = '\n';
      return true;
    }
    if (length_ < kFileLineKeep) buffer_[length_++] = c;
  }
  return false;
}

int PeriodFromText(const QString& text) {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok, 10);
  if (!ok || value < kPeriodMinSeconds || value > kPeriodMaxSeconds) return kPeriodDefaultSeconds;
  return static_cast<int>(value);
}

std::string ReadRegularFile(const QString& path) {
  platform::FileRead read = platform::ReadRegularFile(QFile::encodeName(path).toStdString());
  // Gone since it was looked for: nothing to send.
  if (read.status == platform::FileRead::Missing) return {};
  if (read.status == platform::FileRead::Failed) {
    throw platform::FileError("Cannot open file \"" + Native(path) + "\". " + read.error);
  }
  // Handed on as read: a copy would double the memory a large file takes.
  return std::move(read.bytes);
}

QByteArray PlainTextOf(const QTextDocument& document) {
  QByteArray bytes;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (block != document.begin()) bytes += "\r\n";
    // A line break inside a line ends a line in the file too.
    QString text = block.text();
    text.replace(QChar::LineSeparator, QStringLiteral("\r\n"));
    bytes += ToAnsi(text);
  }
  return bytes;
}

void ReplaceFile(const QString& path, const QByteArray& bytes) {
  platform::WriteOptions options;
  // A folder that takes no new file but holds the chosen file: written in
  // place, as the updater's logs are, rather than not at all.
  options.inPlaceFallback = true;
  const platform::FileWrite written = platform::WriteWholeFile(
      QFile::encodeName(path).toStdString(), std::string_view(bytes.constData(), bytes.size()), options);
  if (written.ok()) return;
  const char* what = written.failed == platform::FileWrite::Create ? "Cannot create file \"" : "Cannot write file \"";
  throw platform::FileError(what + Native(path) + "\". " + written.error);
}

}  // namespace updater::terminal
