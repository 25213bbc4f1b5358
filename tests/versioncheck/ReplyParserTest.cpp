// The reply parser on byte sequences as the receiver sends them.
#include "VersionParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using versioncheck::ReceiveReplyByte;
using versioncheck::ReplyFields;
using versioncheck::ReplyOutcome;
using versioncheck::ReplyStep;

namespace {

// Ref bundles the five strings and two counters in the order ReplyFields takes them; the table
// test reads every expectation back from these members after Feed, so whatever the parser changes
// through the bundle must show up here.
struct Fields {
  QString VR_str, rs_tmp, ms_tmp, ds_tmp, ps_tmp;
  int vr_state = 0;
  int CanNotFindFlag = 0;
  ReplyFields Ref() { return {VR_str, rs_tmp, ms_tmp, ds_tmp, ps_tmp, vr_state, CanNotFindFlag}; }
};

// Steps written compactly: "S" is a save, anything else a log line.
std::vector<std::string> Render(const std::vector<ReplyStep>& steps) {
  std::vector<std::string> out;
  // A Save step becomes just "S", so the expected step lists name where a save happens without
  // depending on what it writes.
  for (const auto& s : steps) out.push_back(s.kind == ReplyStep::Save ? "S" : s.text.toStdString());
  return out;
}

// Any outcome other than NotReady and Complete prints as "None"; Feed never records None, so that
// branch only keeps the switch total.
const char* Name(ReplyOutcome o) {
  switch (o) {
    case ReplyOutcome::NotReady: return "NotReady";
    case ReplyOutcome::Complete: return "Complete";
    default: return "None";
  }
}

struct Fed {
  std::vector<std::string> steps;
  // Each outcome other than None, with the index of the byte that gave it.
  std::vector<std::string> outcomes;
};

// One ReplyFields is built from f before the loop and used for every byte, so state left by one
// byte (the partial line in VR_str, vr_state, CanNotFindFlag) is what the next byte sees. Steps
// from all bytes are joined in order, and each outcome is tagged with its byte index, e.g.
// "Complete@57".
Fed Feed(Fields& f, const std::string& bytes) {
  Fed fed;
  ReplyFields ref = f.Ref();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Going through uint8_t hands bytes above 0x7F, such as 0xE9 in the Latin-1 row, to the parser
    // as 0..255 rather than as negative char values.
    const auto r = ReceiveReplyByte(ref, std::uint8_t(bytes[i]));
    for (auto& s : Render(r.steps)) fed.steps.push_back(s);
    if (r.outcome != ReplyOutcome::None) fed.outcomes.push_back(std::string(Name(r.outcome)) + "@" + std::to_string(i));
  }
  return fed;
}

// One table row: the starting state (carried, flag), the bytes fed, then the fields, steps and
// outcomes expected once every byte has been fed.
struct Case {
  const char* name;
  std::string carried;  // VR_str left by an earlier check
  int flag;             // CanNotFindFlag at the start
  std::string bytes;
  // expected afterwards
  std::string VR_str, rs, ms, ds, ps;
  int vr_state;
  int CanNotFindFlag;
  std::vector<std::string> steps;
  std::vector<std::string> outcomes;
};

// kVerC is 33 bytes long; by the rows below, the model is read after "VER-C" up to "Main", the
// main version after "Main", and the decoder version after " D".
const std::string kVerC = "VER-CZT9300K_Main_403A D3N5A 2025";

// Completion needs VER-P after a finished VER-C: in verp_before_verc_completes_nothing the first
// "VER-P: 601A\r" leaves vr_state at 0, and Complete comes at index 12 + 33 + 1 + 11 = 57, the CR
// that ends the second VER-P line. Lines ending without a decoder version leave vr_state at 0
// while keeping the fields they did reach, and a line that contains "Can not FIND" is only logged,
// with nothing parsed from it.
const Case kCases[] = {
    {"verc_crlf", "", 0, kVerC + "\r\n",
     "", "ZT9300K", "403A", "3N5A", "", 1, 0, {"VR res:" + kVerC, "S"}, {}},
    {"verc_lfcr", "", 0, kVerC + "\n\r",
     "", "ZT9300K", "403A", "3N5A", "", 1, 0, {"VR res:" + kVerC, "S"}, {}},
    {"lone_cr_ends_line", "", 0, "VER-P: 603A\r",
     "", "", "", "", "603A", 0, 0, {"VRP res:VER-P: 603A", "S"}, {}},
    {"lone_lf_never_ends_line", "", 0, "VER-P: 60\n3A\n",
     "VER-P: 603A", "", "", "", "", 0, 0, {}, {}},
    {"empty_lines_match_nothing", "", 0, "\r\r\n\r",
     "", "", "", "", "", 0, 0, {}, {}},
    {"empty_line_logged_while_not_found", "", 1, "\r",
     "", "", "", "", "", 0, 1, {"VersionTest:", "S"}, {}},
    {"verc_without_underscores", "", 0, "VER-C ZT9300KMain403A D3N5A x\r",
     "", " ZT9300K", "403A", "3N5A", "", 1, 0, {"VR res:VER-C ZT9300KMain403A D3N5A x", "S"}, {}},
    {"model_with_earlier_underscore_keeps_all", "", 0, "VER-CZT_9300_Main_403A D3N5A x\r",
     "", "ZT_9300_", "403A", "3N5A", "", 1, 0, {"VR res:VER-CZT_9300_Main_403A D3N5A x", "S"}, {}},
    {"only_one_underscore_after_main_goes", "", 0, "VER-CZT9300K__Main__403A D3N5A x\r",
     "", "ZT9300K__", "_403A", "3N5A", "", 1, 0, {"VR res:VER-CZT9300K__Main__403A D3N5A x", "S"}, {}},
    {"verc_in_mid_line", "", 0, ">> VER-CZT9300K_Main_403A D3N5A x\r",
     "", "ZT9300K", "403A", "3N5A", "", 1, 0, {"VR res:>> VER-CZT9300K_Main_403A D3N5A x", "S"}, {}},
    {"decoder_version_at_line_end", "", 0, "VER-CZT9300K_Main_403A D3N5A\r",
     "", "ZT9300K", "403A", "", "", 0, 0, {"VR res:VER-CZT9300K_Main_403A D3N5A", "S"}, {}},
    {"no_decoder_marker", "", 0, "VER-CZT9300K_Main_403A 3N5A x\r",
     "", "ZT9300K", "", "", "", 0, 0, {"VR res:VER-CZT9300K_Main_403A 3N5A x", "S"}, {}},
    {"no_main_marker", "", 0, "VER-CZT9300K 403A D3N5A x\r",
     "", "", "", "", "", 0, 0, {"VR res:VER-CZT9300K 403A D3N5A x", "S"}, {}},
    {"fields_reached_keep_new_values", "", 0, kVerC + "\rVER-CXX9300Main401B D\r",
     "", "XX9300", "401B", "3N5A", "", 1, 0,
     {"VR res:" + kVerC, "S", "VR res:VER-CXX9300Main401B D", "S"}, {}},
    {"verp_before_verc_completes_nothing", "", 0, "VER-P: 601A\r" + kVerC + "\rVER-P: 603A\r",
     "", "ZT9300K", "403A", "3N5A", "603A", 2, 0,
     {"VRP res:VER-P: 601A", "S", "VR res:" + kVerC, "S", "VRP res:VER-P: 603A", "S"},
     {"Complete@" + std::to_string(12 + kVerC.size() + 1 + 11)}},
    {"both_on_one_line", "", 0, kVerC + " VER-P:_603A \t\r",
     "", "ZT9300K", "403A", "3N5A", "603A", 2, 0,
     {"VR res:" + kVerC + " VER-P:_603A \t", "S", "VRP res:" + kVerC + " VER-P:_603A \t", "S"},
     {"Complete@" + std::to_string(kVerC.size() + 14)}},
    {"verp_trailing_controls_go_latin1_stays", "", 0, "VER-P: 6\xE9\xA0\x01 \r",
     "", "", "", "", "6\u00E9\u00A0", 0, 0, {"VRP res:VER-P: 6\u00E9\u00A0\x01 ", "S"}, {}},
    {"verp_with_nothing_after_colon", "", 0, "VER-P:\r",
     "", "", "", "", "", 0, 0, {"VRP res:VER-P:", "S"}, {}},
    {"partial_line_carried_into_next_check", "VER-CZT93", 0, "00K_Main_403A D3N5A x\r",
     "", "ZT9300K", "403A", "3N5A", "", 1, 0, {"VR res:VER-CZT9300K_Main_403A D3N5A x", "S"}, {}},
    {"not_found_stops_parsing_and_retries_at_verp", "", 0,
     "Can not FIND\r\n" + kVerC + "\r\nVER-P: 603A\r\nVER-P: 1\r",
     // handling of the not-ready byte ends the line; the parser itself goes on
     "", "", "", "", "1", 0, 1,
     {"VersionTest:Can not FIND", "S", "VersionTest:" + kVerC, "S",
      "VersionTest:VER-P: 603A", "S", "VRP res:VER-P: 603A", "Wait and Retry [VersionCheck]", "S",
      "VersionTest:VER-P: 1", "S", "VRP res:VER-P: 1", "Wait and Retry [VersionCheck]", "S"},
     {"NotReady@" + std::to_string(14 + kVerC.size() + 2 + 11),
      "NotReady@" + std::to_string(14 + kVerC.size() + 2 + 13 + 8)}},
    {"not_found_in_mid_line_with_verc", "", 0, "VER-CZT9300K_Main_403A D3N5A Can not FIND\r",
     "", "", "", "", "", 0, 1, {"VersionTest:VER-CZT9300K_Main_403A D3N5A Can not FIND", "S"}, {}},
    {"search_is_case_sensitive", "", 0, "ver-cZT9300K_Main_403A D3N5A x\rver-p: 603A\rcan not find\r",
     "", "", "", "", "", 0, 0, {}, {}},
};

// Lets gtest name a failing row by its name instead of printing the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplyParser : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyParser, Table) {
  const Case& c = GetParam();
  Fields f;
  f.VR_str = QString::fromLatin1(c.carried);
  f.CanNotFindFlag = c.flag;
  const Fed fed = Feed(f, c.bytes);
  EXPECT_EQ(f.VR_str, QString::fromLatin1(c.VR_str));
  EXPECT_EQ(f.rs_tmp, QString::fromUtf8(c.rs));
  EXPECT_EQ(f.ms_tmp, QString::fromUtf8(c.ms));
  EXPECT_EQ(f.ds_tmp, QString::fromUtf8(c.ds));
  EXPECT_EQ(f.ps_tmp, QString::fromUtf8(c.ps));
  EXPECT_EQ(f.vr_state, c.vr_state);
  EXPECT_EQ(f.CanNotFindFlag, c.CanNotFindFlag);
  std::vector<std::string> steps;
  for (const auto& s : c.steps) steps.push_back(s);
  EXPECT_EQ(fed.steps, steps);
  EXPECT_EQ(fed.outcomes, c.outcomes);
}

// Test names come from the row names, so each name must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Lines, ReplyParser, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyParserBound, EndlessLineIsCappedAndTheNextLineParses) {
  Fields f;
  // A line that never ends: the bytes past the cap are dropped, the "VER-P:"
  // among them included, and the CR still ends what was kept.
  const std::string flood(versioncheck::kMaxReplyLine + 5000, 'x');
  Fed fed = Feed(f, flood);
  // Bytes past the cap are dropped, not wrapped into a new line, so exactly kMaxReplyLine
  // characters remain.
  EXPECT_EQ(f.VR_str.size(), versioncheck::kMaxReplyLine);
  // The line is still full, so these bytes are dropped too and only the CR acts: it ends the run
  // of 'x', which matches nothing, logs nothing and empties VR_str.
  fed = Feed(f, "VER-P: 603A\r");
  EXPECT_TRUE(fed.steps.empty());
  EXPECT_TRUE(f.VR_str.isEmpty());
  EXPECT_TRUE(f.ps_tmp.isEmpty());
  // With the line now empty, the same bytes are kept and parsed.
  fed = Feed(f, "VER-P: 603A\r");
  EXPECT_EQ(f.ps_tmp, QStringLiteral("603A"));
}

TEST(ReplyParserBound, LineOfExactlyTheCapIsKeptWhole) {
  Fields f;
  // kMaxReplyLine - 11 spaces plus the 11 bytes of "VER-P: 603A" fill the line exactly to the cap,
  // so nothing is dropped and the CR ends it: one log line and one save.
  std::string line(versioncheck::kMaxReplyLine - 11, ' ');
  line += "VER-P: 603A";
  const Fed fed = Feed(f, line + "\r");
  EXPECT_EQ(f.ps_tmp, QStringLiteral("603A"));
  ASSERT_EQ(fed.steps.size(), 2u);
}

}  // namespace
