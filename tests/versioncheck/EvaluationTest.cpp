// The board status that a completed check gives, over versions, serial numbers
// and the start-up restriction.
#include "VersionEvaluation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

using namespace versioncheck;

namespace {

// The receiver and all four target versions are fixed, so only the current versions, the serial
// and the two incoming flags vary between cases.
EvaluationInput Input(const char* main, const char* dec, const char* panel, const char* serial,
                      int blockVersion = 0, int shortRfu = 0) {
  EvaluationInput in;
  in.ReceiverStr = QStringLiteral("ZT9300K");
  in.MainVerStr = QString::fromLatin1(main);
  in.DecorderVerStr = QString::fromLatin1(dec);
  in.PanelVerStr = QString::fromLatin1(panel);
  in.MainNewVerStr = QStringLiteral("403A");
  in.DecorderNewVerStr = QStringLiteral("3N5A");
  in.PanelNewVerStr = QStringLiteral("603A");
  in.VariVurNewVerStr = QStringLiteral("507A");
  in.SerialNumber = QString::fromLatin1(serial);
  in.BlockVersion = blockVersion;
  in.ShortRfu = shortRfu;
  return in;
}

// Texts in case names: letters and digits kept, any other byte as _xHH, and
// the empty text as "empty" (gtest takes nothing else in a name).
std::string Ident(const char* text) {
  // gtest rejects empty names, so the empty text gets a word of its own.
  if (!*text) return "empty";
  std::string out;
  for (const char* p = text; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    // Casting to unsigned char first keeps isalnum defined for bytes above 0x7F.
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      // Each other byte becomes "_x" and two hex digits, high nibble first: "." (0x2E) becomes
      // "_x2E".
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "_x";
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

// One name per case, for the test's name and for gtest's failure lines.
template <typename C>
struct CaseName {
  // Calls the Name overload that matches the parameter type, so a single template serves every
  // table.
  std::string operator()(const ::testing::TestParamInfo<C>& info) const { return Name(info.param); }
};

// version and the two "Before" flags are inputs; state, blockVersion, shortRfu and caption are the
// expected results.
struct MainCase {
  const char* version;
  int blockBefore, rfuBefore;
  int state, blockVersion, shortRfu;
  const char* caption;
};

// The flags are appended only when set: {"401B", 2, 0} is named "401B_block2".
std::string Name(const MainCase& c) {
  std::string n = Ident(c.version);
  if (c.blockBefore) n += "_block" + std::to_string(c.blockBefore);
  if (c.rfuBefore) n += "_rfu" + std::to_string(c.rfuBefore);
  return n;
}
void PrintTo(const MainCase& c, std::ostream* os) { *os << Name(c); }

class MainBoard : public ::testing::TestWithParam<MainCase> {};

TEST_P(MainBoard, StateFlagsAndSuffix) {
  const MainCase& c = GetParam();
  // Decoder and panel are kept at their targets, so only the main board's own fields change.
  const auto r = EvaluateVersions(Input(c.version, "3N5A", "603A", "09680700", c.blockBefore, c.rfuBefore));
  EXPECT_EQ(r.main.state, c.state);
  EXPECT_EQ(r.BlockVersion, c.blockVersion);
  EXPECT_EQ(r.ShortRfu, c.shortRfu);
  EXPECT_EQ(r.main.caption.toStdString(), c.caption);
}

// Example row: "401B" with blockBefore 2 expects BlockVersion 42, which is 2 OR-ed with the 40
// that "402B" sets on its own. The caption goes through toStdString as UTF-8, so the Latin-1 byte
// in "4\xE9" comes back as two bytes.
INSTANTIATE_TEST_SUITE_P(
    Versions, MainBoard,
    ::testing::Values(
        MainCase{"403A", 0, 7, 2, 0, 0, "403A => 403A"},
        MainCase{"403AQ", 0, 0, 2, 1, 1, "403AQ => 403AQ"},          // first four compared only
        MainCase{"403A", 1, 0, 2, 1, 0, "403A => 403AB"},            // serial's base value kept
        MainCase{"402B", 0, 0, 1, 40, 40, "402B => 403AQ"},          // digit before B
        MainCase{"40AB", 0, 0, 3, 1, 0, "40AB => 403AB"},            // letter before B
        MainCase{"B", 0, 5, 3, 1, 0, "B => 403AB"},                  // one character: K is L
        MainCase{"403R", 0, 0, 3, 0, 1, "403R => 403AR"},
        MainCase{"403R", 1, 0, 3, 1, 1, "403R => 403AQ"},
        MainCase{"401B", 2, 0, 1, 42, 40, "401B => 403AQ"},          // OR-ed, not replaced
        MainCase{"404A", 0, 0, 3, 0, 0, "404A => 403A"},
        MainCase{"40", 0, 0, 1, 0, 0, "40 => 403A"},                 // prefix is smaller
        MainCase{"403a", 0, 0, 3, 0, 0, "403a => 403A"},             // ordinal: 'a' > 'A'
        MainCase{"4\xE9", 0, 0, 3, 0, 0, "4\xC3\xA9 => 403A"},
        MainCase{"903A", 0, 0, 1, 0, 0, "903A => 403A"},
        MainCase{"003A", 0, 0, 1, 0, 0, "003A => 403A"},
        MainCase{"303A", 0, 0, 1, 0, 0, "303A => 403A"},
        MainCase{"503A", 0, 0, 3, 0, 0, "503A => 403A"},
        MainCase{"A03A", 0, 0, 3, 0, 0, "A03A => 403A"},
        MainCase{"", 1, 1, 0, 1, 1, " => 403AQ"}),                   // empty: flags untouched
    CaseName<MainCase>());

// One version and the state it should give; the same shape serves the decoder and the panel
// tables.
struct BoardCase {
  const char* version;
  int state;
};

std::string Name(const BoardCase& c) { return Ident(c.version); }
void PrintTo(const BoardCase& c, std::ostream* os) { *os << Name(c); }

class Decoder : public ::testing::TestWithParam<BoardCase> {};
TEST_P(Decoder, State) {
  // Main and panel are at their targets; the caption always pairs the given version with the
  // decoder target 3N5A.
  const auto r = EvaluateVersions(Input("403A", GetParam().version, "603A", "09680700"));
  EXPECT_EQ(r.decoder.state, GetParam().state);
  EXPECT_EQ(r.decoder.caption, QString::fromLatin1(GetParam().version) + QStringLiteral(" => 3N5A"));
}
// The whole string is compared: "3N5" is a prefix of the target and so smaller (state 1), while
// "3N5AA" is longer and so larger (state 3).
INSTANTIATE_TEST_SUITE_P(Versions, Decoder,
                         ::testing::Values(BoardCase{"", 0}, BoardCase{"4NCA", 1}, BoardCase{"4NCB", 3},
                                           BoardCase{"4NC", 3}, BoardCase{"9N5A", 1}, BoardCase{"AN5A", 1},
                                           BoardCase{"BN5A", 1}, BoardCase{"0N5A", 1}, BoardCase{"2N5A", 1},
                                           BoardCase{"3N5A", 2}, BoardCase{"3N4Z", 1}, BoardCase{"3N5", 1},
                                           BoardCase{"3N5AA", 3},  // compared whole
                                           BoardCase{"3n5A", 3}, BoardCase{"3N6A", 3}, BoardCase{"CN5A", 3},
                                           BoardCase{"5N5A", 3}),
                         CaseName<BoardCase>());

class Panel : public ::testing::TestWithParam<BoardCase> {};
TEST_P(Panel, State) {
  // The caption always pairs the given version with the panel target 603A.
  const auto r = EvaluateVersions(Input("403A", "3N5A", GetParam().version, "09680700"));
  EXPECT_EQ(r.panel.state, GetParam().state);
  EXPECT_EQ(r.panel.caption, QString::fromLatin1(GetParam().version) + QStringLiteral(" => 603A"));
}
// As for the decoder, "603" is a smaller prefix (1) and "603A1" is larger (3), while "A03A" sorts
// above every digit-led version.
INSTANTIATE_TEST_SUITE_P(Versions, Panel,
                         ::testing::Values(BoardCase{"", 0}, BoardCase{"903A", 1}, BoardCase{"003A", 1},
                                           BoardCase{"503A", 1}, BoardCase{"602Z", 1}, BoardCase{"603A", 2},
                                           BoardCase{"603A1", 3}, BoardCase{"603", 1}, BoardCase{"604A", 3},
                                           BoardCase{"703A", 3}, BoardCase{"A03A", 3}),
                         CaseName<BoardCase>());

// caution says whether the older VariVur caption "(307A)" is expected in place of "(507A)".
struct VariVurCase {
  const char* serial;
  const char* panel;
  int state;
  bool caution;
};

std::string Name(const VariVurCase& c) { return "serial" + Ident(c.serial) + "_panel" + Ident(c.panel); }
void PrintTo(const VariVurCase& c, std::ostream* os) { *os << Name(c); }

class VariVur : public ::testing::TestWithParam<VariVurCase> {};
TEST_P(VariVur, StateFromSerialAndPanel) {
  const VariVurCase& c = GetParam();
  // The state depends on the serial and the panel version together, so both vary here and the main
  // and decoder boards are fixed.
  const auto r = EvaluateVersions(Input("403A", "3N5A", c.panel, c.serial));
  EXPECT_EQ(r.variVur.state, c.state);
  EXPECT_EQ(r.cautionVisible, c.caution);
  EXPECT_EQ(r.variVur.caption, c.caution ? QStringLiteral("(307A)=> 507A") : QStringLiteral("(507A)=> 507A"));
}
// Serials compare as strings: "0968066" is a prefix of "09680660" and so smaller, and "096806600"
// is longer and so larger. The boundaries sit at 09680660/09680661 and 09710140/09710141. Serials
// that fall between or do not match give state 0.
INSTANTIATE_TEST_SUITE_P(
    Serials, VariVur,
    ::testing::Values(VariVurCase{"09680660", "603A", 1, true}, VariVurCase{"09680661", "603A", 3, false},
                      VariVurCase{"0968066", "603A", 1, true},    // shorter is smaller
                      VariVurCase{"096806600", "603A", 3, false},  // longer is larger
                      VariVurCase{"0968", "603A", 1, true}, VariVurCase{"09710140", "603A", 1, true},
                      VariVurCase{"09710141", "603A", 3, false}, VariVurCase{"09719999", "603A", 3, false},
                      VariVurCase{"09690001", "603A", 0, true}, VariVurCase{"", "603A", 0, true},
                      VariVurCase{"abc", "603A", 0, true},
                      // an old panel board means an old digital decoder board
                      VariVurCase{"09719999", "503A", 1, true}, VariVurCase{"09690001", "903A", 1, true},
                      VariVurCase{"09719999", "", 3, false}, VariVurCase{"09719999", "703A", 3, false}),
    CaseName<VariVurCase>());

// Each log line has the form " Name (state): caption", in the order main, decoder, panel, VariVur,
// with the VariVur line showing the caution caption.
TEST(Evaluation, CompleteCheckLogsEveryBoardInOrder) {
  const auto r = EvaluateVersions(Input("402R", "3N5A", "503A", "09710200", 1, 0));
  EXPECT_FALSE(r.wrongModel);
  EXPECT_TRUE(r.serialButtonsEnabled);
  const std::vector<QString> expected = {
      QStringLiteral(" MainBoard (1): 402R => 403AQ"),
      QStringLiteral(" Decorder (2): 3N5A => 3N5A"),
      QStringLiteral(" Panel (1): 503A => 603A"),
      QStringLiteral(" VariVur (1): (307A)=> 507A"),
  };
  EXPECT_EQ(r.log, expected);
}

// Empty versions give kNoVersion and a caption made of the empty text followed by " => " and the
// target.
TEST(Evaluation, EmptyVersionsAreGreyNotErrors) {
  const auto r = EvaluateVersions(Input("", "", "", "12345678"));
  EXPECT_EQ(r.main.state, kNoVersion);
  EXPECT_EQ(r.decoder.state, kNoVersion);
  EXPECT_EQ(r.panel.state, kNoVersion);
  EXPECT_EQ(r.variVur.state, kNoVersion);
  EXPECT_EQ(r.main.caption, QStringLiteral(" => 403A"));
  EXPECT_EQ(r.log.front(), QStringLiteral(" MainBoard (0):  => 403A"));
}

// restricted is the start-up restriction; wrong and enabled are the expected wrong-model flag and
// serial-button state.
struct ModelCase {
  const char* receiver;
  int restricted;
  bool wrong;
  bool enabled;
};

std::string Name(const ModelCase& c) { return Ident(c.receiver) + (c.restricted ? "_restricted" : "_unrestricted"); }
void PrintTo(const ModelCase& c, std::ostream* os) { *os << Name(c); }

class Model : public ::testing::TestWithParam<ModelCase> {};
TEST_P(Model, WrongModelChangesOnlyColoursAndButtons) {
  const ModelCase& c = GetParam();
  // The flags passed in are both 1, so the wrong-model branch expects them back unchanged at 1.
  EvaluationInput in = Input("402B", "2N5A", "503A", "09680100", 1, 1);
  in.ReceiverStr = QString::fromLatin1(c.receiver);
  in.RestrictedType = c.restricted;
  const auto r = EvaluateVersions(in);
  EXPECT_EQ(r.wrongModel, c.wrong);
  EXPECT_EQ(r.serialButtonsEnabled, c.enabled);
  if (c.wrong) {
    EXPECT_EQ(r.log, std::vector<QString>{QStringLiteral(" receiver is not ZT9300K")});
    EXPECT_EQ(r.BlockVersion, 1);
    EXPECT_EQ(r.ShortRfu, 1);
    EXPECT_TRUE(r.main.caption.isEmpty());
  } else {
    EXPECT_EQ(r.log.size(), 4u);
  }
}
// In these rows " 9300" and "X9300Y" pass while "ZT930" and "" fail. A wrong model leaves the
// buttons disabled only when the start-up restriction is set.
INSTANTIATE_TEST_SUITE_P(Receivers, Model,
                         ::testing::Values(ModelCase{"ZT9200K", 0, true, true}, ModelCase{"ZT9200K", 1, true, false},
                                           ModelCase{"", 1, true, false}, ModelCase{"ZT930", 1, true, false},
                                           ModelCase{" 9300", 1, false, true}, ModelCase{"X9300Y", 0, false, true}),
                         CaseName<ModelCase>());

// The four states map to grey, fuchsia, green and the plain window text colour.
TEST(Evaluation, StateColours) {
  EXPECT_EQ(StateColour(kNoVersion), StatusColour::GrayText);
  EXPECT_EQ(StateColour(kUpdateNeeded), StatusColour::Fuchsia);
  EXPECT_EQ(StateColour(kUpToDate), StatusColour::Green);
  EXPECT_EQ(StateColour(kOtherVersion), StatusColour::WindowText);
}

TEST(Evaluation, OrdinalCompareIsByCodeUnit) {
  // Locale-aware or case-folding comparisons would order these differently.
  EXPECT_LT(OrdinalCompare(QStringLiteral("Z"), QStringLiteral("a")), 0);
  EXPECT_LT(OrdinalCompare(QStringLiteral("3N5A"), QStringLiteral("3N5a")), 0);
  EXPECT_GT(OrdinalCompare(QString(QChar(0xE9)), QStringLiteral("z")), 0);
  // Comparison is by UTF-16 code unit: 0xFF10 sorts above the surrogate 0xD83D, even though the
  // pair's code point is the larger one.
  EXPECT_GT(OrdinalCompare(QString(QChar(0xFF10)), QString(QChar(0xD83D)) + QChar(0xDE00)), 0);
  EXPECT_LT(OrdinalCompare(QStringLiteral("403"), QStringLiteral("403A")), 0);
  // Two empty strings compare equal.
  EXPECT_EQ(OrdinalCompare(QString(), QString()), 0);
}

}  // namespace
