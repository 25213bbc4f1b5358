// The simulated receiver's command interface, without a line: what it answers
// to each request, and that its replies are what the updater's parser takes.
#include "CommandMode.h"
#include "VersionParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sim::CommandMode;

namespace {

// A bare line end followed by the two commands, each ended by CR LF, forming one full request.
const std::string kRequest = "\r\nVR\r\nVRP\r\n";

struct Recorder {
  std::vector<std::string> chunks;
  std::string All() const {
    std::string s;
    for (const auto& c : chunks) s += c;
    return s;
  }
};

// Each callback from the mode becomes one chunk, so the tests can see how a reply was split as
// well as its bytes.
Recorder Feed(CommandMode& mode, const std::string& bytes) {
  Recorder rec;
  const CommandMode::Send send = [&rec](const std::string& s) { rec.chunks.push_back(s); };
  for (char b : bytes) mode.OnByte(std::uint8_t(b), send);
  return rec;
}

// The VR and VRP pair counts as a single request, while both commands are recorded.
TEST(CommandMode, AnswersBothCommandsWithFramedLines) {
  CommandMode mode;
  const Recorder rec = Feed(mode, kRequest);
  EXPECT_EQ(rec.chunks, (std::vector<std::string>{"VER-CZT9300K_Main_403A D3N5A OK\r\n", "VER-P: 603A\r\n"}));
  EXPECT_EQ(mode.Requests(), 1);
  EXPECT_EQ(mode.Commands(), (std::vector<std::string>{"VR", "VRP"}));
}

TEST(CommandMode, AnyLineEndEndsACommandAndOthersAreIgnored) {
  CommandMode mode;
  // LF and CR both end a command, the empty line between "\r\r" is not recorded, and only the
  // exact upper-case VR and VRP get replies: two chunks here.
  const Recorder rec = Feed(mode, "VR\nHELLO\rVRP\r\rvr\r");
  EXPECT_EQ(rec.chunks.size(), 2u);
  EXPECT_EQ(mode.Commands(), (std::vector<std::string>{"VR", "HELLO", "VRP", "vr"}));
}

// Mirrors the three Config fields and adds the expected answer to each successive request.
struct Behaviour {
  const char* name;
  int silentRequests;
  int notReadyRequests;
  bool silent;
  // per request: '-' no answer, 'N' not ready, 'V' versions
  const char* answers;
};

void PrintTo(const Behaviour& c, std::ostream* os) { *os << c.name; }

class CommandModeRequests : public ::testing::TestWithParam<Behaviour> {};

TEST_P(CommandModeRequests, AnswerPerRequest) {
  const Behaviour& b = GetParam();
  CommandMode::Config c;
  c.silentRequests = b.silentRequests;
  c.notReadyRequests = b.notReadyRequests;
  c.silent = b.silent;
  CommandMode mode(c);
  std::string got;
  // Every request goes to the same mode, so its counts carry across: for late_then_not_ready,
  // request 1 is silent, request 2 gets the not-ready line with VRP, and request 3 gets both
  // versions, giving "-NV".
  for (const char* p = b.answers; *p; ++p) {
    const std::string reply = Feed(mode, kRequest).All();
    if (reply.empty())
      got += '-';
    else if (reply == "Can not FIND\r\n" + CommandMode::VrpReply(c))
      got += 'N';
    else if (reply == CommandMode::VrReply(c) + CommandMode::VrpReply(c))
      got += 'V';
    else
      got += '?';
  }
  EXPECT_EQ(got, b.answers);
}

// The lambda uses each case's name as its test name.
INSTANTIATE_TEST_SUITE_P(Behaviours, CommandModeRequests,
                         ::testing::Values(Behaviour{"ready", 0, 0, false, "VVV"},
                                           Behaviour{"not_ready_twice", 0, 2, false, "NNVV"},
                                           Behaviour{"late", 3, 0, false, "---VV"},
                                           Behaviour{"late_then_not_ready", 1, 1, false, "-NV"},
                                           Behaviour{"never", 0, 0, true, "-----"}),
                         [](const auto& info) { return std::string(info.param.name); });

// chunkSize 4 keeps every send at 4 bytes or fewer, and the noise comes once before each of the
// two reply lines.
TEST(CommandMode, SplitsRepliesIntoChunksAndPutsNoiseBeforeLines) {
  CommandMode::Config c;
  c.chunkSize = 4;
  c.noise = "\x11#>\r\n";
  CommandMode mode(c);
  const Recorder rec = Feed(mode, kRequest);
  for (const auto& chunk : rec.chunks) EXPECT_LE(chunk.size(), 4u);
  EXPECT_EQ(rec.All(), c.noise + CommandMode::VrReply(c) + c.noise + CommandMode::VrpReply(c));
}

// Given lines replace the generated ones word for word; only CR LF is appended.
TEST(CommandMode, WholeLinesCanBeGiven) {
  CommandMode::Config c;
  c.vrLine = "VER-C ZT9300K Main403R D3N5A";
  c.vrpLine = "xxVER-P:_601A";
  CommandMode mode(c);
  EXPECT_EQ(Feed(mode, kRequest).All(), "VER-C ZT9300K Main403R D3N5A\r\nxxVER-P:_601A\r\n");
}

// What the simulator sends, fed to the updater's parser byte by byte.
struct Parsed {
  QString VR_str, rs, ms, ds, ps;
  int vr_state = 0, flag = 0;
  std::vector<versioncheck::ReplyOutcome> outcomes;
};

// Only outcomes other than None are kept, so there is one entry per reply that the parser
// finished.
Parsed Parse(const std::string& bytes) {
  Parsed p;
  // ReplyFields holds references into p, so whatever the parser stores lands in the returned
  // struct.
  versioncheck::ReplyFields f{p.VR_str, p.rs, p.ms, p.ds, p.ps, p.vr_state, p.flag};
  for (char b : bytes) {
    const auto r = versioncheck::ReceiveReplyByte(f, std::uint8_t(b));
    if (r.outcome != versioncheck::ReplyOutcome::None) p.outcomes.push_back(r.outcome);
  }
  return p;
}

TEST(CommandMode, ParserTakesTheVersionsItSends) {
  CommandMode::Config c;
  c.model = "ZT9300K";
  c.mainVersion = "402B";
  c.decoderVersion = "2N5A";
  c.panelVersion = "501A";
  c.noise = "ZT>\r\n";
  CommandMode mode(c);
  const Parsed p = Parse(Feed(mode, kRequest).All());
  EXPECT_EQ(p.rs, QStringLiteral("ZT9300K"));
  EXPECT_EQ(p.ms, QStringLiteral("402B"));
  EXPECT_EQ(p.ds, QStringLiteral("2N5A"));
  EXPECT_EQ(p.ps, QStringLiteral("501A"));
  EXPECT_EQ(p.outcomes, std::vector<versioncheck::ReplyOutcome>{versioncheck::ReplyOutcome::Complete});
}

// A not-ready reply sets the retry flag to 1 and reports NotReady instead of Complete.
TEST(CommandMode, NotReadyReplyStartsTheParsersRetry) {
  CommandMode::Config c;
  c.notReadyRequests = 1;
  CommandMode mode(c);
  const Parsed p = Parse(Feed(mode, kRequest).All());
  EXPECT_EQ(p.flag, 1);
  EXPECT_EQ(p.outcomes, std::vector<versioncheck::ReplyOutcome>{versioncheck::ReplyOutcome::NotReady});
}

}  // namespace
