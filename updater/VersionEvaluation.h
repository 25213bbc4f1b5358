// The board status of a completed version check: which boards need an update,
// the main-board variant flags, the version labels and the log lines. Pure code;
// the main window applies the result to its buttons and labels.
#pragma once

#include <QString>

#include <vector>

namespace versioncheck {

// Ordinal comparison by UTF-16 code units; a prefix is smaller than the longer
// string. Negative, zero or positive.
int OrdinalCompare(const QString& a, const QString& b);

// BoardVersionState of one board.
enum BoardVersionState : int {
  kNoVersion = 0,      // nothing reported (digital decoder: serial outside the known prefixes)
  kUpdateNeeded = 1,
  kUpToDate = 2,
  kOtherVersion = 3,   // newer, or not recognised as old
};

// The colour a board button shows; the window maps it to the colour values.
enum class StatusColour { Yellow, Blue, Red, Green, Fuchsia, WindowText, GrayText };

StatusColour StateColour(int state);

struct EvaluationInput {
  QString ReceiverStr, MainVerStr, DecorderVerStr, PanelVerStr;
  QString MainNewVerStr, DecorderNewVerStr, PanelNewVerStr, VariVurNewVerStr;
  QString SerialNumber;  // the text of the serial-number edit
  int RestrictedType = 1;
  int BlockVersion = 0;
  int ShortRfu = 0;
};

struct BoardStatus {
  int state = kNoVersion;
  QString caption;  // the version label's caption
};

struct EvaluationResult {
  // Another model: only the colours (all grey) and the enabled state of the
  // three serial-line board buttons change; nothing below but `log` is set.
  bool wrongModel = false;
  bool serialButtonsEnabled = true;  // MainBoard, Decoder, Panel afterwards

  int BlockVersion = 0;
  int ShortRfu = 0;
  BoardStatus main, decoder, panel, variVur;
  bool cautionVisible = false;  // "Always update VariVur!"
  std::vector<QString> log;     // in order, for LogFileAdd
};

EvaluationResult EvaluateVersions(const EvaluationInput& in);

}  // namespace versioncheck
