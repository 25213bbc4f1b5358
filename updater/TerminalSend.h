// The terminal window's sending rules without the window: the 8-bit text of
// the line, the hexadecimal text of "Send HEX", the lines of a file to send,
// the repeat period, and the files read and written for sending and saving.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

class QTextDocument;

namespace updater::terminal {

inline constexpr int kHistoryMax = 10;
inline constexpr int kHexTextMax = 200;
inline constexpr int kHexBytesMax = 64;
// Bytes kept of one file line; with CR LF a sent line is at most 255 bytes.
inline constexpr int kFileLineKeep = 253;
inline constexpr std::uint32_t kFileLinePauseMs = 100;
inline constexpr int kPeriodMinSeconds = 5;
inline constexpr int kPeriodDefaultSeconds = 120;
// The timer's interval is a signed 32-bit count of milliseconds.
inline constexpr int kPeriodMaxSeconds = std::numeric_limits<std::int32_t>::max() / 1000;

// The line's 8-bit code page (Latin-1): a character it cannot hold becomes "?".
QByteArray ToAnsi(const QString& text);
QString FromAnsi(QByteArrayView bytes);

// The bytes that "Send HEX" sends for `text`: hexadecimal digits in pairs,
// blanks and tabs ending a lone digit. Nothing when the text is refused: a
// character other than a digit, blank or tab, more than kHexTextMax
// characters, or more than kHexBytesMax bytes. An empty result sends nothing.
std::optional<QByteArray> ParseHexText(const QString& text);

// "File Send"'s walk over a file's bytes, one complete line at a time, in one
// line buffer: a line ends at a CR, LF bytes are skipped, bytes beyond
// kFileLineKeep are dropped, one "~" at the end is cut. Bytes after the last
// CR are no line. Nothing is copied but the line at hand, so a file of many
// short lines costs no more than its own bytes.
class FileLineWalker {
 public:
  explicit FileLineWalker(std::string_view data) : data_(data) {}

  // Moves to the next complete line; false when no further CR comes.
  bool Next();
  // The kept bytes of the line at hand, as shown.
  QByteArrayView Shown() const { return {buffer_, length_}; }
  // The line as sent: the kept bytes followed by CR LF.
  QByteArrayView Sent() const { return {buffer_, length_ + 2}; }
  // A line that begins with ";" is shown but not sent (an empty line's first
  // byte is its CR).
  bool IsComment() const { return buffer_[0] == ';'; }

 private:
  std::string_view data_;
  std::size_t next_ = 0;
  char buffer_[256] = {};
  qsizetype length_ = 0;
  static_assert(static_cast<std::size_t>(kFileLineKeep) + 2 <= sizeof buffer_,
                "a kept line and its CR LF fit the line buffer");
};

// The repeat period typed into the period edit, in seconds: kPeriodDefaultSeconds
// for what is not a decimal number, is below kPeriodMinSeconds or above
// kPeriodMaxSeconds.
int PeriodFromText(const QString& text);

// The whole of a regular file, empty when it is gone. Throws
// platform::FileError when it cannot be opened or read or is no regular file
// (a folder, a FIFO, a device); never waits for a writer of a FIFO and never
// reads from a device.
std::string ReadRegularFile(const QString& path);

// The view as plain 8-bit text: its lines joined by CR LF.
QByteArray PlainTextOf(const QTextDocument& document);

// Replaces `path` by `bytes` in one step (written beside it, then renamed
// over it), or, in a folder that takes no new file, writes an existing file
// in place. Throws platform::FileError when that fails; a file replaced in
// one step is then left as it was.
void ReplaceFile(const QString& path, const QByteArray& bytes);

}  // namespace updater::terminal
