// The real ZT9300KWriterCmd of this build against the simulated decoder board:
// every run's console output and log.txt, line for line, its exit code, and the
// flash it leaves on the board.
#include "RunOracle.h"
#include "WriterRig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <tuple>

#include <fstream>
#include <algorithm>
#include <cctype>

namespace e2e {
namespace {

const std::string kCode = "4719305826";
// Fast enough that the writer's waits cost little, slow enough that its
// transfer time limit stays far above any reply time under load.
const std::string kClockSpeed = "5";

std::vector<Segment> File1Segments() {
  return {{0, SegmentData(1300, 1)}, {2, SegmentData(0x10001, 2)}, {5, SegmentData(128, 3)}};
}
std::vector<Segment> File2Segments() {
  return {{1, SegmentData(256, 4)}, {4, {}}, {7, SegmentData(5000, 5)}};
}

// True when `line` begins with the writer's time stamp "%Y/%m/%d %a %H:%M:%S"
// in the C locale, followed by ": ".
bool HasStamp(const std::string& line) {
  static const std::string shape = "dddd/dd/dd www dd:dd:dd: ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : shape[i] != 'w' && c != shape[i]) return false;
  }
  static const std::string days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const int month = std::stoi(line.substr(5, 2)), day = std::stoi(line.substr(8, 2));
  const int hour = std::stoi(line.substr(15, 2)), minute = std::stoi(line.substr(18, 2));
  const int second = std::stoi(line.substr(21, 2));
  return std::find(std::begin(days), std::end(days), line.substr(11, 3)) != std::end(days) && month >= 1 &&
         month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

// The messages of log.txt, after checking each line's time stamp, its ": "
// and its CR LF; a malformed line fails the test.
std::vector<std::string> LogMessages(const Bytes& log) {
  const std::size_t stampLength = 25;
  std::vector<std::string> messages;
  const std::string text(log.begin(), log.end());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos || line.empty() || line.back() != '\r' || !HasStamp(line)) {
      ADD_FAILURE() << "log line not \"<stamp>: <message>\" CR LF: " << line;
      messages.push_back("<malformed: " + line + ">");
      continue;
    }
    line.pop_back();
    messages.push_back(line.substr(stampLength));
  }
  return messages;
}

std::vector<std::string> Lines(const std::string& console) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < console.size()) {
    std::size_t end = console.find('\n', pos);
    lines.push_back(console.substr(pos, end - pos));
    pos = end == std::string::npos ? console.size() : end + 1;
  }
  return lines;
}

class WriterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_.file1 = {"2507A.Z93", File1Segments()};
    scenario_.file2 = {"2507A_Cyclone10.Z93", File2Segments()};
    rig_.PackImage(scenario_.file1.path, scenario_.file1.segments);
    rig_.PackImage(scenario_.file2.path, scenario_.file2.segments);
  }
  void TearDown() override {
    if (board_) board_->Stop();
  }

  void StartBoard() {
    decsim::BoardConfig config;
    config.boardCode = scenario_.boardCode;
    config.faults = scenario_.faults;
    config.accessCode = kCode;
    board_ = std::make_unique<decsim::DecoderServer>(rig_.SocketPath(), config);
    std::string error;
    ASSERT_TRUE(board_->Start(&error)) << error;
    before_ = board_->Flash();
  }

  // The segments of the image the board's code chooses (none for a code that
  // chooses no image).
  std::vector<Segment> ChosenSegments() const {
    const std::string& code = scenario_.boardCode;
    if (code == "OK" || code == "01") return scenario_.file1.segments;
    if (code == "02") return scenario_.file2.segments;
    return {};
  }

  // Independent of the prediction, over every bank: a run that ends in
  // success leaves exactly the image in flash, and no run changes a byte
  // outside the sectors the image's segments cover.
  void ExpectWholeFlash(const RunResult& r) {
    const std::vector<Segment> segments = ChosenSegments();
    const Bytes& flash = board_->Flash();
    if (r.console.ends_with("I:Success\n")) {
      EXPECT_TRUE(flash == FlashAfter(before_, segments)) << "success over a flash that does not hold the image";
    }
    std::vector<bool> covered(decsim::kBanks, false);
    for (const Segment& s : segments) {
      const std::size_t sectors = (s.data.size() + decsim::kBankSize - 1) / decsim::kBankSize;
      for (std::size_t k = 0; k < sectors; ++k) covered[s.bank + k] = true;
    }
    for (int bank = 0; bank < decsim::kBanks; ++bank) {
      if (covered[bank]) continue;
      const auto from = flash.begin() + bank * decsim::kBankSize;
      EXPECT_TRUE(std::equal(from, from + decsim::kBankSize, before_.begin() + bank * decsim::kBankSize))
          << "bank " << bank << ", which the image does not cover, was changed";
    }
  }

  std::map<std::string, std::string> Env() const {
    return {{"ZT9300K_USB_SIM", rig_.SocketPath()},
            {"ZT9300K_FLASH_CODE", kCode},
            {"ZT9300_CLOCK_SPEED", kClockSpeed},
            // No real receiver of this rig's machine may take part.
            {"ZT9300K_USB_ID", "ffff:fffe"}};
  }
  RunResult RunWriter() { return rig_.Run({scenario_.file1.path, scenario_.file2.path}, Env()); }

  static void ExpectCodeHidden(const RunResult& r) {
    EXPECT_EQ(r.console.find(kCode), std::string::npos) << "access code on the console";
    EXPECT_EQ(r.errors.find(kCode), std::string::npos) << "access code on stderr";
    if (r.log) {
      EXPECT_EQ(std::string(r.log->begin(), r.log->end()).find(kCode), std::string::npos) << "access code in log.txt";
    }
  }

  // The run's output and the board's flash are what the writer's steps give.
  void ExpectRun(const RunResult& r, const Expected& e) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.console, e.console);
    EXPECT_EQ(r.errors, "");
    ASSERT_TRUE(r.log.has_value()) << "no log.txt";
    EXPECT_EQ(LogMessages(*r.log), e.log);
    if (board_) {
      EXPECT_TRUE(board_->Flash() == e.flash) << "flash differs from the predicted flash";
      for (const std::string& fault : board_->Errors()) ADD_FAILURE() << "the board saw: " << fault;
      ExpectWholeFlash(r);
    }
    ExpectCodeHidden(r);
  }

  // True when the board was asked nothing (a connection alone is allowed).
  bool BoardAskedNothing() {
    for (const std::string& c : board_->Commands())
      if (c != "connect" && c != "disconnect") return false;
    return true;
  }
  // True when the board was not asked to write its flash: no privilege, no
  // erase, no block (the board query alone is allowed).
  bool BoardAskedNoWrite() {
    for (const std::string& c : board_->Commands())
      if (c == "$FSO" || c.rfind("$FES", 0) == 0 || c == "$FWW" || c == "$FWR") return false;
    return true;
  }

  WriterRig rig_;
  Scenario scenario_;
  std::unique_ptr<decsim::DecoderServer> board_;
  Bytes before_;  // the board's flash when it was started
};

struct CodeCase {
  const char* name;
  std::string code;
  int image;               // 1 or 2; 0 when nothing is written
  const char* blockCommand;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class BoardCodes : public WriterE2E, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(BoardCodes, WriterPicksImageAndProtocolByTheBoardCode) {
  const CodeCase& c = GetParam();
  scenario_.boardCode = c.code;
  StartBoard();
  const Bytes before = board_->Flash();
  RunResult r = RunWriter();
  ExpectRun(r, Predict(scenario_));
  if (c.image == 0) {
    EXPECT_EQ(board_->Flash(), before);
    return;
  }
  EXPECT_TRUE(r.console.ends_with("I:Success\n"));
  // Independent of the prediction: the flash holds exactly the image's plain
  // segments, erased sectors are blank around them, the rest is untouched.
  const auto& segments = c.image == 1 ? scenario_.file1.segments : scenario_.file2.segments;
  EXPECT_TRUE(board_->Flash() == FlashAfter(before, segments));
  int blocks = 0;
  for (const std::string& cmd : board_->Commands()) {
    if (cmd == "$FWW" || cmd == "$FWR") {
      ++blocks;
      EXPECT_EQ(cmd, c.blockCommand);
    }
  }
  int expectedBlocks = 0;
  for (const Segment& s : segments) expectedBlocks += static_cast<int>((s.data.size() + 127) / 128);
  EXPECT_EQ(blocks, expectedBlocks);
}

INSTANTIATE_TEST_SUITE_P(, BoardCodes,
                         ::testing::Values(CodeCase{"OK", "OK", 1, "$FWR"}, CodeCase{"01", "01", 1, "$FWW"},
                                           CodeCase{"02", "02", 2, "$FWW"}, CodeCase{"03", "03", 0, ""},
                                           CodeCase{"lowercase_ok", "ok", 0, ""}, CodeCase{"one_char", "0", 0, ""},
                                           CodeCase{"empty", "", 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  decsim::Faults faults;
  const char* shows;            // console text that tells the case did what it names
  std::vector<Segment> file1 = {};  // in place of File1Segments() when not empty
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

decsim::Faults EraseFails(int times, int sector) {
  decsim::Faults f;
  f.eraseFailures = times;
  f.eraseFailSector = sector;
  return f;
}
decsim::Faults Refuse(int from) {
  decsim::Faults f;
  f.refusePrivilegeFrom = from;
  return f;
}
decsim::Faults CompareErrors(int attempts, int refuseFrom = 0) {
  decsim::Faults f;
  f.compareErrorAttempts = attempts;
  f.refusePrivilegeFrom = refuseFrom;
  return f;
}
decsim::Faults Silent(const char* command, int occurrence = 1) {
  decsim::Faults f;
  f.silentReply = decsim::CommandTrigger{command, occurrence};
  return f;
}
decsim::Faults Drop(const char* command, int occurrence = 1, int refusePrivilegeFrom = 0) {
  decsim::Faults f;
  f.dropLink = decsim::CommandTrigger{command, occurrence};
  f.refusePrivilegeFrom = refusePrivilegeFrom;
  return f;
}
// The board answers "NG" to this command and leaves its address where it was.
decsim::Faults RefuseCommand(const char* command, int occurrence) {
  decsim::Faults f;
  f.refuse = decsim::CommandTrigger{command, occurrence};
  return f;
}

// `count` blocks that are all the same 128 bytes.
Bytes RepeatedBlock(int count) {
  const Bytes block = SegmentData(128, 9);
  Bytes data;
  for (int i = 0; i < count; ++i) data.insert(data.end(), block.begin(), block.end());
  return data;
}

// Segment data whose block `block` is erased flash (all 0xFF): a board that
// skips it and writes the rest one block low keeps the segment's sum.
Bytes WithErasedBlock(std::size_t length, std::uint32_t salt, std::size_t block) {
  Bytes data = SegmentData(length, salt);
  std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(block * 128), 128, 0xFF);
  return data;
}

class BoardFaults : public WriterE2E, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BoardFaults, WriterReportsAndRetriesAsItsStepsSay) {
  const FaultCase& c = GetParam();
  scenario_.faults = c.faults;
  if (!c.file1.empty()) {
    scenario_.file1.segments = c.file1;
    rig_.PackImage(scenario_.file1.path, c.file1);
  }
  StartBoard();
  RunResult r = RunWriter();
  Expected e = Predict(scenario_);
  ASSERT_NE(e.console.find(c.shows), std::string::npos) << "the case does not test what it names:\n" << e.console;
  ExpectRun(r, e);
}

INSTANTIATE_TEST_SUITE_P(
    , BoardFaults,
    ::testing::Values(
        FaultCase{"erase_fails_once", EraseFails(1, 3), "I:Erase 0x00030000\nI:Erase retry.I:OK\n"},
        FaultCase{"erase_fails_twice", EraseFails(2, 3), "E:erase error: 3,E:Failure\n"},
        FaultCase{"privilege_refused", Refuse(1), "E:conect error. please retry. \nE:Failure\n"},
        FaultCase{"compare_error_once", CompareErrors(1), "I:Retry 0\nI:WriteFile 2507A.Z93\nI:File Version:1\nI:Erasing..\n"},
        FaultCase{"compare_error_three_times", CompareErrors(3), "E:parity error. retry\nI:Retry 2\n"},
        FaultCase{"compare_error_then_refusal", CompareErrors(1, 2),
                  "I:Retry 0\nI:WriteFile 2507A.Z93\nI:File Version:1\nE:conect error. please retry. \nE:Failure\n"},
        FaultCase{"probe_reply_never_comes", Silent("$FRE"), "E:connection error\n"},
        FaultCase{"open_reply_never_comes", Silent("$ZT8800DSOPEN"), "E:connection error\n"},
        FaultCase{"privilege_reply_never_comes", Silent("$FSO"), "E:conect error. please retry. \nE:Failure\n"},
        FaultCase{"link_dropped_at_probe", Drop("$FRE"), "E:connection error\n"},
        // A failed transfer ends the link; the erase retry goes over a new one.
        FaultCase{"link_dropped_at_erase", Drop("$FES"), "I:Erase 0x00000000\nI:Erase retry.I:OK\n"},
        FaultCase{"erase_reply_never_comes", Silent("$FES", 2),
                  "I:Erase 0x00020000\nI:Erase retry.I:Erase 0x00030000\n"},
        FaultCase{"link_dropped_at_erase_and_reconnect_refused", Drop("$FES", 1, 2),
                  "I:Erase 0x00000000\nI:Erase retry.E:erase error: 0,E:Failure\n"},
        FaultCase{"link_dropped_while_writing", Drop("$FWW", 100), "E:parity error. retry\nI:Retry 0\n"},
        // The read-backs after a dropped link fail and leave the block buffer
        // holding the block just written; a one-block segment, or one of
        // identical blocks, would still show equal sums over a blank bank.
        FaultCase{"link_dropped_at_one_block_segment", Drop("$FWW", 525),
                  "I:Erase 0x00050000\nI:OK\nI:Writing..\nP:  0%\nP:100%\nI:Comparing..\nP:  0%\nP:100%\n"
                  "E:parity error\nE:parity error. retry\nI:Retry 0\n"},
        FaultCase{"link_dropped_at_identical_blocks", Drop("$FWW", 12),
                  "I:Erase 0x00030000\nI:OK\nI:Writing..\nP:  0%\nP: 31%\nP: 63%\nP: 94%\nP:100%\nI:Comparing..\n"
                  "P:  0%\nP: 31%\nP: 63%\nP: 94%\nP:100%\nE:parity error\nE:parity error. retry\nI:Retry 0\n",
                  {{0, SegmentData(1300, 1)}, {3, RepeatedBlock(32)}}},
        // The board keeps the probe's address (0x80, in bank 0, which this
        // image does not erase) when it refuses the write pass's "$FAS010000".
        FaultCase{"address_refused_before_the_blocks", RefuseCommand("$FAS", 2),
                  "I:Writing..\nP:  0%\nP: 98%\nP:100%\nI:Comparing..\nP:  0%\nP: 98%\nP:100%\n"
                  "E:parity error\nE:parity error. retry\nI:Retry 0\n",
                  {{1, SegmentData(1300, 1)}}},
        // The fourth block is all 0xFF: refused, and the later blocks one
        // block low, the segment's sum would stay the same.
        FaultCase{"block_refused_at_an_erased_block", RefuseCommand("$FWW", 4),
                  "E:parity error\nE:parity error. retry\nI:Retry 0\n",
                  {{0, WithErasedBlock(1300, 1, 3)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The link drops at the third block of an 11-block segment. Nothing reaches
// the board after that before the next connect, so neither pass asks it for
// anything more: the log tells the loss once instead of a failed transfer
// for every block, and the second attempt, over a fresh link, succeeds.
TEST_F(WriterE2E, ALinkLostInTheWritePassEndsBothPassesAtOnce) {
  scenario_.file1.segments = {{0, SegmentData(1300, 1)}};
  rig_.PackImage(scenario_.file1.path, scenario_.file1.segments);
  scenario_.faults = Drop("$FWW", 3);
  StartBoard();
  RunResult r = RunWriter();
  ExpectRun(r, Predict(scenario_));
  const std::vector<std::string> lines = Lines(r.console);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("I:Retry"); }), 1);
  EXPECT_TRUE(r.console.ends_with("I:Success\n")) << r.console;
  ASSERT_TRUE(r.log.has_value());
  const std::vector<std::string> log = LogMessages(*r.log);
  const auto failedTransfers =
      std::count_if(log.begin(), log.end(), [](const std::string& m) { return m.ends_with("DoBulkOut error"); });
  EXPECT_LE(failedTransfers, 2) << "failed transfers logged";
  EXPECT_EQ(std::count(log.begin(), log.end(), "Comparing: the link was lost, nothing more is read back"), 1);
}

// The board refuses the address of File2's empty segment (bank 4) in every
// pass: no block follows it that the refusal could misplace, so nothing
// fails, and the run ends in success at its first attempt.
TEST_F(WriterE2E, ARefusedAddressOfAnEmptySegmentFailsNothing) {
  scenario_.boardCode = "02";
  scenario_.faults.refuse = decsim::CommandTrigger{"$FAS040000", decsim::CommandTrigger::kEvery};
  StartBoard();
  RunResult r = RunWriter();
  Expected e = Predict(scenario_);
  ExpectRun(r, e);
  EXPECT_TRUE(r.console.ends_with("I:Success\n")) << r.console;
  EXPECT_EQ(r.console.find("I:Retry"), std::string::npos) << r.console;
  EXPECT_EQ(std::count(e.log.begin(), e.log.end(), "$FAS040000"), 2) << "not refused in both passes";
}

TEST_F(WriterE2E, WrongArgumentCountEndsWithExitCodeOneAndNoOutput) {
  StartBoard();
  const std::vector<std::vector<std::string>> counts = {
      {}, {scenario_.file1.path}, {scenario_.file1.path, scenario_.file2.path, scenario_.file2.path}};
  for (const auto& args : counts) {
    SCOPED_TRACE(args.size());
    RunResult r = rig_.Run(args, Env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console, "");
    EXPECT_FALSE(r.log.has_value()) << "log.txt was created";
  }
  EXPECT_EQ(board_->Commands(), std::vector<std::string>{});
}

TEST_F(WriterE2E, NoBoardMeansNoConnectionAndNoFileIsLookedAt) {
  scenario_.boardPresent = false;
  scenario_.file1 = {"missing.Z93", {}, false};
  auto env = Env();
  env["ZT9300K_USB_SIM"] = "";
  ExpectRun(rig_.Run({scenario_.file1.path, scenario_.file2.path}, env), Predict(scenario_));

  // A simulator link that names no socket: the same lines on the console.
  fs::remove(rig_.Dir() / "log.txt");
  RunResult r = RunWriter();
  EXPECT_EQ(r.console, Predict(scenario_).console);
  ASSERT_TRUE(r.log.has_value());
  EXPECT_EQ(LogMessages(*r.log).back(), "E:can not connect");
}

// Opens the FIFO's writing end and closes it again as soon as a reader has
// it open (the reader then sees its end), so that a writer that waits in the
// open of a FIFO goes on and shows what it did instead of hanging the test.
class FifoReleaser {
 public:
  explicit FifoReleaser(fs::path fifo)
      : thread_([this, fifo] {
          while (!done_) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails while nobody reads
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoReleaser() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(WriterE2E, BothImagesMustBeFilesBeforeTheBoardIsAsked) {
  enum Kind { kFile, kMissing, kFifo, kFolder };
  struct Case {
    const char* name;
    Kind file1, file2;
  };
  const Scenario both = scenario_;
  const Case cases[] = {{"file1 missing", kMissing, kFile},
                        {"file2 missing", kFile, kMissing},
                        {"file2 a FIFO", kFile, kFifo},
                        {"file1 a folder", kFolder, kFile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = both;
    std::optional<FifoReleaser> releaser;
    for (auto [image, kind, name] : {std::tuple{&s.file1, c.file1, "other1.Z93"}, {&s.file2, c.file2, "other2.Z93"}}) {
      if (kind == kFile) continue;
      image->exists = false;
      image->path = name;
      const fs::path path = rig_.Dir() / name;
      fs::remove_all(path);
      if (kind == kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        releaser.emplace(path);
      }
      if (kind == kFolder) fs::create_directory(path);
    }
    scenario_ = s;
    StartBoard();
    fs::remove(rig_.Dir() / "log.txt");
    ExpectRun(RunWriter(), Predict(s));
    EXPECT_TRUE(BoardAskedNothing());
    board_->Stop();
  }
}

TEST_F(WriterE2E, FileNamesAreReportedVerbatim) {
  scenario_.file1.path = "img%s%d%%.Z93";
  rig_.PackImage(scenario_.file1.path, scenario_.file1.segments);
  StartBoard();
  RunResult r = RunWriter();
  EXPECT_NE(r.console.find("I:WriteFile img%s%d%%.Z93\n"), std::string::npos);
  ExpectRun(r, Predict(scenario_));
}

TEST_F(WriterE2E, ImageWithoutVersionByteIsRefused) {
  std::ofstream(rig_.Dir() / "empty.Z93").close();
  scenario_.file1 = {"empty.Z93", {}, true, true};
  StartBoard();
  ExpectRun(RunWriter(), Predict(scenario_));
}

// A scrambled image is its plain bytes XORed with the keystream, so changing
// plain bits at an offset means flipping the same bits of the file.
void FlipPlainBits(const fs::path& image, std::size_t offset, std::uint8_t bits) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ bits));
  ASSERT_TRUE(f.good());
}

TEST_F(WriterE2E, DamagedImageHeadsEndTheRunBeforeAnythingIsErased) {
  struct Case {
    const char* name;
    std::size_t offset;  // in the plain image: version 0, first segment's bank 1, its length 2 to 5
    std::uint8_t bits;
    bool illegal;
    int headError;
  };
  // The first segment is bank 0, length 1300 (0x00000514).
  const Case cases[] = {
      {"version 2", 0, 1 ^ 2, true, 0},
      {"version 0", 0, 1, true, 0},
      {"bank 16", 1, 16, false, 2},
      {"length 0xF0514", 3, 0x0F, false, 3},
  };
  const Scenario plain = scenario_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.PackImage(plain.file1.path, plain.file1.segments);
    FlipPlainBits(rig_.Dir() / plain.file1.path, c.offset, c.bits);
    scenario_ = plain;
    scenario_.file1.illegal = c.illegal;
    scenario_.file1.headError = c.headError;
    fs::remove(rig_.Dir() / "log.txt");
    StartBoard();
    ExpectRun(RunWriter(), Predict(scenario_));
    EXPECT_TRUE(BoardAskedNoWrite());
    board_->Stop();
  }
}

TEST_F(WriterE2E, LargestSegmentReachesTheEndOfTheFlash) {
  scenario_.file1.segments = {{15, SegmentData(0xF0000, 6)}};
  rig_.PackImage(scenario_.file1.path, scenario_.file1.segments);
  StartBoard();
  const Bytes before = board_->Flash();
  RunResult r = RunWriter();
  ExpectRun(r, Predict(scenario_));
  EXPECT_NE(r.console.find("I:Erasing..\nI:Erase 0x000f0000\n"), std::string::npos) << "from sector 15";
  EXPECT_NE(r.console.find("I:Erase 0x001d0000\nI:OK\n"), std::string::npos) << "to sector 29";
  EXPECT_TRUE(board_->Flash() == FlashAfter(before, scenario_.file1.segments));
}

// A file that ends inside a segment's data is found before anything is
// erased, and never verified, when the board takes it; one that the board
// does not take ends nothing.
TEST_F(WriterE2E, ImageCutInsideASegmentIsRefusedBeforeAnythingIsErased) {
  struct Case {
    const char* name;
    int file;             // 1 or 2
    std::intmax_t keep;   // bytes kept; negative: bytes cut off the end
    const char* tail;     // the console's end
  };
  const Case cases[] = {
      {"file1 as head -c 700 leaves it", 1, 700, "I:PCB Type:0, protcol:1\nE:file error. 4\nE:Failure\n"},
      {"file1 without its last 50 bytes", 1, -50, "I:PCB Type:0, protcol:1\nE:file error. 4\nE:Failure\n"},
      {"file2, which this board does not take, as head -c 700 leaves it", 2, 700, "I:Success\n"},
  };
  const Scenario whole = scenario_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.PackImage(whole.file1.path, whole.file1.segments);
    rig_.PackImage(whole.file2.path, whole.file2.segments);
    scenario_ = whole;
    ImageFile& cut = c.file == 1 ? scenario_.file1 : scenario_.file2;
    const fs::path image = rig_.Dir() / cut.path;
    const auto size = static_cast<std::intmax_t>(fs::file_size(image));
    fs::resize_file(image, static_cast<std::uintmax_t>(c.keep > 0 ? c.keep : size + c.keep));
    cut.cutShort = true;
    fs::remove(rig_.Dir() / "log.txt");
    StartBoard();
    RunResult r = RunWriter();
    ExpectRun(r, Predict(scenario_));
    EXPECT_TRUE(r.console.ends_with(c.tail)) << r.console;
    if (!std::string(c.tail).ends_with("I:Success\n")) {
      EXPECT_TRUE(BoardAskedNoWrite());
      EXPECT_TRUE(board_->Flash() == before_);
    }
    board_->Stop();
  }
}

TEST_F(WriterE2E, RunsAppendToOneLogEachWithItsDashLine) {
  StartBoard();
  RunResult first = RunWriter();
  Expected e = Predict(scenario_);
  ASSERT_TRUE(first.log.has_value());
  // The second run finds the board as the first left it and writes it again.
  RunResult second = RunWriter();
  ASSERT_TRUE(second.log.has_value());
  std::vector<std::string> both = e.log;
  both.insert(both.end(), e.log.begin(), e.log.end());
  EXPECT_EQ(LogMessages(*second.log), both);
  EXPECT_EQ(second.console, e.console);
}

// The access code reaches the board only inside "$FSO"; without a valid one
// the run ends with one error line before the board is asked anything.
TEST_F(WriterE2E, AccessCodeComesFromTheEnvironmentOrTheFileBesideTheWriter) {
  // A copy of the writer in the rig's folder, so that its own folder can hold
  // a `flashcode` file.
  const fs::path writer = rig_.Dir() / "ZT9300KWriterCmd";
  fs::copy_file(BinDir() / "ZT9300KWriterCmd", writer);
  auto env = Env();
  env["ZT9300K_FLASH_CODE"] = "";

  struct Case {
    const char* name;
    std::optional<std::string> file;  // content of `flashcode`
    std::string envCode;
    bool works;
  };
  const Case cases[] = {
      {"file", kCode + "\nsecond line\n", "", true},
      {"environment first", std::string("1111111111\n"), kCode, true},
      {"none", std::nullopt, "", false},
      {"nine digits", std::string("471930582\n"), "", false},
      {"not digits", std::nullopt, "47193058x6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(rig_.Dir() / "log.txt");
    fs::remove(rig_.Dir() / "flashcode");
    if (c.file) std::ofstream(rig_.Dir() / "flashcode") << *c.file;
    env["ZT9300K_FLASH_CODE"] = c.envCode;
    StartBoard();
    RunResult r = rig_.Run({scenario_.file1.path, scenario_.file2.path}, env, writer);
    EXPECT_EQ(r.exitCode, 0);
    ExpectCodeHidden(r);
    EXPECT_TRUE(board_->Errors().empty()) << board_->Errors().front();
    if (c.works) {
      EXPECT_TRUE(r.console.ends_with("I:Success\n")) << r.console;
    } else {
      int errorLines = 0;
      for (const std::string& line : Lines(r.console)) errorLines += line.rfind("E:", 0) == 0;
      EXPECT_EQ(errorLines, 1) << r.console;
      EXPECT_TRUE(BoardAskedNothing());
    }
    board_->Stop();
  }
}

}  // namespace
}  // namespace e2e
