#include "TerminalSend.h"

#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextDocument>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace updater::terminal {
namespace {

int HexDigit(QChar c) {
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
  if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) return c.unicode() - 'A' + 10;
  if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) return c.unicode() - 'a' + 10;
  return -1;
}

std::string Native(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

[[noreturn]] void ThrowOpenError(const QString& path, const std::string& reason) {
  throw platform::FileError("Cannot open file \"" + Native(path) + "\". " + reason);
}

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

QByteArray ToAnsi(const QString& text) {
  QByteArray bytes;
  bytes.reserve(text.size());
  // By code point, so that a character outside the first plane is one "?".
  for (char32_t c : text.toUcs4()) bytes.append(c <= 0xFF ? static_cast<char>(c) : '?');
  return bytes;
}

QString FromAnsi(const QByteArray& bytes) { return QString::fromLatin1(bytes); }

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

std::vector<QByteArray> FileSendLines(const QByteArray& data) {
  std::vector<QByteArray> lines;
  QByteArray line;
  for (char c : data) {
    if (c == '\n') continue;
    if (c == '\r') {
      if (line.endsWith('~')) line.chop(1);
      lines.push_back(line);
      line.clear();
    } else if (line.size() < kFileLineKeep) {
      line.append(c);
    }
  }
  return lines;
}

int PeriodFromText(const QString& text) {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok, 10);
  if (!ok || value < kPeriodMinSeconds || value > kPeriodMaxSeconds) return kPeriodDefaultSeconds;
  return static_cast<int>(value);
}

QByteArray ReadRegularFile(const QString& path) {
  // Not blocking: opening a FIFO must not wait for its writer.
  FileDescriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) ThrowOpenError(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) ThrowOpenError(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) ThrowOpenError(path, S_ISDIR(st.st_mode) ? "It is a folder." : "It is not a regular file.");
  QByteArray bytes;
  bytes.resize(static_cast<qsizetype>(st.st_size));
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw platform::FileError("Cannot read file \"" + Native(path) + "\". " + std::strerror(errno));
    if (n == 0) break;  // the file became shorter
    got += n;
  }
  bytes.truncate(got);
  return bytes;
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
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw platform::FileError("Cannot create file \"" + Native(path) + "\". " + file.errorString().toStdString());
  }
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    const std::string error = file.errorString().toStdString();
    file.cancelWriting();
    throw platform::FileError("Cannot write file \"" + Native(path) + "\". " + error);
  }
}

}  // namespace updater::terminal
