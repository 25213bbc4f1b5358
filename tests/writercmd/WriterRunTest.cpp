// One attempt (WriteImage) and the whole run (RunWriter) against the small
// board on the simulator link: the lines in their order, the flash contents,
// the faults.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include "BoardFixture.h"
#include "Clock.h"
#include "DspLink.h"
#include "ImageFormat.h"
#include "InhibitRecorder.h"
#include "Writer.h"

using namespace writertest;

namespace {

// Each byte is (i*7 + salt) XOR (i >> 8), kept to its low 8 bits, so the 256-byte stretches differ
// from one another and a block written at the wrong offset shows. For example, i = 300 and salt 1
// give 2101 XOR 1 = 2100, which is 52.
std::vector<std::uint8_t> Pattern(std::size_t n, int salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + salt) ^ (i >> 8));
  return v;
}

// A segment of the given bank and length filled with Pattern. Segments in one image get different
// salts so that their contents differ.
ImageSegment Segment(std::uint8_t bank, std::uint32_t length, int salt = 1) {
  ImageSegment s;
  s.bank = bank;
  s.length = length;
  s.data = Pattern(length, salt);
  return s;
}

// Splits the console text at '\n'. getline drops the empty piece after a final newline, so a
// trailing line end adds no empty line.
std::vector<std::string> Lines(const std::string& console) {
  std::vector<std::string> out;
  std::stringstream in(console);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Writes an image file by hand: version byte, raw plain bytes, scrambled.
void WritePlain(const std::string& path, const std::vector<std::uint8_t>& plain) {
  // The image is scrambled from kImageSeed. WriteImageBytes takes a non-const pointer, so it is
  // handed a copy and `plain` stays as given.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::uint32_t seed = kImageSeed;
  std::vector<std::uint8_t> copy = plain;
  WriteImageBytes(f, &seed, copy.data(), copy.size());
  std::fclose(f);
}

// Each test gets a scratch directory, a fast clock, an id that no attached device has and a flash
// code. Board() then puts a MiniBoard behind a ScriptedBoard and a SimEnvironment, and the writer
// reaches that board over the simulator link.
class Writing : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockSpeed(10);  // keeps the 5 s transfer bound at a generous 500 ms real
    ::setenv("ZT9300K_USB_ID", "ffff:fffe", 1);
    ::setenv("ZT9300K_FLASH_CODE", "4711471147", 1);
  }
  // Puts the clock back to real speed so that later tests time as they should.
  void TearDown() override {
    ::unsetenv("ZT9300K_USB_ID");
    ::unsetenv("ZT9300K_FLASH_CODE");
    platform::SetClockSpeed(1);
  }
  // env_ was built on *board_, so it goes first and board_ second. The new chain is then built in
  // the order MiniBoard, ScriptedBoard, SimEnvironment.
  void Board(const std::string& code) {
    env_.reset();
    board_.reset();
    mini_ = std::make_unique<MiniBoard>(code);
    board_ = std::make_unique<ScriptedBoard>(mini_->Handler());
    env_ = std::make_unique<SimEnvironment>(*board_);
  }
  // One attempt; returns its result and leaves the console in console_.
  int Attempt(const std::vector<ImageSegment>& segments, int protocol = 1) {
    // A failed WriteImageFile marks the test failed, but the attempt still runs on whatever file
    // exists.
    std::string error;
    EXPECT_TRUE(WriteImageFile("image.Z93", segments, &error)) << error;
    return AttemptFile("image.Z93", protocol);
  }
  // The link is disconnected before the console is read back, so the next attempt or Board() call
  // starts from no open connection.
  int AttemptFile(const char* path, int protocol) {
    DspLink link;
    link.SetAccessCode("4711471147");
    testing::internal::CaptureStdout();
    int r = WriteImage(&link, path, protocol);
    link.Disconnect();
    console_ = testing::internal::GetCapturedStdout();
    return r;
  }
  // The whole run: version line, connect, board query, then attempts on whichever of the two files
  // the board code picks.
  std::vector<std::string> Run(const char* file1 = "one.Z93", const char* file2 = "two.Z93") {
    testing::internal::CaptureStdout();
    RunWriter(file1, file2);
    console_ = testing::internal::GetCapturedStdout();
    return Lines(console_);
  }
  // Only the "P:" lines are kept. Their count is what the shape cases compare.
  std::vector<std::string> Progress() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(console_)) {
      if (l.rfind("P:", 0) == 0) out.push_back(l);
    }
    return out;
  }

  ScratchDir dir_;
  // Members are destroyed in reverse order, so env_ goes before board_ and board_ before mini_, as
  // in Board().
  std::unique_ptr<MiniBoard> mini_;
  std::unique_ptr<ScriptedBoard> board_;
  std::unique_ptr<SimEnvironment> env_;
  std::string console_;
};

// Board "01" selects protocol 1, as the board-code test below shows.
TEST_F(Writing, ASegmentLandsInFlashWithItsProgressLinesAndErasedPadding) {
  Board("01");
  ImageSegment s = Segment(2, 1300);
  ASSERT_EQ(Attempt({s}), kAttemptSuccess);
  std::vector<std::string> want = {
      "I:WriteFile image.Z93", "I:File Version:1", "I:Erasing..", "I:Erase 0x00020000", "I:OK",
      "I:Writing..",           "P:  0%",           "P: 98%",      "P:100%",             "I:Comparing..",
      "P:  0%",                "P: 98%",           "P:100%",      "I:Success"};
  EXPECT_EQ(Lines(console_), want);
  // Bank 2 starts at 2 * 0x10000 = 0x20000.
  EXPECT_EQ(mini_->Flash(0x20000, 1300), s.data);
  // The last block carried 20 segment bytes; the rest of it is erased flash.
  EXPECT_EQ(mini_->Flash(0x20000 + 1300, 1408 - 1300), std::vector<std::uint8_t>(108, 0xFF));
  // ceil(1300 / 128) = 11 blocks, which is 1408 bytes. Ten full blocks take 1280 bytes, and the
  // eleventh carries the remaining 20.
  EXPECT_EQ(mini_->BlocksWritten(), 11);
  std::vector<std::string> log = dir_.LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "enter 00"), log.end());
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("I:parity res:", 0) == 0; }),
            log.end());
}

// `erased` lists the banks erased, in the order the board saw them; `blocks` counts 128-byte
// blocks written; `progressLines` counts "P:" lines over both the write and the compare pass.
struct ShapeCase {
  const char* name;
  std::vector<ImageSegment> segments;
  std::vector<int> erased;
  int blocks;
  std::size_t progressLines;
};

// For example, 0x10001 bytes in bank 3 spill one byte into bank 4, so both banks are erased and
// 512 + 1 blocks are sent. 300 and 129 bytes take 3 and 2 blocks, and banks are erased in file
// order, not sorted. An empty segment erases and writes nothing but still prints two progress
// lines.
TEST_F(Writing, SegmentShapesEraseAndSendWhatTheyCover) {
  const ShapeCase cases[] = {
      {"version only", {}, {}, 0, 0},
      {"empty segment", {Segment(1, 0)}, {}, 0, 2},
      {"one block", {Segment(0, 128)}, {0}, 1, 4},
      {"two blocks", {Segment(0, 256)}, {0}, 2, 4},
      {"one sector", {Segment(3, 0x10000)}, {3}, 512, 2 * 53},
      {"a byte past a sector", {Segment(3, 0x10001)}, {3, 4}, 513, 2 * 53},
      {"two segments, hex order irrelevant", {Segment(5, 300, 3), Segment(1, 129, 4)}, {5, 1}, 5, 8},
  };
  for (const ShapeCase& c : cases) {
    Board("01");
    EXPECT_EQ(Attempt(c.segments, 1), kAttemptSuccess) << c.name;
    EXPECT_EQ(mini_->Erased(), c.erased) << c.name;
    EXPECT_EQ(mini_->BlocksWritten(), c.blocks) << c.name;
    EXPECT_EQ(Progress().size(), c.progressLines) << c.name;
    for (const ImageSegment& s : c.segments) {
      // Each segment must sit at its bank's base address, bank * 0x10000.
      EXPECT_EQ(mini_->Flash(s.bank * 0x10000u, s.length), s.data) << c.name;
    }
    EXPECT_EQ(Lines(console_).back(), "I:Success") << c.name;
  }
}

// Board "OK" with protocol 0 sends its blocks without "$FWW" commands, the protocol-1 command, yet
// the flash comes out the same.
TEST_F(Writing, TheHexProtocolWritesTheSameFlash) {
  Board("OK");
  ImageSegment s = Segment(0, 1000, 9);
  ASSERT_EQ(Attempt({s}, 0), kAttemptSuccess);
  EXPECT_EQ(mini_->Flash(0, 1000), s.data);
  for (const std::string& c : board_->Commands()) EXPECT_NE(c.rfind("$FWW", 0), 0u);
}

// Between one and four stray bytes follow the last segment. None of these counts is enough to
// start another segment, and every attempt still succeeds.
TEST_F(Writing, BytesAfterTheLastSegmentAreIgnored) {
  Board("01");
  for (std::size_t extra = 1; extra <= 4; ++extra) {
    std::vector<std::uint8_t> plain = {1, 0, 0, 0, 0, 2, 0xAA, 0xBB};
    plain.reserve(plain.size() + extra);  // GCC 12 -O3 misreads the growing insert (-Warray-bounds)
    plain.insert(plain.end(), extra, 0x07);
    WritePlain("tail.Z93", plain);
    EXPECT_EQ(AttemptFile("tail.Z93", 1), kAttemptSuccess) << extra;
  }
}

// `line` is looked for anywhere in the console. `erasedAnything` records whether the attempt
// erased before it met the fault.
struct FileErrorCase {
  const char* name;
  std::vector<std::uint8_t> plain;
  const char* line;  // the attempt's last console text
  bool erasedAnything;
};

// In a lone attempt a segment cut short is found only after its bank was erased. Other faults are
// found before any erase. Either way no block is written.
TEST_F(Writing, BrokenImagesEndTheAttemptWithAFileError) {
  const FileErrorCase cases[] = {
      {"bank 16", {1, 16, 0, 0, 0, 1, 0}, "E:file error. 2", false},
      {"length 0xF0001", {1, 0, 0, 0x0F, 0x00, 0x01}, "E:file error. 3", false},
      {"data cut short", {1, 2, 0, 0, 1, 0, 1, 2, 3}, "E:file error. 4", true},
      {"version 2", {2}, "E:illegal file . bad.Z93", false},
      {"empty file", {}, "E:illegal file . bad.Z93", false},
  };
  for (const FileErrorCase& c : cases) {
    Board("01");
    WritePlain("bad.Z93", c.plain);
    EXPECT_EQ(AttemptFile("bad.Z93", 1), kAttemptFailure) << c.name;
    EXPECT_NE(console_.find(c.line), std::string::npos) << c.name << "\n" << console_;
    EXPECT_EQ(!mini_->Erased().empty(), c.erasedAnything) << c.name;
    EXPECT_EQ(mini_->BlocksWritten(), 0) << c.name;
  }
}

// The console holds only the open error, and the board sees no connection, so the file is opened
// before the link is.
TEST_F(Writing, AnImageThatIsNotARegularFileCanNotBeOpened) {
  Board("01");
  ASSERT_EQ(::mkdir("folder.Z93", 0755), 0);  // opens for reading, but is no image
  EXPECT_EQ(AttemptFile("folder.Z93", 1), kAttemptFailure);
  EXPECT_EQ(console_, "E:can not open. folder.Z93\n");
  EXPECT_EQ(board_->Connections(), 0);
}

// eraseFailures maps a bank to how many erases of it fail. 0x10001 bytes from bank 2 cover banks 2
// and 3. One failure at bank 2 prints "Erase retry." with no line end, and the erase goes on. Two
// failures at bank 3 end the attempt before any block is sent.
TEST_F(Writing, OneFailedEraseIsRetriedTwoEndTheAttempt) {
  Board("01");
  mini_->eraseFailures[2] = 1;
  ASSERT_EQ(Attempt({Segment(2, 0x10001)}), kAttemptSuccess);
  EXPECT_NE(console_.find("I:Erase 0x00020000\nI:Erase retry.I:Erase 0x00030000\n"), std::string::npos) << console_;

  Board("01");
  mini_->eraseFailures[3] = 2;
  ASSERT_EQ(Attempt({Segment(2, 0x10001)}), kAttemptFailure);
  EXPECT_NE(console_.find("I:Erase 0x00030000\nI:Erase retry.E:erase error: 3,"), std::string::npos) << console_;
  EXPECT_EQ(mini_->BlocksWritten(), 0);
}

// "conect" is matched as the writer spells it.
TEST_F(Writing, RefusedPrivilegeAndDifferingSums) {
  Board("01");
  mini_->refusePrivilege = true;
  EXPECT_EQ(Attempt({Segment(0, 128)}), kAttemptFailure);
  EXPECT_NE(console_.find("E:conect error. please retry. \n"), std::string::npos);

  // The first segment's compare fails. The attempt stops there, so the second segment's bank 1 is
  // never erased, which shows that segments are erased one at a time.
  Board("01");
  mini_->corruptReadBackPasses = 1;
  EXPECT_EQ(Attempt({Segment(0, 300), Segment(1, 10)}), kAttemptCompareError);
  std::vector<std::string> lines = Lines(console_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "E:parity error");
  EXPECT_EQ(lines.back(), "E:parity error. retry");
  EXPECT_TRUE(mini_->Erased() == std::vector<int>{0});  // the second segment is never reached
}

// --- the whole run -----------------------------------------------------------

struct BoardCase {
  const char* code;
  const char* typeLine;
  const char* image;
  const char* blockCommand;
};

// The board code picks the PCB type, the protocol, the image file and the command that sends
// blocks. "OK" means type 0 and protocol 0; "01" means type 0 and protocol 1; "02" means type 1,
// protocol 1 and two.Z93.
TEST_F(Writing, TheBoardCodeChoosesImageAndProtocol) {
  const BoardCase cases[] = {
      {"OK", "I:PCB Type:0, protcol:0", "one.Z93", "$FWR"},
      {"01", "I:PCB Type:0, protcol:1", "one.Z93", "$FWW"},
      {"02", "I:PCB Type:1, protcol:1", "two.Z93", "$FWW"},
  };
  ImageSegment one = Segment(1, 200, 5), two = Segment(4, 300, 6);
  std::string error;
  ASSERT_TRUE(WriteImageFile("one.Z93", {one}, &error));
  ASSERT_TRUE(WriteImageFile("two.Z93", {two}, &error));
  for (const BoardCase& c : cases) {
    Board(c.code);
    std::vector<std::string> lines = Run();
    std::vector<std::string> head = {"I:Ver.2507A", "I:Connecting..", "I:File1 one.Z93", "I:File2 two.Z93",
                                     "I:Connct OK", c.typeLine, std::string("I:WriteFile ") + c.image};
    ASSERT_GE(lines.size(), head.size()) << c.code;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), head) << c.code;
    EXPECT_EQ(lines.back(), "I:Success") << c.code;
    const ImageSegment& s = std::string(c.image) == "one.Z93" ? one : two;
    EXPECT_EQ(mini_->Flash(s.bank * 0x10000u, s.length), s.data) << c.code;
    bool used = false;
    for (const std::string& cmd : board_->Commands()) used = used || cmd.rfind(c.blockCommand, 0) == 0;
    EXPECT_TRUE(used) << c.code;
    // The log of each run starts with a rule of 45 dashes.
    EXPECT_EQ(dir_.LogLines().front(), std::string(45, '-'));
  }
}

// Four corrupt passes: the board query's probe read uses one, and the three attempts use one each.
// The run prints Retry 0, 1 and 2 and stops without a final Success or Failure line. Four
// connections result: one for the query and one per attempt.
TEST_F(Writing, ThreeCompareErrorsGiveThreeRetryLinesAndNothingAfter) {
  std::string error;
  ASSERT_TRUE(WriteImageFile("one.Z93", {Segment(0, 128)}, &error));
  ASSERT_TRUE(WriteImageFile("two.Z93", {Segment(0, 128)}, &error));
  Board("01");
  mini_->corruptReadBackPasses = 4;  // the board query's probe read takes the first
  std::vector<std::string> lines = Run();
  std::vector<std::string> retries;
  for (const std::string& l : lines) {
    if (l.rfind("I:Retry", 0) == 0) retries.push_back(l);
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"I:Retry 0", "I:Retry 1", "I:Retry 2"}));
  EXPECT_EQ(lines.back(), "I:Retry 2");
  EXPECT_EQ(lines[lines.size() - 2], "E:parity error. retry");
  EXPECT_EQ(board_->Connections(), 4);  // the board query and three attempts
}

// Three early stops. A missing second file stops the run before any board command, and the '%s' in
// its name is printed as it stands. Board "0" is unknown. With no flash code the run prints only
// the version line and an error, and never connects.
TEST_F(Writing, TheRunStopsEarlyAtEachOfItsChecks) {
  std::string error;
  ASSERT_TRUE(WriteImageFile("one.Z93", {Segment(0, 128)}, &error));
  Board("0");
  EXPECT_EQ(Run("one.Z93", "missing%s.Z93").back(), "E:can not open. missing%s.Z93");
  EXPECT_TRUE(board_->Commands().empty());

  ASSERT_TRUE(WriteImageFile("two.Z93", {Segment(0, 128)}, &error));
  EXPECT_EQ(Run().back(), "E:Unknown PCB type");

  ::unsetenv("ZT9300K_FLASH_CODE");
  Board("01");
  std::vector<std::string> lines = Run();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "I:Ver.2507A");
  EXPECT_EQ(lines[1].rfind("E:", 0), 0u);
  EXPECT_EQ(board_->Connections(), 0);
}

// An absent image is written by the loop below as one good 300-byte segment in bank 0.
struct RunImageCase {
  const char* name;
  const char* code;                 // the board's
  std::optional<std::vector<std::uint8_t>> one, two;  // plain images; none: a good image
  const char* tail;                 // the console's end
};

// Only the image the board takes is judged, after the board query and before
// anything is erased: its fault ends the run with the attempt's lines, while
// a broken image the board does not take ends nothing. Bytes after the last
// segment are no fault.
TEST_F(Writing, TheImageTheBoardTakesIsReadThroughBeforeAnythingIsErased) {
  using Plain = std::vector<std::uint8_t>;
  // The plain image the cases call "cut", given as file1 or file2.
  const Plain cut = {1, 0, 0, 0, 0, 2, 0xAA, 1, 0, 0, 1, 0, 1, 2, 3};
  const RunImageCase cases[] = {
      {"file2 cut, board OK", "OK", Plain{1, 0, 0, 0, 0, 1, 0xAA, 3, 0, 0, 0}, cut, "I:Success\n"},
      {"file1 cut, board OK", "OK", cut, {}, "I:PCB Type:0, protcol:0\nE:file error. 4\nE:Failure\n"},
      {"file2 cut, board 02", "02", {}, cut, "I:PCB Type:1, protcol:1\nE:file error. 4\nE:Failure\n"},
      {"bank 16 in the second segment of file2, board 02", "02", {}, Plain{1, 0, 0, 0, 0, 1, 0xAA, 16, 0, 0, 0, 1, 0},
       "I:PCB Type:1, protcol:1\nE:file error. 2E:Failure\n"},
      {"length 0xF0001 in file2, board 02", "02", {}, Plain{1, 0, 0, 0x0F, 0x00, 0x01},
       "I:PCB Type:1, protcol:1\nE:file error. 3E:Failure\n"},
      {"file2 of version 2, board 02", "02", {}, Plain{2, 0, 0, 0, 0, 0},
       "I:PCB Type:1, protcol:1\nE:illegal file . two.Z93\nE:Failure\n"},
      {"file2 empty, board 02", "02", {}, Plain{}, "I:PCB Type:1, protcol:1\nE:illegal file . two.Z93\nE:Failure\n"},
  };
  for (const RunImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Each pair holds a pointer to the case's optional, so that a good file is written with
    // WriteImageFile and any given bytes with WritePlain.
    for (auto [path, plain] : {std::pair{"one.Z93", &c.one}, std::pair{"two.Z93", &c.two}}) {
      if (!plain->has_value()) {
        ASSERT_TRUE(WriteImageFile(path, {Segment(0, 300)}, &error)) << error;
      } else {
        WritePlain(path, **plain);
      }
    }
    Board(c.code);
    Run();
    EXPECT_TRUE(console_.ends_with(c.tail)) << console_;
    // For every failing case, nothing is erased and no "$FSO" privilege request is sent. The run
    // only reads the chosen image and does not go on to writing.
    if (std::string(c.tail) != "I:Success\n") {
      EXPECT_TRUE(mini_->Erased().empty());
      for (const std::string& command : board_->Commands()) EXPECT_NE(command.rfind("$FSO", 0), 0u) << command;
    }
  }
}

// `faults` sets up the MiniBoard's failures before the run; `takes` says whether exactly one
// inhibit request is expected.
struct HoldCase {
  const char* name;
  const char* code;                        // the board's
  std::function<void(MiniBoard&)> faults;
  bool takes;                              // the run erases something
  const char* tail;                        // the console's end
};

// Shutdown, sleep and idle are held off from the run's first erase to the end
// of its attempts, over its retries, and given back on every way out; a run
// that erases nothing takes nothing.
TEST_F(Writing, TheRunHoldsShutdownOffFromItsFirstEraseToTheEndOfItsAttempts) {
  std::string error;
  ASSERT_TRUE(WriteImageFile("one.Z93", {Segment(0, 300), Segment(2, 128)}, &error));
  ASSERT_TRUE(WriteImageFile("two.Z93", {Segment(0, 128)}, &error));
  const HoldCase cases[] = {
      {"written", "01", [](MiniBoard&) {}, true, "I:Success\n"},
      // The board query's probe read takes the first corrupt pass.
      {"a compare error, then written", "01", [](MiniBoard& b) { b.corruptReadBackPasses = 2; }, true, "I:Success\n"},
      {"three compare errors", "01", [](MiniBoard& b) { b.corruptReadBackPasses = 4; }, true, "I:Retry 2\n"},
      {"the second segment's erase fails", "01", [](MiniBoard& b) { b.eraseFailures[2] = 2; }, true,
       "E:erase error: 2,E:Failure\n"},
      {"privilege refused", "01", [](MiniBoard& b) { b.refusePrivilege = true; }, false, "E:Failure\n"},
      {"unknown board", "0", [](MiniBoard&) {}, false, "E:Unknown PCB type\n"},
  };
  // A fresh recorder for each case, and the board chain is rebuilt by hand instead of through
  // Board() so that its handler can be wrapped.
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    InhibitRecorder inhibit;
    env_.reset();
    board_.reset();
    mini_ = std::make_unique<MiniBoard>(c.code);
    c.faults(*mini_);
    // What held when each command reached the board.
    std::mutex seenLock;
    std::vector<int> atErase;
    int beforeFirstErase = 0;
    // The wrapper keeps its own copy of the MiniBoard's handler. For requests with that code it
    // records inhibit.Held() at each "$FES" command and the highest value seen before the first
    // one. seenLock guards both values, which are read again under the same lock after the run.
    board_ = std::make_unique<ScriptedBoard>([&, board = mini_->Handler()](const Request& r) {
      if (r.code == 0x228001) {
        std::lock_guard<std::mutex> hold(seenLock);
        if (r.Payload().rfind("$FES", 0) == 0) {
          atErase.push_back(inhibit.Held());
        } else if (atErase.empty()) {
          beforeFirstErase = std::max(beforeFirstErase, inhibit.Held());
        }
      }
      return board(r);
    });
    env_ = std::make_unique<SimEnvironment>(*board_);
    Run();
    EXPECT_TRUE(console_.ends_with(c.tail)) << console_;
    const auto requests = inhibit.Requests();
    // A run that erases holds one lock over all its attempts and retries, not one lock per
    // attempt.
    ASSERT_EQ(requests.size(), c.takes ? 1u : 0u) << "one lock for the run";
    std::lock_guard<std::mutex> hold(seenLock);
    EXPECT_EQ(!atErase.empty(), c.takes);
    // Every entry must be 1: the hold was in place at each erase.
    EXPECT_EQ(std::count(atErase.begin(), atErase.end(), 1), static_cast<long>(atErase.size())) << "held at every erase";
    EXPECT_EQ(beforeFirstErase, 0) << "taken only at the first erase";
    EXPECT_EQ(inhibit.Held(), 0) << "given back at the end of the attempts";
    if (c.takes) {
      EXPECT_EQ(requests[0].what, "shutdown:sleep:idle");
      EXPECT_EQ(requests[0].mode, "block");
      EXPECT_EQ(requests[0].who, "ZT9300KWriterCmd");
      EXPECT_EQ(requests[0].why, "Writing the digital decoder board");
    }
  }
}

// A 2000-character name makes the open error line far too long. It is cut to 1022 characters and
// still ends with '\n'. The log keeps the same cut line.
TEST_F(Writing, AnOverlongLineIsCutKeepingItsLineEnd) {
  std::string error;
  ASSERT_TRUE(WriteImageFile("one.Z93", {Segment(0, 128)}, &error));
  Board("01");
  std::string name(2000, 'n');
  std::vector<std::string> lines = Run("one.Z93", name.c_str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), ("E:can not open. " + name).substr(0, 1022));
  EXPECT_EQ(console_.back(), '\n');
  EXPECT_EQ(dir_.LogLines().back(), lines.back());
}

// The privilege is refused, so the code is sent once in "$FSO4711471147\n". It appears on neither
// the console nor any log line.
TEST_F(Writing, TheAccessCodeNeverShows) {
  std::string error;
  ASSERT_TRUE(WriteImageFile("one.Z93", {Segment(0, 128)}, &error));
  ASSERT_TRUE(WriteImageFile("two.Z93", {Segment(0, 128)}, &error));
  Board("01");
  mini_->refusePrivilege = true;
  std::vector<std::string> lines = Run();
  EXPECT_EQ(lines.back(), "E:Failure");
  EXPECT_EQ(console_.find("4711471147"), std::string::npos);
  for (const std::string& l : dir_.LogLines()) EXPECT_EQ(l.find("4711471147"), std::string::npos) << l;
  bool sent = false;
  for (const std::string& c : board_->Commands()) sent = sent || c == "$FSO4711471147\n";
  EXPECT_TRUE(sent);
}

}  // namespace
