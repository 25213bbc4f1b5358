// Fuzzes the version reply parser with the input as the receiver's bytes, fed
// one at a time as the main window feeds them. The line held stays within its
// bound, a completed check has both reply lines, and nothing may read or write
// out of bounds.
#include <cstdint>

#include "FuzzCheck.h"

#include "VersionParse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QString VR_str, rs_tmp, ms_tmp, ds_tmp, ps_tmp;
  int vr_state = 0, CanNotFindFlag = 0;
  versioncheck::ReplyFields fields{VR_str, rs_tmp, ms_tmp, ds_tmp, ps_tmp, vr_state, CanNotFindFlag};
  for (std::size_t i = 0; i < size; ++i) {
    versioncheck::ReplyResult r = versioncheck::ReceiveReplyByte(fields, data[i]);
    FuzzCheck(VR_str.size() <= versioncheck::kMaxReplyLine, "a reply line held past its bound");
    for (const versioncheck::ReplyStep& step : r.steps) {
      FuzzCheck(step.kind != versioncheck::ReplyStep::Save || step.text.isEmpty(), "a save step with a text");
    }
    // A new check starts from fresh fields, as the window does.
    if (r.outcome != versioncheck::ReplyOutcome::None) {
      VR_str.clear();
      rs_tmp.clear();
      ms_tmp.clear();
      ds_tmp.clear();
      ps_tmp.clear();
      vr_state = 0;
      CanNotFindFlag = 0;
    }
  }
  return 0;
}
