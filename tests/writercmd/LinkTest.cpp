// The transport and the dollar commands against a scripted board on the
// simulator link: bytes on the wire, reply tests, log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "BoardFixture.h"
#include "Clock.h"
#include "DspLink.h"

using namespace writertest;

namespace {

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockSpeed(20);  // keeps the 5 s transfer bound at a generous 250 ms real
    ::setenv("ZT9300K_USB_ID", "ffff:fffe", 1);  // no real USB device takes part
  }
  void TearDown() override {
    link_.Disconnect();
    ::unsetenv("ZT9300K_USB_ID");
    platform::SetClockSpeed(1);
  }
  // Connects to a board that answers every read with `answer` (or a reply
  // made by `make` from the last command).
  void Start(std::function<Answer(const std::string& lastCommand, const Request&)> make) {
    board_ = std::make_unique<ScriptedBoard>([this, make](const Request& r) {
      if (r.code == 0x228001) {
        last_ = r.Payload();
        return Answer{};
      }
      return make(last_, r);
    });
    env_ = std::make_unique<SimEnvironment>(*board_);
    ASSERT_TRUE(link_.Connect());
  }
  std::vector<Request> Reads() const {
    std::vector<Request> out;
    for (const Request& r : board_->Requests()) {
      if (r.code == 0x228006) out.push_back(r);
    }
    return out;
  }

  ScratchDir dir_;
  std::unique_ptr<ScriptedBoard> board_;
  std::unique_ptr<SimEnvironment> env_;
  std::string last_;
  DspLink link_;
};

Answer Reply(const char* echo, std::vector<std::uint8_t> data, int length) {
  return Answer{0, MakeReply(echo, data, length), false};
}

TEST_F(Link, SendFramesThePayloadWithItsControlBlock) {
  Start([](const std::string&, const Request&) { return Answer{}; });
  EXPECT_EQ(link_.Send("$FRE\n", 5), 5);
  std::vector<Request> requests = board_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.code, 0x228001u);
  std::uint8_t control[8] = {0x02, 0, 0, 0, 14, 0, 0, 0};
  EXPECT_EQ(std::memcmp(r.control, control, 8), 0);
  std::vector<std::uint8_t> frame = {0x5A, 0xA5, 0x00, 0x0A, 0xAA, 0xBB, 0x00, 0x05, '$', 'F', 'R', 'E', '\n', 0x00};
  EXPECT_EQ(r.data, frame);
}

TEST_F(Link, SendRefusesEmptyOversizedAndClosedWithoutTransfer) {
  Start([](const std::string&, const Request&) { return Answer{}; });
  EXPECT_EQ(link_.Send("x", 0), 0);
  std::vector<char> big(kLargestPayload + 1, 'x');
  EXPECT_EQ(link_.Send(big.data(), static_cast<std::int32_t>(big.size())), 0);
  std::vector<char> largest(kLargestPayload, 'y');
  EXPECT_EQ(link_.Send(largest.data(), kLargestPayload), kLargestPayload);
  link_.Disconnect();
  EXPECT_EQ(link_.Send("$FRE\n", 5), 0);
  std::uint8_t buf[8];
  EXPECT_EQ(link_.Rcv(buf, 8), 0);
  EXPECT_EQ(board_->Requests().size(), 1u);
  EXPECT_EQ(dir_.LogLines(), std::vector<std::string>{"Send:payload too long"});
  link_.Disconnect();  // a second one does nothing
  EXPECT_EQ(link_.m_bOpen, 0);
}

TEST_F(Link, RcvAsksForItsLengthAndReturnsItEvenWhenTheTransferFails) {
  Start([](const std::string&, const Request& r) {
    return r.n == 138 ? Reply("FR", {}, 138) : Answer{7, {}, false};
  });
  std::uint8_t buf[138];
  EXPECT_EQ(link_.Rcv(buf, 138), 138);
  std::uint8_t control[8] = {0x88, 0, 0, 0, 0x8A, 0, 0, 0};
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(std::memcmp(Reads()[0].control, control, 8), 0);
  EXPECT_EQ(Reads()[0].n, 138u);
  EXPECT_EQ(buf[5], 'F');

  EXPECT_EQ(link_.Rcv(buf, 10), 10);  // the board answers this one with a failed status
  EXPECT_EQ(dir_.LogLines(), std::vector<std::string>{"Rcv:DoBulkOut error"});
}

TEST_F(Link, ALongerAnswerIsCutAndAShorterOneIsAPieceOfTheReply) {
  int reads = 0;
  Start([&reads](const std::string&, const Request&) {
    ++reads;
    std::vector<std::uint8_t> bytes(reads == 1 ? 700 : 3, static_cast<std::uint8_t>('a' + reads));
    return Answer{0, bytes, false};
  });
  std::uint8_t buf[11] = {};
  EXPECT_EQ(link_.Rcv(buf, 10), 10);  // 700 bytes come: 10 are kept, the rest read away
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), std::string(10, 'b'));
  std::memset(buf, 0, sizeof buf);
  // 3 bytes at a time come: the rest is asked for until all 10 are there.
  EXPECT_EQ(link_.Rcv(buf, 10), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "cccdddeeef");
  std::vector<std::uint32_t> asked;
  for (const Request& r : Reads()) asked.push_back(r.n);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{10, 10, 7, 4, 1}));
  EXPECT_EQ(Reads().back().control[4], 1);  // each piece's control block asks for the rest
  EXPECT_EQ(link_.Send("$FRE\n", 5), 5);
  EXPECT_TRUE(dir_.LogLines().empty());
}

TEST_F(Link, AReadBackThatComesInPacketsIsWhole) {
  // A block read answered as a USB board answers: 64-byte packets, then the rest.
  std::vector<std::uint8_t> block(128);
  for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 3 + 1);
  std::uint16_t sum = 0;
  for (std::uint8_t b : block) sum = static_cast<std::uint16_t>(sum + b);
  std::vector<std::uint8_t> data = block;
  data.push_back(static_cast<std::uint8_t>(sum >> 8));
  data.push_back(static_cast<std::uint8_t>(sum));
  const std::vector<std::uint8_t> reply = MakeReply("FR", data, 138);
  std::size_t sent = 0;
  Start([&](const std::string&, const Request& r) {
    std::size_t n = std::min<std::size_t>({64, r.n, reply.size() - sent});
    std::vector<std::uint8_t> piece(reply.begin() + static_cast<long>(sent), reply.begin() + static_cast<long>(sent + n));
    sent += n;
    return Answer{0, piece, false};
  });
  std::uint8_t got[128] = {};
  EXPECT_TRUE(link_.ReadFlash(got));
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 128), block);
  EXPECT_EQ(Reads().size(), 3u);  // 64 + 64 + 10
  EXPECT_TRUE(dir_.LogLines().empty());
}

TEST_F(Link, AFailedTransferEndsTheLinkUntilTheNextConnect) {
  bool fail = true;
  Start([&fail](const std::string&, const Request& r) {
    return fail ? Answer{7, {}, false} : Answer{0, std::vector<std::uint8_t>(r.n, 'x'), false};
  });
  std::uint8_t buf[10];
  EXPECT_EQ(link_.Rcv(buf, 10), 10);  // the board answers it with a failed status
  fail = false;
  const std::size_t requests = board_->Requests().size();
  // Nothing reaches the board any more: a late answer to the failed read
  // could otherwise be taken for the reply to this command.
  EXPECT_EQ(link_.Send("$FRE\n", 5), 0);
  EXPECT_FALSE(link_.EraseSector(1));
  EXPECT_EQ(board_->Requests().size(), requests);
  EXPECT_FALSE(link_.Connect());  // still the open link of the run
  link_.Disconnect();
  ASSERT_TRUE(link_.Connect());  // found and opened afresh
  EXPECT_EQ(board_->Connections(), 2);
  EXPECT_EQ(link_.Send("$FRE\n", 5), 5);
  EXPECT_EQ(link_.Rcv(buf, 10), 10);
  EXPECT_EQ(buf[9], 'x');
  std::vector<std::string> log = dir_.LogLines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Rcv:DoBulkOut error");
  EXPECT_EQ(log[1], "Send:DoBulkOut error");
}

// A reply transfer that fails has brought no reply, whatever bytes came
// with it: a granting reply's bytes under a failed status, or the first
// pieces of one before a failed piece, are a refusal.
TEST_F(Link, AFailedReplyTransferBringsNoReplyBytes) {
  std::size_t firstPiece = 0;  // bytes that come before the failed piece; 0: all, under the failed status
  int reads = 0;
  Start([&](const std::string& command, const Request&) {
    const std::vector<std::uint8_t> granting = command == "$FRE\n" ? MakeReply("FR", std::vector<std::uint8_t>(130, 0), 138)
                                                                   : MakeReply("FS", {}, 10);
    if (firstPiece == 0) return Answer{7, granting, false};
    if (++reads % 2 == 1) return Answer{0, std::vector<std::uint8_t>(granting.begin(), granting.begin() + 7), false};
    return Answer{7, {}, false};
  });
  link_.SetAccessCode("0123456789");
  for (std::size_t piece : {0, 7}) {
    SCOPED_TRACE(piece);
    firstPiece = piece;
    EXPECT_FALSE(link_.EnableFlashWrite());
    link_.Disconnect();  // the failed transfer ended the link
    ASSERT_TRUE(link_.Connect());
    std::uint8_t block[128];
    std::memset(block, 0x42, sizeof block);
    EXPECT_FALSE(link_.ReadFlash(block));
    EXPECT_EQ(block[0], 0x42);  // no block came
    link_.Disconnect();
    ASSERT_TRUE(link_.Connect());
  }
  std::vector<std::string> log = dir_.LogLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Prive error:"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ReadFlash error"), 2);
}

TEST_F(Link, ASilentBoardCostsABoundedWaitAndTheLinkThenFailsAtOnce) {
  Start([](const std::string&, const Request&) { return Answer{0, {}, true}; });
  EXPECT_FALSE(link_.EraseSector(3));
  EXPECT_EQ(link_.Send("$FRE\n", 5), 0);
  std::vector<std::string> log = dir_.LogLines();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Rcv:DoBulkOut error");
  EXPECT_EQ(log[1], "Erase error:");
  EXPECT_EQ(log.back(), "Send:DoBulkOut error");
}

TEST_F(Link, ConnectWhileOpenFailsAndKeepsTheLink) {
  Start([](const std::string&, const Request&) { return Answer{}; });
  EXPECT_FALSE(link_.Connect());
  EXPECT_EQ(link_.m_bOpen, 1);
  EXPECT_EQ(link_.Send("$FRE\n", 5), 5);
  EXPECT_EQ(board_->Connections(), 1);
}

// --- commands ------------------------------------------------------------------

TEST_F(Link, CommandTextsCarryTheirArguments) {
  Start([](const std::string& c, const Request& r) { return Reply(c.substr(1, 2).c_str(), {}, static_cast<int>(r.n)); });
  link_.SetAccessCode("0123456789");
  EXPECT_TRUE(link_.EraseSector(29));
  EXPECT_TRUE(link_.SetAdr(0x20000));
  EXPECT_TRUE(link_.EnableFlashWrite());
  std::int32_t address = 0;
  EXPECT_TRUE(link_.GetAdr(&address));
  std::vector<std::string> want = {"$FES1d\n", "$FAS020000\n", "$FSO0123456789\n", "$FAG\n"};
  EXPECT_EQ(board_->Commands(), want);
  std::vector<std::uint32_t> lengths;
  for (const Request& r : Reads()) lengths.push_back(r.n);
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{10, 10, 10, 16}));
}

TEST_F(Link, BlockWritesSendRawOrUppercaseHexAndCompareTheSum) {
  std::uint8_t block[128] = {};
  block[0] = 0xAB;
  block[1] = 0x05;
  block[127] = 0x10;  // sum 0xAB + 0x05 + 0x10 = 0xC0
  Start([](const std::string& c, const Request&) {
    return Reply("FW", {'0', '0', '0', '0', 'c', c[3] == 'R' ? std::uint8_t('0') : std::uint8_t('1')}, 14);
  });
  EXPECT_TRUE(link_.WriteFlashHex(block));   // answers 0000c0
  EXPECT_FALSE(link_.WriteFlashBin(block));  // answers 0000c1
  std::vector<std::string> sent = board_->Commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 260u);
  EXPECT_EQ(sent[0].substr(0, 10), "$FWRAB0500");
  EXPECT_EQ(sent[0].substr(256), "0010");
  EXPECT_EQ(sent[1].size(), 132u);
  EXPECT_EQ(sent[1].substr(0, 4), "$FWW");
  EXPECT_EQ(std::memcmp(sent[1].data() + 4, block, 128), 0);
  EXPECT_TRUE(dir_.LogLines().empty());  // block writes log nothing
}

struct FailureCase {
  const char* name;
  std::function<bool(DspLink&)> call;
  std::vector<std::string> log;
};

TEST_F(Link, FailedCommandsLogTheirLines) {
  // Every reply carries a wrong echo.
  Start([](const std::string&, const Request& r) {
    std::vector<std::uint8_t> data = {' ', 'z'};
    return Reply("ZZ", data, static_cast<int>(r.n));
  });
  link_.SetAccessCode("9876543210");
  std::uint8_t block[128];
  std::memset(block, 0x42, sizeof block);
  const FailureCase cases[] = {
      {"erase", [](DspLink& l) { return l.EraseSector(1); }, {"Erase error:", "[00][00][00][00][00]ZZ[00][20]z"}},
      {"getadr", [](DspLink& l) { std::int32_t a = 5; return l.GetAdr(&a); }, {"GetAdr error"}},
      {"prive", [](DspLink& l) { return l.EnableFlashWrite(); }, {"Prive error:"}},
      {"setadr", [](DspLink& l) { return l.SetAdr(0x1234); },
       {"SetAdr error", "$FAS001234", "[00][00][00][00][00]ZZ[00][20]z"}},
      {"readflash", [&block](DspLink& l) { return l.ReadFlash(block); }, {"ReadFlash error"}},
  };
  std::size_t seen = 0;
  for (const FailureCase& c : cases) {
    EXPECT_FALSE(c.call(link_)) << c.name;
    std::vector<std::string> log = dir_.LogLines();
    std::vector<std::string> fresh(log.begin() + static_cast<long>(seen), log.end());
    seen = log.size();
    ASSERT_GE(fresh.size(), c.log.size()) << c.name;
    for (std::size_t i = 0; i < c.log.size(); ++i) EXPECT_EQ(fresh[i], c.log[i]) << c.name;
  }
  EXPECT_EQ(block[0], 0x42);  // a wrong echo leaves the caller's block alone
  for (const std::string& line : dir_.LogLines()) EXPECT_EQ(line.find("9876543210"), std::string::npos);
}

TEST_F(Link, OpenDspSendsItsThreeCommandsAndReturnsTheBoardCode) {
  Start([](const std::string&, const Request&) { return Reply("02", {}, 8); });
  EXPECT_EQ(link_.OpenDsp(), "02");
  EXPECT_EQ(board_->Commands(), (std::vector<std::string>{"$OPENDS\n", "$UPDATE\n", "$ZT8800DSOPEN\n"}));
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].n, 8u);
  EXPECT_EQ(dir_.LogLines(), (std::vector<std::string>{"Open", "[00][00][00][00][00]02[00]", "Open:end"}));
}

TEST_F(Link, OpenDspWithoutACodeGivesAnEmptyOne) {
  Start([](const std::string&, const Request&) { return Answer{0, std::vector<std::uint8_t>(8, 0), false}; });
  EXPECT_EQ(link_.OpenDsp(), "");
}

}  // namespace
