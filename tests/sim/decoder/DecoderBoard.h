// The simulated digital decoder board: what the receiver's decoder board does
// with the dollar commands that reach it over the simulator link. It knows
// nothing of sockets (DecoderServer serves it) and nothing of the writer's code:
// it is written from the board's side of the command set, so that a writer that
// strays from it is caught here.
//
// The board keeps 30 banks of 64 KB of NOR flash (erase sets bytes to 0xFF, a
// write can only clear bits), a flash address that moves one 128-byte block on
// every block write and block read, and per connection whether the board has
// been opened ("$OPENDS", "$UPDATE", "$ZT8800DSOPEN") and whether flash writing
// has been allowed ("$FSO" with the access code). A new connection starts
// closed and without the privilege; flash contents and the address persist.
//
// Everything a correct writer would never do (a malformed frame, a command text
// off its format, a read nobody asked a reply for, a write over flash that was
// not erased, the wrong block protocol for the board code, ...) is answered as
// a board would and recorded in Errors(), so a rig can insist on none.
#pragma once

#include "IqStreamSource.h"
#include "SimLink.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace decsim {

using simlink::Bytes;

constexpr std::uint32_t kBankSize = 0x10000;
constexpr int kBanks = 30;
constexpr std::uint32_t kFlashSize = kBankSize * kBanks;
constexpr std::size_t kBlockSize = 128;

// Reply lengths of the commands, as the writer reads them.
constexpr std::size_t kShortReply = 10;   // "$FES", "$FSO", "$FAS"
constexpr std::size_t kOpenReply = 8;     // "$ZT8800DSOPEN"
constexpr std::size_t kWriteReply = 14;   // "$FWW", "$FWR"
constexpr std::size_t kAddressReply = 16; // "$FAG"
constexpr std::size_t kReadReply = 138;   // "$FRE"

// The occurrence-th command (counted from 1 over the board's whole life) whose
// text begins with `command`, e.g. {"$FRE", 1} is the writer's probe read;
// occurrence kEvery: every such command.
struct CommandTrigger {
  static constexpr int kEvery = 0;
  std::string command;
  int occurrence = 1;
};

struct Faults {
  // The first `eraseFailures` erases of sector `eraseFailSector` fail (of any
  // sector when it is negative): 1 is an erase that works on its retry, 2 one
  // that fails for good.
  int eraseFailures = 0;
  int eraseFailSector = -1;
  // "$FSO" number n (counted from 1) and every later one is refused; 0 never.
  int refusePrivilegeFrom = 0;
  // In each of the first k write attempts (connections in which flash writing
  // was allowed), the first block read back has one byte changed, under a
  // correct block sum, so only the segment sums tell.
  int compareErrorAttempts = 0;
  // The reply to this command never comes (for a command without reply, the
  // answer to its bulk write never comes); the board goes on serving afterwards.
  std::optional<CommandTrigger> silentReply;
  // The board drops the link when this command arrives, without answering.
  std::optional<CommandTrigger> dropLink;
  // The board answers this command with "NG" (its reply's length, data all
  // '0') and does nothing it asks: flash, flash address and the connection's
  // state stay as they were.
  std::optional<CommandTrigger> refuse;
};

struct BoardConfig {
  std::string boardCode = "OK";  // bytes 5 and 6 of the open reply; shorter codes end in zero bytes
  std::string accessCode;        // the ten digits expected after "$FSO"; empty accepts any ten digits
  Faults faults;
  bool recordTranscript = false; // keep every request and answer (for replay)
  StreamConfig stream;           // what plain reads of the I/Q stream deliver
};

// A one-byte control request of the I/Q side as it came.
struct ControlRequest {
  std::uint32_t code = 0;
  std::uint8_t byte = 0;
};

// One request as it came over the link and its answer as it went back
// (nothing when it never went).
struct Exchange {
  int connection = 0;
  Bytes request;
  std::optional<Bytes> answer;
};

// The flash contents a board has before anybody writes it: an old firmware.
std::uint8_t OldFirmwareByte(std::uint32_t address);

// "$ANS " + two echo letters + ":" + data: the reply layout of this board.
Bytes MakeReply(const std::string& echo, const Bytes& data);

class DecoderBoard {
 public:
  enum class Outcome { kAnswer, kNoAnswer, kDropLink };

  explicit DecoderBoard(BoardConfig config);

  void Connected();
  void Disconnected();
  // One request of the current connection. kAnswer: send `answer`.
  Outcome Handle(const simlink::Request& request, simlink::Answer& answer);
  // Keeps a message as it came over the link and its answer, when recording.
  bool Recording() const { return config_.recordTranscript; }
  void Record(const Bytes& request, const std::optional<Bytes>& answer);
  // A fault of the link itself, seen by the server.
  void NoteError(std::string what) { Error(std::move(what)); }

  const Bytes& Flash() const { return flash_; }
  void LoadFlash(const Bytes& contents);
  const std::vector<std::string>& Errors() const { return errors_; }
  // The commands in order, without their line end, the access code and the
  // block data ("$FES1d", "$FAS020000", "$FWW", "$FSO", ...), with "connect"
  // and "disconnect" between connections.
  const std::vector<std::string>& Commands() const { return commands_; }
  const std::vector<Exchange>& Transcript() const { return transcript_; }
  int Connections() const { return connections_; }
  const std::vector<ControlRequest>& ControlRequests() const { return controls_; }
  std::uint64_t StreamBytesServed() const { return stream_.BytesServed(); }
  int PlainReads() const { return plainReads_; }
  // Real milliseconds the server waits before it sends the answer just made.
  int TakeAnswerDelay() {
    int d = answerDelayMs_;
    answerDelayMs_ = 0;
    return d;
  }
  std::uint32_t Address() const { return address_; }

 private:
  struct Pending {
    Bytes reply;
    std::string command;
    bool silent = false;
  };

  Outcome BulkWrite(const simlink::Request& request);
  Outcome BulkRead(const simlink::Request& request, simlink::Answer& answer);
  Outcome PlainRead(const simlink::Request& request, simlink::Answer& answer);
  Outcome Control(const simlink::Request& request, simlink::Answer& answer);
  bool Triggered(const std::optional<CommandTrigger>& trigger, const std::string& payload, int& seen);
  Bytes Command(const std::string& payload);
  Bytes Refused(const std::string& payload);
  Bytes Erase(const std::string& payload);
  Bytes Privilege(const std::string& payload);
  Bytes SetAddress(const std::string& payload);
  Bytes ReadBlock();
  Bytes WriteBlock(const std::string& payload, bool hex);
  bool Opened(const std::string& what);
  bool Privileged(const std::string& what);
  void Error(std::string what);

  BoardConfig config_;
  Bytes flash_;
  std::uint32_t address_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::string> commands_;
  std::vector<Exchange> transcript_;
  std::optional<Pending> pending_;
  IqStreamSource stream_;
  std::vector<ControlRequest> controls_;
  int plainReads_ = 0;
  int answerDelayMs_ = 0;

  int connections_ = 0;
  int openStage_ = 0;  // 1 "$OPENDS", 2 "$UPDATE", 3 opened by "$ZT8800DSOPEN"
  bool privileged_ = false;
  bool corruptNextRead_ = false;
  int privilegeRequests_ = 0;
  int privilegeGrants_ = 0;
  int erasesCounted_ = 0;
  int silentSeen_ = 0;
  int dropSeen_ = 0;
  int refuseSeen_ = 0;
  bool refusing_ = false;  // the command under way is refused: the flash stays as it is
  std::uint32_t blocksWritten_ = 0;
};

}  // namespace decsim
