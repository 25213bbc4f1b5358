// Fuzzes the decoder-board window's reading of log.txt: any bytes as the file
// (the writer's lines, a reply rendering, a cut line, another program's
// file), split into its complete lines, and every line handled in turn with
// the bars carried from line to line as the window carries them.
//
// Qt's string searches are not instrumented, so the fuzzer could not learn the
// texts that the rules look for: control bytes 1 to 8 of the input stand for
// them (the rest of the input is taken as it is).
#include <cstdint>

#include <QByteArray>

#include "FuzzCheck.h"
#include "LogTxtLine.h"

namespace {

QByteArray Expand(const std::uint8_t* data, std::size_t size) {
  static const char* const kTexts[] = {"2026/12/15 Tue 03:45:12: ", "I:Erasing..", "I:Erase ", "I:Writing..",
                                       "I:Comparing..", "I:Success", "P:", "E:"};
  QByteArray bytes;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (b >= 1 && b <= 8) {
      bytes.append(kTexts[b - 1]);
    } else {
      bytes.append(static_cast<char>(b));
    }
  }
  return bytes;
}

bool OnBar(int position) { return position >= launcher::kBarMinimum && position <= launcher::kBarMaximum; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes = Expand(data, size);
  const QStringList lines = launcher::SplitCompleteLines(bytes);
  // One line for every line feed; what follows the last one is not a line yet.
  FuzzCheck(lines.size() == bytes.count('\n'), "not one line for every line feed");

  int bar1 = 0;
  int bar2 = 0;
  for (const QString& line : lines) {
    FuzzCheck(!line.contains(QLatin1Char('\n')), "a line with a line feed in it");
    const launcher::LogTxtLineEffect e = launcher::ParseLogTxtLine(line, bar1, bar2);
    const qsizetype separator = line.indexOf(QLatin1String(": "));
    FuzzCheck(e.text == (separator < 0 ? QString() : line.mid(separator + 2)), "a text that is not what follows the time");
    FuzzCheck(e.error == e.text.contains(QLatin1String("E:")), "an error mark that does not follow E:");
    FuzzCheck(e.info == e.text.contains(QLatin1String("I:")), "an information mark that does not follow I:");
    FuzzCheck(e.success == (e.text == QLatin1String("I:Success")), "a success mark that does not follow I:Success");
    FuzzCheck(e.hasProgress == e.text.contains(QLatin1String("P:")), "a progress mark that does not follow P:");
    // Three characters read as a number: never more than three digits' worth.
    FuzzCheck(e.progress >= -99 && e.progress <= 999, "a progress of more than three characters' worth");
    FuzzCheck(OnBar(e.bar1) && OnBar(e.bar2), "a bar off its scale");
    if (!e.info) FuzzCheck(e.bar1 == bar1 && e.bar2 == bar2, "bars moved by a line without I:");
    if (e.success) FuzzCheck(e.bar1 == launcher::kBarMaximum && e.bar2 == launcher::kBarMaximum, "a success with the bars short of full");
    // The window's bars then hold what the line left.
    if (e.info) {
      bar1 = e.bar1;
      bar2 = e.bar2;
    }
    if (e.hasProgress) bar2 = e.progress < launcher::kBarMinimum   ? launcher::kBarMinimum
                              : e.progress > launcher::kBarMaximum ? launcher::kBarMaximum
                                                                   : e.progress;
  }
  return 0;
}
