// The simulated decoder board on its own: the link's message format, the
// board's framing checks, its commands and its faults, spoken to by a rig
// client exactly as the wire format says.
#include "DecoderServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using decsim::Bytes;
namespace fs = std::filesystem;

// StartBoard gives every board this access code, and Privilege sends it after $FSO.
const std::string kCode = "3141592653";

// mkdtemp fills in the Xs in place, so the template must be a writable buffer; TearDown removes
// the directory.
fs::path MakeTempDir() {
  std::string templ = (fs::temp_directory_path() / "zt-decsim-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes uppercase hex, two digits per byte, so a 128-byte block becomes the 256 characters that
// $FWR takes.
std::string HexBlock(const Bytes& block) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : block) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

class BoardRig : public ::testing::Test {
 protected:
  // The access code is always overridden with kCode. A failed ASSERT here ends only this helper,
  // not the calling test.
  void StartBoard(decsim::BoardConfig config) {
    config.accessCode = kCode;
    server_ = std::make_unique<decsim::DecoderServer>((dir_ / "board.sock").string(), config);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(client_.Connect(server_->SocketPath()));
  }
  // The socket file lives in dir_, so removing the directory after Stop also removes anything the
  // server left behind.
  void TearDown() override {
    client_.Close();
    if (server_) server_->Stop();
    fs::remove_all(dir_);
  }

  // One command and, when the board answers it, its reply as the writer reads it.
  Bytes Ask(const std::string& payload, std::uint32_t replyLength) {
    auto written = client_.Transact(simlink::BulkWriteRequest(payload));
    // A correct bulk write is answered with status 0 and no data. A failed or timed-out reply read
    // returns empty bytes, which Echo reports as "(short)".
    EXPECT_TRUE(written && written->status == 0 && written->data.empty()) << payload;
    auto reply = client_.Transact(simlink::BulkReadRequest(replyLength));
    if (!reply || reply->status != 0) return {};
    return reply->data;
  }
  // $OPENDS and $UPDATE are only written; their replies are never read. Only $ZT8800DSOPEN's reply
  // is read, at kOpenReply bytes.
  void Open() {
    for (const char* c : {"$OPENDS\n", "$UPDATE\n"}) {
      auto a = client_.Transact(simlink::BulkWriteRequest(c));
      ASSERT_TRUE(a && a->status == 0);
    }
    Bytes code = Ask("$ZT8800DSOPEN\n", decsim::kOpenReply);
    ASSERT_EQ(code.size(), decsim::kOpenReply);
  }
  void Privilege() { ASSERT_EQ(Str(Ask("$FSO" + kCode + "\n", 10)).substr(5, 2), "FS"); }
  void Reconnect() {
    client_.Close();
    ASSERT_TRUE(client_.Connect(server_->SocketPath()));
  }
  // Bytes 5 and 6 of a reply echo the command ("FE", "FA", "FW", "FR", "FS") or read "NG" for a
  // refusal.
  std::string Echo(const Bytes& reply) { return reply.size() >= 7 ? Str(reply).substr(5, 2) : "(short)"; }
  // A 16-bit sum that wraps; for example, 128 bytes of 0xFF sum to 0x7F80.
  std::uint16_t SumOf(const Bytes& b, std::size_t from, std::size_t n) {
    std::uint16_t s = 0;
    for (std::size_t i = from; i < from + n; ++i) s = static_cast<std::uint16_t>(s + b[i]);
    return s;
  }

  fs::path dir_ = MakeTempDir();
  std::unique_ptr<decsim::DecoderServer> server_;
  simlink::Client client_;
};

TEST(SimLinkFormat, MessagesAndFramesHaveTheirByteLayout) {
  simlink::Request r = simlink::BulkWriteRequest("$FRE\n");
  Bytes wire = simlink::EncodeRequest(r);
  // 0x228001 goes out least significant byte first. The frame is 14 bytes, which appears both in
  // BulkIo and as n, and its length field is 10.
  Bytes expected = {0x01, 0x80, 0x22, 0x00,                          // 0x228001
                    0x02, 0, 0, 0, 14, 0, 0, 0,                      // BulkIo: endpoint, length 14
                    14, 0, 0, 0,                                     // n
                    0x5A, 0xA5, 0x00, 0x0A, 0xAA, 0xBB, 0x00, 0x05,  // frame head
                    '$', 'F', 'R', 'E', '\n', 0x00};
  EXPECT_EQ(wire, expected);

  Bytes read = simlink::EncodeRequest(simlink::BulkReadRequest(138));
  // 138 (0x8A) appears both as the BulkIo length and as n, and no data bytes follow.
  EXPECT_EQ(read, (Bytes{0x06, 0x80, 0x22, 0x00, 0x88, 0, 0, 0, 0x8A, 0, 0, 0, 0x8A, 0, 0, 0}));

  EXPECT_EQ(simlink::EncodeAnswer({1, {0xAB}}), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0xAB}));

  Bytes big = simlink::BuildFrame(std::string(260, 'x'));
  ASSERT_EQ(big.size(), 268u);
  // A 260-byte payload needs no pad, so the frame length field is 264 (01 08) and the payload
  // length is 260 (01 04).
  EXPECT_EQ((Bytes{big[2], big[3], big[6], big[7]}), (Bytes{0x01, 0x08, 0x01, 0x04}));
}

TEST(SimLinkFormat, FrameParserNamesEveryFault) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
    bool good;
  };
  const Case cases[] = {
      {"well formed", [](Bytes&) {}, true},
      {"sync", [](Bytes& f) { f[1] = 0xA6; }, false},
      {"tag", [](Bytes& f) { f[4] = 0xAB; }, false},
      {"frame length", [](Bytes& f) { f[3] = static_cast<std::uint8_t>(f[3] + 2); }, false},
      {"payload length", [](Bytes& f) { f[7] = 4; }, false},
      {"missing pad", [](Bytes& f) { f.pop_back(); }, false},
      {"trailing byte", [](Bytes& f) { f.push_back(0); }, false},
      {"head only", [](Bytes& f) { f.resize(6); }, false},
  };
  for (const Case& c : cases) {
    // The pad 0x77 is nonzero, so dropping it is a real change of content. Changing byte 7 to 4
    // fails against the frame length field, and "head only" fails the 8-byte minimum.
    Bytes f = simlink::BuildFrame("$FRE\n", 0x77);
    c.spoil(f);
    std::string payload;
    auto fault = simlink::ParseFrame(f, payload);
    EXPECT_EQ(!fault.has_value(), c.good) << c.name;
    if (c.good) {
      EXPECT_EQ(payload, "$FRE\n");
    }
  }
}

TEST_F(BoardRig, OpenReplyCarriesTheBoardCode) {
  struct Case {
    std::string code;
    Bytes bytes56;
  };
  for (const Case& c : {Case{"OK", {'O', 'K'}}, Case{"02", {'0', '2'}}, Case{"7", {'7', 0}}, Case{"", {0, 0}}}) {
    SCOPED_TRACE(c.code);
    decsim::BoardConfig config;
    config.boardCode = c.code;
    client_.Close();
    // Each case starts a fresh board on the same socket path, which needs the previous server
    // stopped first.
    if (server_) server_->Stop();
    StartBoard(config);
    Open();
    Bytes reply = Ask("$ZT8800DSOPEN\n", 8);
    // A second open without "$OPENDS" and "$UPDATE" is a writer fault.
    EXPECT_EQ(server_->Errors().size(), 1u);
    ASSERT_EQ(reply.size(), 8u);
    // A one-character code fills byte 5 and leaves byte 6 zero; an empty code zeroes both.
    EXPECT_EQ((Bytes{reply[5], reply[6]}), c.bytes56);
  }
}

TEST_F(BoardRig, WriteAndReadBackMoveTheAddressOneBlockEach) {
  decsim::BoardConfig config;
  // Board code "01" accepts raw binary blocks with $FWW, where "OK" only takes text.
  config.boardCode = "01";
  StartBoard(config);
  Open();
  Privilege();
  EXPECT_EQ(Echo(Ask("$FES02\n", 10)), "FE");
  EXPECT_EQ(Echo(Ask("$FAS020000\n", 10)), "FA");

  Bytes blocks[2] = {Bytes(128), Bytes(128)};
  for (int i = 0; i < 128; ++i) {
    blocks[0][i] = static_cast<std::uint8_t>(i * 3);
    blocks[1][i] = static_cast<std::uint8_t>(255 - i);
  }
  for (const Bytes& b : blocks) {
    Bytes reply = Ask("$FWW" + Str(b), 14);
    ASSERT_EQ(Echo(reply), "FW");
    // Only the low four of the six digits are the block sum.
    EXPECT_EQ(std::strtoul(Str(reply).substr(8).c_str(), nullptr, 16) & 0xFFFF, SumOf(b, 0, 128));
  }
  // Each of the two 128-byte blocks advances the address by 0x80, so it ends at 0x20000 + 0x100.
  EXPECT_EQ(Str(Ask("$FAG\n", 16)).substr(5), "FA:00020100");

  Ask("$FAS020000\n", 10);
  for (const Bytes& b : blocks) {
    // A read-back reply holds 8 head bytes, 128 data bytes at 8 to 135, and the big-endian block
    // sum at 136 and 137.
    Bytes reply = Ask("$FRE\n", 138);
    ASSERT_EQ(Echo(reply), "FR");
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 136), b);
    EXPECT_EQ(SumOf(reply, 8, 128), reply[136] << 8 | reply[137]);
  }
  Bytes flash = server_->Flash();
  EXPECT_EQ(flash[0x20000 + 128 + 5], blocks[1][5]);
  // 0x20100 lies in the erased sector 2 past the two blocks; 0x30000 is the first byte of sector
  // 3, which still holds its initial contents.
  EXPECT_EQ(flash[0x20000 + 256], 0xFF) << "rest of the erased sector";
  EXPECT_EQ(flash[0x30000], decsim::OldFirmwareByte(0x30000)) << "the next sector is untouched";
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(server_->Errors().empty()) << server_->Errors().front();
}

TEST_F(BoardRig, RefusesWhatACorrectWriterNeverDoes) {
  StartBoard({});  // board code "OK": blocks as text
  struct Case {
    std::string payload;
    std::uint32_t replyLength;
    std::string echo;
  };
  Open();
  // Before the privilege: no erase, no write.
  for (const Case& c : {Case{"$FES00\n", 10, "NG"}, Case{"$FWR" + std::string(256, 'F'), 14, "NG"},
                        Case{"$FSO0000000000\n", 10, "NG"}, Case{"$FSO" + kCode, 10, "NG"}}) {
    EXPECT_EQ(Echo(Ask(c.payload, c.replyLength)), c.echo) << c.payload;
  }
  Privilege();
  // Sector digits are lowercase hex, so 1d is sector 29, the last of the 30.
  for (const Case& c : {Case{"$FES1E\n", 10, "NG"},  // uppercase digits
                        Case{"$FES1e\n", 10, "NG"},  // past the 30 sectors
                        Case{"$FES1d\n", 10, "FE"},
                        Case{"$FAS1d0000\n", 10, "FA"},
                        Case{"$FWW" + std::string(128, '\xff'), 14, "NG"},  // "OK" takes text only
                        Case{"$FWR" + std::string(255, 'F') + "f", 14, "NG"},
                        Case{"$FWR" + HexBlock(Bytes(128, 0xA5)), 14, "FW"}}) {
    EXPECT_EQ(Echo(Ask(c.payload, c.replyLength)), c.echo) << c.payload;
  }
  // Eight writer errors: the four refusals before the privilege and the four NG cases after it.
  // The three accepted commands add none.
  EXPECT_EQ(server_->Errors().size(), 8u);

  // A read nobody asked a reply for fails; a reply read short is noted.
  auto stray = client_.Transact(simlink::BulkReadRequest(10));
  ASSERT_TRUE(stray);
  EXPECT_NE(stray->status, 0u);
  EXPECT_EQ(Ask("$FAS000000\n", 8).size(), 8u);
  // One error for the unasked read and one for the reply read at 8 of its 10 bytes.
  EXPECT_EQ(server_->Errors().size(), 10u);

  // A new connection starts closed and without the privilege.
  Reconnect();
  EXPECT_EQ(Echo(Ask("$FAS000000\n", 10)), "NG");
  Open();
  EXPECT_EQ(Echo(Ask("$FES00\n", 10)), "NG");
}

TEST_F(BoardRig, MalformedFramesAreAnsweredAndNoted) {
  StartBoard({});
  simlink::Request r = simlink::BulkWriteRequest("$FRE\n");
  // Spoils the sync byte. The link still answers the write with status 0; only the board's error
  // list records the fault.
  r.data[0] = 0x55;
  auto a = client_.Transact(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  ASSERT_EQ(server_->Errors().size(), 1u);
  EXPECT_NE(server_->Errors()[0].find("sync"), std::string::npos);

  // BulkIo that disagrees with the message.
  r = simlink::BulkWriteRequest("$OPENDS\n");
  r.bulkIo[0] = 0x88;
  r.bulkIo[4] = 9;
  client_.Transact(r);
  // An IN endpoint and a BulkIo length of 9 for a longer frame are two separate errors, bringing
  // the total to 3.
  EXPECT_EQ(server_->Errors().size(), 3u);
}

TEST_F(BoardRig, EraseFaultsStrikeTheChosenSector) {
  decsim::BoardConfig config;
  config.faults.eraseFailures = 2;
  config.faults.eraseFailSector = 3;
  StartBoard(config);
  Open();
  Privilege();
  std::string echoes;
  for (const char* c : {"$FES02\n", "$FES03\n", "$FES03\n", "$FES03\n", "$FES04\n"}) echoes += Echo(Ask(c, 10)) + " ";
  // Sector 2 is unaffected, the first two erases of sector 3 fail, and the third succeeds.
  // Injected faults are not writer errors, so the list stays empty.
  EXPECT_EQ(echoes, "FE NG NG FE FE ");
  EXPECT_TRUE(server_->Errors().empty());
}

TEST_F(BoardRig, CompareFaultChangesOneByteInTheFirstAttempts) {
  decsim::BoardConfig config;
  config.faults.compareErrorAttempts = 1;
  StartBoard(config);
  Open();
  Ask("$FAS000000\n", 10);
  // Without the privilege this read does not count as an attempt, so the fault is not spent here.
  Bytes probe = Ask("$FRE\n", 138);  // no privilege: not an attempt
  EXPECT_EQ(probe[8], decsim::OldFirmwareByte(0));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Each new connection with the privilege starts a new attempt.
    Reconnect();
    Open();
    Privilege();
    Ask("$FAS000000\n", 10);
    Bytes first = Ask("$FRE\n", 138);
    Bytes second = Ask("$FRE\n", 138);
    // Only the first data byte of attempt 1's first read differs. The sum is expected to match
    // that altered data, and the next block at address 128 is unaffected.
    EXPECT_EQ(first[8] != decsim::OldFirmwareByte(0), attempt == 1) << attempt;
    EXPECT_EQ(SumOf(first, 8, 128), first[136] << 8 | first[137]) << "the block sum still matches";
    EXPECT_EQ(second[8], decsim::OldFirmwareByte(128));
  }
}

TEST_F(BoardRig, PrivilegeRefusalStartsAtTheChosenRequest) {
  decsim::BoardConfig config;
  config.faults.refusePrivilegeFrom = 2;
  StartBoard(config);
  std::string echoes;
  // No Open is sent, yet the first $FSO is expected to succeed and no writer error to be noted.
  for (int i = 0; i < 3; ++i) echoes += Echo(Ask("$FSO" + kCode + "\n", 10)) + " ";
  EXPECT_EQ(echoes, "FS NG NG ");
  EXPECT_TRUE(server_->Errors().empty());
}

TEST_F(BoardRig, SilentReplyNeverComesAndTheBoardGoesOn) {
  decsim::BoardConfig config;
  config.faults.silentReply = decsim::CommandTrigger{"$FRE", 2};
  StartBoard(config);
  Open();
  EXPECT_EQ(Echo(Ask("$FRE\n", 138)), "FR");
  // The write of the silenced second $FRE is still answered; only its reply read times out after
  // 200 ms.
  ASSERT_TRUE(client_.Transact(simlink::BulkWriteRequest("$FRE\n")));
  EXPECT_FALSE(client_.Transact(simlink::BulkReadRequest(138), 200));
  // The writer gives up on that read and goes on with the next command.
  EXPECT_EQ(Echo(Ask("$FRE\n", 138)), "FR");
  EXPECT_TRUE(server_->Errors().empty());
}

TEST_F(BoardRig, DroppedLinkClosesWithoutAnswerAndTheBoardStaysAvailable) {
  decsim::BoardConfig config;
  config.faults.dropLink = decsim::CommandTrigger{"$FES", 1};
  StartBoard(config);
  Open();
  Privilege();
  // SendRaw is used because the triggered command gets no answer for Transact to wait on.
  ASSERT_TRUE(client_.SendRaw(simlink::EncodeRequest(simlink::BulkWriteRequest("$FES00\n"))));
  EXPECT_TRUE(client_.PeerClosed());
  Reconnect();
  Open();
  Privilege();
  // The trigger names the first $FES only, so the $FES on the new link is answered.
  EXPECT_EQ(Echo(Ask("$FES00\n", 10)), "FE");
  EXPECT_TRUE(server_->Errors().empty());
}

// A refused command is answered "NG" in its reply's length and does nothing:
// no erase, no block written, the address where it was.
TEST_F(BoardRig, RefusedCommandIsAnsweredNgAndChangesNothing) {
  struct Case {
    const char* command;       // refused at its first occurrence
    int refused;               // which of the three commands below that is
    std::uint32_t addressAfter;
    std::uint32_t blockAt;     // where the block landed, or kNowhere
  };
  constexpr std::uint32_t kNowhere = 0xFFFFFFFF;
  // If $FES is refused, the sector is not erased and the block lands at 0x20000, leaving the
  // address at 0x20080. If $FAS is refused, the address stays at 0, the block lands there and the
  // address ends at 0x80. If $FWW is refused, the address stays at 0x20000 and nothing is written.
  const Case cases[] = {{"$FES", 0, 0x20080, 0x20000}, {"$FAS", 1, 0x80, 0}, {"$FWW", 2, 0x20000, kNowhere}};
  const Bytes block(128, 0x5A);
  const char* echoes[] = {"FE", "FA", "FW"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    decsim::BoardConfig config;
    config.boardCode = "01";
    config.faults.refuse = decsim::CommandTrigger{c.command, 1};
    StartBoard(config);
    Open();
    Privilege();
    const Bytes replies[] = {Ask("$FES02\n", 10), Ask("$FAS020000\n", 10), Ask("$FWW" + Str(block), 14)};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Echo(replies[i]), i == c.refused ? "NG" : echoes[i]) << i;
    const Bytes& no = replies[c.refused];
    // An NG reply keeps its full length: byte 7 holds ':' and every byte after it is '0'.
    EXPECT_EQ(Str(no).substr(7), ":" + std::string(no.size() - 8, '0'));
    char address[16];
    std::snprintf(address, sizeof address, "FA:%08X", c.addressAfter);
    EXPECT_EQ(Str(Ask("$FAG\n", 16)).substr(5), address);
    const Bytes flash = server_->Flash();
    const std::uint32_t probe = 0x20000 + 200;  // past the block
    // Offset 200 lies past the 128-byte block, so it shows only whether the sector was erased.
    EXPECT_EQ(flash[probe], c.refused == 0 ? decsim::OldFirmwareByte(probe) : 0xFF) << "the sector's erase";
    if (c.blockAt != kNowhere) {
      // A block written over unerased contents is expected to leave the AND of the old byte and
      // 0x5A.
      EXPECT_EQ(flash[c.blockAt + 1], decsim::OldFirmwareByte(c.blockAt + 1) & 0x5A);
    } else {
      EXPECT_EQ(flash[0x20001], 0xFF) << "the refused block was written";
    }
    client_.Close();
    // Stopped here so the next case can bind the same socket path.
    server_->Stop();
  }
}

TEST_F(BoardRig, ATriggerOfEveryOccurrenceStrikesEachTime) {
  decsim::BoardConfig config;
  // The trigger text includes the address, so only $FAS020000 is refused; with kEvery it is
  // refused at every occurrence, while $FAS030000 passes.
  config.faults.refuse = decsim::CommandTrigger{"$FAS020000", decsim::CommandTrigger::kEvery};
  StartBoard(config);
  Open();
  std::string echoes;
  for (const char* command : {"$FAS020000\n", "$FAS030000\n", "$FAS020000\n"}) echoes += Echo(Ask(command, 10)) + " ";
  EXPECT_EQ(echoes, "NG FA NG ");
  EXPECT_TRUE(server_->Errors().empty());
}

// The program form: started as a process, as the launcher's rigs start it.
TEST(SimDecoderProgram, ServesUntilStoppedAndReportsWriterFaults) {
  const char* binDir = std::getenv("ZT9300_TEST_BIN_DIR");
  // The environment variable takes precedence over the directory given at build time.
  if (binDir == nullptr) binDir = ZT_TEST_BIN_DIR;
  fs::path dir = MakeTempDir();
  const std::string sock = (dir / "board.sock").string();
  const std::string flashOut = (dir / "flash.bin").string();
  const std::string program = (fs::path(binDir) / "zt_sim_decoder").string();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), sock.c_str(), "--board=02", "--code=1234567890",
          ("--flash-out=" + flashOut).c_str(), static_cast<char*>(nullptr));
    // _exit skips the parent's handlers and buffers that the child inherited when exec fails.
    _exit(127);
  }
  // The socket path exists only once the board listens.
  for (int i = 0; i < 2000 && !fs::exists(sock); ++i) ::usleep(5000);
  simlink::Client client;
  ASSERT_TRUE(client.Connect(sock));
  for (const char* c : {"$OPENDS\n", "$UPDATE\n", "$ZT8800DSOPEN\n"}) client.Transact(simlink::BulkWriteRequest(c));
  auto code = client.Transact(simlink::BulkReadRequest(8));
  ASSERT_TRUE(code);
  EXPECT_EQ(Str(code->data).substr(5, 2), "02");
  client.Transact(simlink::BulkWriteRequest("$FSO0000000000\n"));  // wrong code, reply never read
  client.Close();

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The wrong $FSO code is a writer fault, so the program exits with 3 after SIGTERM.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // On exit the program writes the whole flash to --flash-out, so the file holds kFlashSize bytes.
  EXPECT_EQ(fs::file_size(flashOut), decsim::kFlashSize);
  fs::remove_all(dir);
}

}  // namespace
