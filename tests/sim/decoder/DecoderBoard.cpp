/*
 * Simulates the decoder board's side of the link, one request at a time. Handle sends each request
 * by its code: a bulk write carries a framed dollar command, which Command parses and answers. The
 * reply waits in pending_ until the next bulk read takes it, and a new bulk write drops any reply
 * left unread. Plain reads serve the I/Q stream and control requests are only logged. Connected
 * resets the open stage and the privilege for each connection, while flash, address and fault
 * counters last for the board's whole life. Refused runs a command with refusing_ set and then
 * puts the saved state back.
 */
#include "DecoderBoard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace decsim {
namespace {

// The answer status given to any request the board cannot serve.
constexpr std::uint32_t kStatusFailed = 1;

// Digits always pass; letters pass only in the case asked for, so "1D" fails when upper is false.
bool IsHex(char c, bool upper) {
  if (c >= '0' && c <= '9') return true;
  return upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
}

// Expects a character IsHex accepted: anything that is not a digit or a lowercase letter is taken
// as uppercase.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// `count` hex digits of one case at `pos`, then exactly the rest `tail`.
bool HexField(const std::string& s, std::size_t pos, std::size_t count, bool upper,
              const std::string& tail, std::uint32_t& value) {
  // The exact length is checked first, which keeps the loop and the tail compare in range;
  // "$FES1d\n" with pos 4, count 2 and tail "\n" must be 7 bytes.
  if (s.size() != pos + count + tail.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!IsHex(s[i], upper)) return false;
    // Each digit shifts in four bits: "1d" gives 0x1, then 0x1d (29).
    value = value << 4 | static_cast<std::uint32_t>(HexValue(s[i]));
  }
  return s.compare(pos + count, tail.size(), tail) == 0;
}

// Shows at most the first 24 bytes for error texts. Bytes 0x21 to 0x7E stay as they are, and the
// others, space included, become "[xx]": a line end shows as "[0a]".
std::string Visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 24)) {
    if (c >= 0x21 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof(b), "[%02x]", c);
      out += b;
    }
  }
  if (s.size() > 24) out += "...";
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Uppercase and zero-padded to `digits`; Hex(0x20000, 6) is "020000", and a longer value is not
// cut.
std::string Hex(std::uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof(b), "%0*X", digits, v);
  return b;
}

}  // namespace

std::uint8_t OldFirmwareByte(std::uint32_t address) {
  // Anything but erased flash, and not the same in every block.
  return static_cast<std::uint8_t>((address * 7u) ^ (address >> 7) ^ 0x35u);
}

// Pads an echo shorter than two letters with zero bytes and cuts a longer one, so the reply is
// always 8 bytes plus data; MakeReply("FE", "OK") is the 10-byte kShortReply.
Bytes MakeReply(const std::string& echo, const Bytes& data) {
  Bytes r = Text("$ANS ");
  for (std::size_t i = 0; i < 2; ++i) r.push_back(i < echo.size() ? static_cast<std::uint8_t>(echo[i]) : 0);
  r.push_back(':');
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// The flash starts as the old firmware and not erased, so a block written without an erase first
// shows up in WriteBlock.
DecoderBoard::DecoderBoard(BoardConfig config)
    : config_(std::move(config)), flash_(kFlashSize), stream_(config_.stream) {
  for (std::uint32_t a = 0; a < kFlashSize; ++a) flash_[a] = OldFirmwareByte(a);
}

// Copies at most the flash size; shorter contents leave the bytes past them as they were.
void DecoderBoard::LoadFlash(const Bytes& contents) {
  std::copy_n(contents.begin(), std::min(contents.size(), flash_.size()), flash_.begin());
}

void DecoderBoard::Error(std::string what) { errors_.push_back(std::move(what)); }

// Only per-connection state is reset; flash_, address_, blocksWritten_ and the fault counters
// carry over to the next connection.
void DecoderBoard::Connected() {
  ++connections_;
  commands_.push_back("connect");
  openStage_ = 0;
  privileged_ = false;
  corruptNextRead_ = false;
  pending_.reset();
}

void DecoderBoard::Disconnected() {
  commands_.push_back("disconnect");
  if (pending_ && !pending_->silent) Error("reply to " + pending_->command + " never read");
  pending_.reset();
}

void DecoderBoard::Record(const Bytes& request, const std::optional<Bytes>& answer) {
  if (config_.recordTranscript) transcript_.push_back({connections_, request, answer});
}

// The server reuses one Answer for every request, so it is cleared here and no status or data of
// an earlier request goes back again.
DecoderBoard::Outcome DecoderBoard::Handle(const simlink::Request& request, simlink::Answer& answer) {
  answer = {};
  switch (request.code) {
    case simlink::kBulkWrite:
      return BulkWrite(request);
    case simlink::kBulkRead:
      return BulkRead(request, answer);
    case simlink::kPlainRead:
      return PlainRead(request, answer);
    case simlink::kControlA:
    case simlink::kControlB:
      return Control(request, answer);
    default:
      Error("request code 0x" + Hex(request.code, 6));
      answer.status = kStatusFailed;
      return Outcome::kAnswer;
  }
}

// Checks run in a set order: frame, then dropLink, then silentReply, then refuse. A command that
// drops the link never advances the silent or refuse counters.
DecoderBoard::Outcome DecoderBoard::BulkWrite(const simlink::Request& request) {
  if (request.Endpoint() != simlink::kOutEndpoint) Error("bulk write to endpoint " + Hex(request.Endpoint(), 2));
  if (request.BulkIoLength() != request.length)
    Error("bulk write BulkIo length " + std::to_string(request.BulkIoLength()) + " for " +
          std::to_string(request.length) + " bytes");
  std::string payload;
  if (auto bad = simlink::ParseFrame(request.data, payload)) {
    // The transfer itself went through; the board just cannot use it.
    Error(*bad);
    return Outcome::kAnswer;
  }
  if (pending_ && !pending_->silent) Error("reply to " + pending_->command + " never read");
  pending_.reset();
  if (Triggered(config_.faults.dropLink, payload, dropSeen_)) return Outcome::kDropLink;
  const bool silent = Triggered(config_.faults.silentReply, payload, silentSeen_);

  Bytes reply;
  if (Triggered(config_.faults.refuse, payload, refuseSeen_)) {
    reply = Refused(payload);
  } else {
    reply = Command(payload);
  }
  // Open, update and unknown commands return no reply and leave nothing pending; a silent one of
  // these gets no answer to its bulk write at all.
  if (!reply.empty()) {
    // commands_.back() is the name Command just logged for this payload.
    pending_ = Pending{std::move(reply), commands_.back(), silent};
    return Outcome::kAnswer;
  }
  return silent ? Outcome::kNoAnswer : Outcome::kAnswer;
}

// One read takes the whole pending reply. A length that differs is logged, and the reply is cut to
// the length asked for but never padded.
DecoderBoard::Outcome DecoderBoard::BulkRead(const simlink::Request& request, simlink::Answer& answer) {
  if (request.Endpoint() != simlink::kInEndpoint) Error("bulk read from endpoint " + Hex(request.Endpoint(), 2));
  if (request.BulkIoLength() != request.length)
    Error("bulk read BulkIo length " + std::to_string(request.BulkIoLength()) + " for " +
          std::to_string(request.length) + " bytes");
  if (!pending_) {
    // Nothing to send: a real board would let the read run into its time limit.
    Error("bulk read of " + std::to_string(request.length) + " bytes with no reply waiting");
    answer.status = kStatusFailed;
    return Outcome::kAnswer;
  }
  Pending p = std::move(*pending_);
  pending_.reset();
  // A silent reply is used up without an answer, so the next read finds nothing waiting.
  if (p.silent) return Outcome::kNoAnswer;
  if (request.length != p.reply.size())
    Error("reply to " + p.command + " read as " + std::to_string(request.length) + " bytes, it has " +
          std::to_string(p.reply.size()));
  p.reply.resize(std::min<std::size_t>(p.reply.size(), request.length));
  answer.data = std::move(p.reply);
  return Outcome::kAnswer;
}

namespace {
bool Zeroed(const std::array<std::uint8_t, 8>& block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}
}  // namespace

// k counts plain reads over the board's life. from(n) holds from read n on, and 0 turns a fault
// off; silent wins over fail, which wins over slow. With failReadsFrom 3, reads 1 and 2 are served
// and every later one fails.
DecoderBoard::Outcome DecoderBoard::PlainRead(const simlink::Request& request, simlink::Answer& answer) {
  if (!Zeroed(request.bulkIo)) Error("plain read with a control block that is not zero");
  const StreamConfig& c = config_.stream;
  const int k = ++plainReads_;
  auto from = [k](int first) { return first > 0 && k >= first; };
  if (from(c.silentReadsFrom)) return Outcome::kNoAnswer;
  if (from(c.failReadsFrom)) {
    answer.status = kStatusFailed;
    return Outcome::kAnswer;
  }
  // The server picks the delay up through TakeAnswerDelay before it sends.
  if (from(c.slowReadsFrom)) answerDelayMs_ = c.slowReadDelayMs;
  answer.data = stream_.Next(request.length);
  return Outcome::kAnswer;
}

DecoderBoard::Outcome DecoderBoard::Control(const simlink::Request& request, simlink::Answer& answer) {
  if (!Zeroed(request.bulkIo)) Error("control request with a control block that is not zero");
  if (request.length != 1 || request.data.size() != 1) {
    Error("control request 0x" + Hex(request.code, 6) + " with " + std::to_string(request.length) + " bytes");
    answer.status = kStatusFailed;
    return Outcome::kAnswer;
  }
  controls_.push_back({request.code, request.data[0]});
  answer.status = config_.stream.controlStatus;
  return Outcome::kAnswer;
}

// Only payloads that begin with the trigger's command are counted. A set occurrence fires once,
// when the count reaches it: {"$FRE", 2} is the second "$FRE". kEvery (0) fires on every match.
bool DecoderBoard::Triggered(const std::optional<CommandTrigger>& trigger, const std::string& payload, int& seen) {
  if (!trigger || payload.compare(0, trigger->command.size(), trigger->command) != 0) return false;
  return ++seen == trigger->occurrence || trigger->occurrence == CommandTrigger::kEvery;
}

// One command: its reply, or nothing for a command the board does not answer.
Bytes DecoderBoard::Command(const std::string& p) {
  // Exact matches include the line end. The open steps are logged as errors when out of order, but
  // the stage still moves on.
  auto is = [&](const char* head) { return p.compare(0, std::char_traits<char>::length(head), head) == 0; };
  if (p == "$OPENDS\n") {
    commands_.push_back("$OPENDS");
    openStage_ = 1;
    return {};
  }
  if (p == "$UPDATE\n") {
    commands_.push_back("$UPDATE");
    if (openStage_ != 1) Error("$UPDATE without $OPENDS before it");
    openStage_ = 2;
    return {};
  }
  if (p == "$ZT8800DSOPEN\n") {
    commands_.push_back("$ZT8800DSOPEN");
    if (openStage_ != 2) Error("$ZT8800DSOPEN without $OPENDS and $UPDATE before it");
    openStage_ = 3;
    // The board code is cut or zero-padded to two bytes, so the reply is 8 bytes, kOpenReply.
    Bytes code(config_.boardCode.begin(), config_.boardCode.end());
    code.resize(2, 0);
    return MakeReply(std::string(code.begin(), code.end()), {});
  }
  if (is("$FES")) return Erase(p);
  if (is("$FSO")) return Privilege(p);
  if (is("$FAS")) return SetAddress(p);
  if (p == "$FAG\n") {
    commands_.push_back("$FAG");
    // A refused "$FAG" keeps the reply at 16 bytes with eight zeros.
    if (!Opened("$FAG")) return MakeReply("NG", Text("00000000"));
    return MakeReply("FA", Text(Hex(address_, 8)));
  }
  if (p == "$FRE\n") {
    commands_.push_back("$FRE");
    return ReadBlock();
  }
  if (is("$FWW")) return WriteBlock(p, false);
  if (is("$FWR")) return WriteBlock(p, true);
  // An unknown command gets no reply, so nothing waits for a read.
  commands_.push_back("?" + Visible(p));
  Error("unknown command " + Visible(p));
  return {};
}

// The command as it came (its name recorded, its faults noted), undone. The
// flash is left alone as it goes, not copied back: a copy of the whole flash
// would slow the answer past a sped-up writer's transfer time limit.
Bytes DecoderBoard::Refused(const std::string& payload) {
  // Saves everything Command can change, including erasesCounted_, so a refused erase does not use
  // up an erase failure. Entries logged to commands_ and errors_ stay.
  const std::uint32_t address = address_;
  const int openStage = openStage_, privilegeRequests = privilegeRequests_, privilegeGrants = privilegeGrants_;
  const int erasesCounted = erasesCounted_;
  const bool privileged = privileged_, corruptNextRead = corruptNextRead_;
  const std::uint32_t blocksWritten = blocksWritten_;
  refusing_ = true;
  Bytes reply = Command(payload);
  refusing_ = false;
  address_ = address;
  openStage_ = openStage;
  privilegeRequests_ = privilegeRequests;
  privilegeGrants_ = privilegeGrants;
  erasesCounted_ = erasesCounted;
  privileged_ = privileged;
  corruptNextRead_ = corruptNextRead;
  blocksWritten_ = blocksWritten;
  // An empty reply stays empty. Any other becomes "NG" padded with '0' to the same length, so the
  // writer still reads the byte count it expects: a 138-byte "$FRE" reply becomes "$ANS NG:" and
  // 130 zeros.
  if (reply.size() < 8) return reply;
  return MakeReply("NG", Bytes(reply.size() - 8, '0'));
}

bool DecoderBoard::Opened(const std::string& what) {
  if (openStage_ == 3) return true;
  Error(what + " before the board was opened");
  return false;
}

// Asks for the open stage first, so a missing privilege on a board not yet opened is logged as
// "before the board was opened".
bool DecoderBoard::Privileged(const std::string& what) {
  if (!Opened(what)) return false;
  if (privileged_) return true;
  Error(what + " without the flash-write privilege");
  return false;
}

Bytes DecoderBoard::Erase(const std::string& p) {
  std::uint32_t sector = 0;
  // Two lowercase hex digits; sectors 0 to 29 are valid, so "1d" erases while "1e" is refused as
  // past the flash.
  if (!HexField(p, 4, 2, false, "\n", sector)) {
    commands_.push_back("$FES?");
    Error("erase command " + Visible(p));
    return MakeReply("NG", Text("ER"));
  }
  commands_.push_back("$FES" + p.substr(4, 2));
  if (!Privileged("$FES")) return MakeReply("NG", Text("PV"));
  if (sector >= static_cast<std::uint32_t>(kBanks)) {
    Error("erase of sector " + std::to_string(sector) + ", past the flash");
    return MakeReply("NG", Text("ER"));
  }
  const Faults& f = config_.faults;
  // erasesCounted_ counts only erases that match the fault sector. With eraseFailures 1 and sector
  // 3, the first erase of sector 3 fails and its retry works.
  if (f.eraseFailures > 0 && (f.eraseFailSector < 0 || static_cast<std::uint32_t>(f.eraseFailSector) == sector) &&
      erasesCounted_ < f.eraseFailures) {
    ++erasesCounted_;
    return MakeReply("NG", Text("ER"));
  }
  // Sector n covers bytes n*0x10000 to n*0x10000+0xFFFF.
  if (!refusing_) std::fill_n(flash_.begin() + sector * kBankSize, kBankSize, 0xFF);
  return MakeReply("FE", Text("OK"));
}

Bytes DecoderBoard::Privilege(const std::string& p) {
  commands_.push_back("$FSO");
  // Counted before any check, so badly formed requests also move toward refusePrivilegeFrom.
  ++privilegeRequests_;
  // 15 bytes: "$FSO", ten digits and a line end.
  bool wellFormed = p.size() == 15 && p.back() == '\n' &&
                    std::all_of(p.begin() + 4, p.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
  if (!wellFormed) {
    Error("privilege command of " + std::to_string(p.size()) + " bytes, not \"$FSO\", ten digits and a line end");
    return MakeReply("NG", Text("PV"));
  }
  if (!config_.accessCode.empty() && p.compare(4, 10, config_.accessCode) != 0) {
    Error("privilege asked with the wrong access code");
    return MakeReply("NG", Text("PV"));
  }
  const int refuseFrom = config_.faults.refusePrivilegeFrom;
  if (refuseFrom > 0 && privilegeRequests_ >= refuseFrom) return MakeReply("NG", Text("PV"));
  privileged_ = true;
  ++privilegeGrants_;
  // The first compareErrorAttempts grants each corrupt the next block read; with 1, only the first
  // grant does.
  corruptNextRead_ = privilegeGrants_ <= config_.faults.compareErrorAttempts;
  return MakeReply("FS", Text("OK"));
}

Bytes DecoderBoard::SetAddress(const std::string& p) {
  std::uint32_t address = 0;
  // Six lowercase hex digits; the range is checked only when a block is read or written.
  if (!HexField(p, 4, 6, false, "\n", address)) {
    commands_.push_back("$FAS?");
    Error("address command " + Visible(p));
    return MakeReply("NG", Text("AD"));
  }
  commands_.push_back("$FAS" + p.substr(4, 6));
  if (!Opened("$FAS")) return MakeReply("NG", Text("AD"));
  address_ = address;
  return MakeReply("FA", Text("OK"));
}

Bytes DecoderBoard::ReadBlock() {
  Bytes data(kBlockSize, 0xFF);
  const std::uint32_t at = address_;
  // The address moves before any check, so a refused or failed read still advances it by one
  // block.
  address_ += kBlockSize;
  if (!Opened("$FRE")) return MakeReply("NG", data);
  if (at + kBlockSize > kFlashSize) {
    Error("block read at 0x" + Hex(at, 6) + ", past the flash");
    return MakeReply("NG", data);
  }
  std::copy_n(flash_.begin() + at, kBlockSize, data.begin());
  if (corruptNextRead_) {
    corruptNextRead_ = false;
    // The byte is changed before the sum is taken, so the block sum matches the changed data.
    data[0] ^= 0x01;
  }
  // The 16-bit sum of the 128 bytes is appended high byte first, which makes the reply 8 + 128 + 2
  // = 138 bytes, kReadReply.
  std::uint16_t sum = 0;
  for (std::uint8_t b : data) sum = static_cast<std::uint16_t>(sum + b);
  data.push_back(static_cast<std::uint8_t>(sum >> 8));
  data.push_back(static_cast<std::uint8_t>(sum));
  return MakeReply("FR", data);
}

Bytes DecoderBoard::WriteBlock(const std::string& p, bool hex) {
  const std::string name = hex ? "$FWR" : "$FWW";
  commands_.push_back(name);
  const std::uint32_t at = address_;
  address_ += kBlockSize;
  Bytes block;
  if (hex) {
    // "$FWR" is "$FWR" and 256 uppercase hex digits with no line end; "$FWW" is "$FWW" and 128 raw
    // bytes.
    bool ok = p.size() == 4 + 2 * kBlockSize &&
              std::all_of(p.begin() + 4, p.end(), [](char c) { return IsHex(c, true); });
    if (!ok) {
      Error("$FWR without 256 uppercase hexadecimal digits");
      return MakeReply("NG", Text("000000"));
    }
    for (std::size_t i = 0; i < kBlockSize; ++i)
      block.push_back(static_cast<std::uint8_t>(HexValue(p[4 + 2 * i]) << 4 | HexValue(p[5 + 2 * i])));
  } else {
    if (p.size() != 4 + kBlockSize) {
      Error("$FWW with " + std::to_string(p.size() - 4) + " block bytes");
      return MakeReply("NG", Text("000000"));
    }
    block.assign(p.begin() + 4, p.end());
  }
  if (!Privileged(name)) return MakeReply("NG", Text("000000"));
  // A board of code "OK" takes its blocks as text, the later boards as bytes.
  if (hex != (config_.boardCode == "OK")) {
    Error(name + " sent to a board of code \"" + config_.boardCode + "\"");
    return MakeReply("NG", Text("000000"));
  }
  if (at + kBlockSize > kFlashSize) {
    Error("block write at 0x" + Hex(at, 6) + ", past the flash");
    return MakeReply("NG", Text("000000"));
  }
  std::uint16_t sum = 0;
  bool overUnerased = false;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    std::uint8_t& cell = flash_[at + i];
    // NOR flash can only clear bits. If a bit the block needs as 1 is already 0, the write lands
    // on flash that was not erased.
    if ((cell & block[i]) != block[i]) overUnerased = true;
    if (!refusing_) cell &= block[i];
    sum = static_cast<std::uint16_t>(sum + block[i]);
  }
  if (overUnerased) Error("block written at 0x" + Hex(at, 6) + " over flash that was not erased");
  // The board counts its blocks in the digits above the sum; only the low
  // four digits are the block sum.
  ++blocksWritten_;
  // "$ANS FW:" followed by two hex digits of the block count, which wraps at 0x100, and four of
  // the sum makes the 14-byte kWriteReply; the third block with sum 0x1234 gives "031234".
  return MakeReply("FW", Text(Hex(blocksWritten_ & 0xFF, 2) + Hex(sum, 4)));
}

}  // namespace decsim
