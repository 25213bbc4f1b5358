// How the decoder-board window reads the writer's log.txt: the complete lines
// of the file, and what one line does to the messages, the two progress bars
// and the end of the run. Only Qt's strings here, so that the reading can be
// tried on its own against any bytes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace launcher {

// The range of both progress bars.
inline constexpr int kBarMinimum = 0;
inline constexpr int kBarMaximum = 100;

// The complete lines of log.txt's bytes: each ended by a line feed, a carriage
// return before it removed; a last line still being written is left out.
QStringList SplitCompleteLines(const QByteArray& data);

// What one line of log.txt does, in the order the window applies it.
struct LogTxtLineEffect {
  // The message: the part of the line after its first ": " (the time stamp
  // holds colons but never ": "); empty without one.
  QString text;
  // It contains "E:": shown and logged once for that.
  bool error = false;
  // It contains "I:": the bars as the information rules leave them, then
  // shown and logged once more.
  bool info = false;
  int bar1 = 0;
  int bar2 = 0;
  // "I:Success": the run ends in success.
  bool success = false;
  // It contains "P:": then the second bar is set to `progress` (kept within
  // the bar's range by the bar).
  bool hasProgress = false;
  int progress = 0;
};

// The effect of `line` with the bars at `bar1` and `bar2`.
LogTxtLineEffect ParseLogTxtLine(const QString& line, int bar1, int bar2);

}  // namespace launcher
