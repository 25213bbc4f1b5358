// The receiver's version reply, byte by byte: collects reply lines and takes the
// model and the board versions out of its "VER-C" and "VER-P:" lines. Pure code
// on the main window's working fields, so the window only applies the outcome.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace versioncheck {

// The longest reply line kept. The receiver's bytes are outside input: a line
// that never ends must not grow without bound; bytes past this are dropped
// until the next CR.
inline constexpr int kMaxReplyLine = 4096;

// The main window's working state of one check, by reference.
struct ReplyFields {
  QString& VR_str;
  QString& rs_tmp;
  QString& ms_tmp;
  QString& ds_tmp;
  QString& ps_tmp;
  int& vr_state;
  int& CanNotFindFlag;
};

// What the window does while a line is handled, in order.
struct ReplyStep {
  enum Kind { Log, Save } kind;
  QString text;  // the log line; empty for Save
  bool operator==(const ReplyStep&) const = default;
};

enum class ReplyOutcome {
  None,      // keep collecting
  NotReady,  // the receiver is not ready: end the check, tell the operator, start again
  Complete,  // both reply lines arrived: end the check and publish the versions
};

struct ReplyResult {
  std::vector<ReplyStep> steps;
  ReplyOutcome outcome = ReplyOutcome::None;
};

// One received byte. LF is ignored, CR ends the line held in VR_str, any other
// byte is appended as the character of the same code (Latin-1).
ReplyResult ReceiveReplyByte(ReplyFields& f, std::uint8_t RxData);

// The handling of one complete line, as at its CR (VR_str holds the line).
ReplyResult HandleReplyLine(ReplyFields& f);

}  // namespace versioncheck
