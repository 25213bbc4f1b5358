#include "LogTxtLine.h"

#include <algorithm>

namespace launcher {
namespace {

// Positions are read back from the bars, so they stay within the bar's range.
int OnBar(int position) { return std::clamp(position, kBarMinimum, kBarMaximum); }

// The three characters after "P:" as a decimal number, leading blanks
// skipped; 0 when they are not one.
int ProgressNumber(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text.at(i) == QLatin1Char(' ')) ++i;
  bool ok = false;
  const int value = text.mid(i).toInt(&ok, 10);
  // toInt would take blanks after the digits too.
  if (!ok || text.mid(i).contains(QLatin1Char(' '))) return 0;
  return value;
}

}  // namespace

QStringList SplitCompleteLines(const QByteArray& data) {
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype end = data.indexOf('\n'); end >= 0; end = data.indexOf('\n', start)) {
    qsizetype length = end - start;
    if (length > 0 && data.at(end - 1) == '\r') --length;
    lines.append(QString::fromLocal8Bit(data.constData() + start, length));
    start = end + 1;
  }
  return lines;
}

LogTxtLineEffect ParseLogTxtLine(const QString& line, int bar1, int bar2) {
  LogTxtLineEffect e;
  const qsizetype separator = line.indexOf(QLatin1String(": "));
  if (separator >= 0) e.text = line.mid(separator + 2);
  const QString& t = e.text;

  e.error = t.contains(QLatin1String("E:"));
  e.info = t.contains(QLatin1String("I:"));
  e.bar1 = OnBar(bar1);
  e.bar2 = OnBar(bar2);
  if (e.info) {
    // Each segment has a band of 25 on the first bar: erase, write, compare.
    if (t == QLatin1String("I:Erasing..")) {
      e.bar1 = OnBar(((e.bar1 + 13) / 25) * 25 + 5);
      e.bar2 = OnBar(0);
    }
    if (t.contains(QLatin1String("I:Erase "))) e.bar2 = OnBar(e.bar2 + 18);
    if (t == QLatin1String("I:Writing..")) {
      e.bar1 = OnBar(((e.bar1 + 8) / 25) * 25 + 15);
      e.bar2 = OnBar(0);
    }
    if (t == QLatin1String("I:Comparing..")) {
      e.bar1 = OnBar(((e.bar1 - 2) / 25) * 25 + 25);
      e.bar2 = OnBar(0);
    }
    if (t == QLatin1String("I:Success")) {
      e.bar1 = OnBar(100);
      e.bar2 = OnBar(100);
      e.success = true;
    }
  }
  const qsizetype p = t.indexOf(QLatin1String("P:"));
  if (p >= 0) {
    e.hasProgress = true;
    e.progress = ProgressNumber(t.mid(p + 2, 3));
  }
  return e;
}

}  // namespace launcher
