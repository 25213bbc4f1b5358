// The decoder board's dollar commands: each is one framed bulk write and one
// bulk read of a fixed-length reply, judged by its echo letters and sums.
// Send's and Rcv's results are not examined: a failed transfer leaves the
// cleared reply buffer, which fails the echo test.
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "DspLink.h"
#include "DspReply.h"

namespace {

// A reply buffer cleared to zero, one byte longer than the reply so that a
// reply text always ends.
template <int N>
struct Reply {
  // The extra byte stays zero, so ReplyHexNumber's scan of the reply text always stops inside the
  // buffer.
  std::uint8_t bytes[N + 1] = {};
  static constexpr int kLength = N;
};

}  // namespace

std::string DspLink::RenderReply(const std::uint8_t* bytes, std::int32_t count) {
  return RenderReplyBytes(bytes, count);
}

bool DspLink::EraseSector(std::int32_t sector) {
  char command[32];
  // %02x gives at least two lowercase hex digits: sector 26 sends "$FES1a\n", and len is seven,
  // the count that snprintf returns without the terminator.
  int len = std::snprintf(command, sizeof command, "$FES%02x\n", static_cast<unsigned>(sector));
  Send(command, len);
  Reply<10> reply;
  Rcv(reply.bytes, reply.kLength);
  if (EchoIs(reply.bytes, "FE")) return true;
  Log("Erase error:");
  Log(RenderReply(reply.bytes, reply.kLength));
  return false;
}

bool DspLink::GetAdr(std::int32_t* address) {
  Send("$FAG\n", 5);
  Reply<16> reply;
  Rcv(reply.bytes, reply.kLength);
  if (!EchoIs(reply.bytes, "FA")) {
    Log("GetAdr error");
    return false;
  }
  *address = static_cast<std::int32_t>(ReplyHexNumber(reply.bytes + kReplyDataOffset));
  return true;
}

std::string DspLink::OpenDsp() {
  // No reply is read between these commands. The open command is sent one second after the update
  // command, and only its 8-byte reply is read.
  Send("$OPENDS\n", 8);
  Log("Open");
  Send("$UPDATE\n", 8);
  platform::Sleep(1000);
  Send("$ZT8800DSOPEN\n", 14);
  Reply<8> reply;
  Rcv(reply.bytes, reply.kLength);
  Log(RenderReply(reply.bytes, reply.kLength));
  Log("Open:end");
  // The board code is the reply's two echo letters, or fewer when a zero byte comes first, so a
  // failed read gives an empty string.
  return BoardCode(reply.bytes);
}

bool DspLink::EnableFlashWrite() {
  char command[16];
  std::memcpy(command, "$FSO", 4);
  std::memcpy(command + 4, m_cAccessCode, 10);
  command[14] = '\n';
  Send(command, 15);
  // The buffer held the access code; it is cleared straight after the send so the code does not
  // stay in it.
  std::memset(command, 0, sizeof command);
  Reply<10> reply;
  Rcv(reply.bytes, reply.kLength);
  if (EchoIs(reply.bytes, "FS")) return true;
  Log("Prive error:");
  return false;
}

bool DspLink::ReadFlash(std::uint8_t* block) {
  Send("$FRE\n", 5);
  Reply<kReadFlashReplyLength> reply;
  Rcv(reply.bytes, reply.kLength);
  switch (CheckReadFlashReply(reply.bytes, block)) {
    case ReadFlashCheck::kOk:
      return true;
    case ReadFlashCheck::kBadEcho:
      Log("ReadFlash error");
      break;
    case ReadFlashCheck::kBadSum:
      Log("ReadFlash parity error");
      break;
  }
  // On either failure the whole reply is logged. On a bad sum, block already holds the copied data
  // bytes.
  Log(RenderReply(reply.bytes, reply.kLength));
  return false;
}

bool DspLink::SetAdr(std::int32_t address) {
  char command[32];
  // The address is sent as six hex digits: 0x1000 sends "$FAS001000\n", eleven bytes.
  int len = std::snprintf(command, sizeof command, "$FAS%06x\n", static_cast<unsigned>(address));
  Send(command, len);
  Reply<10> reply;
  Rcv(reply.bytes, reply.kLength);
  if (EchoIs(reply.bytes, "FA")) return true;
  Log("SetAdr error");
  Log(command);
  Log(RenderReply(reply.bytes, reply.kLength));
  return false;
}

bool DspLink::WriteFlashBin(const std::uint8_t* block) {
  // The raw 128 bytes follow "$FWW" with no newline, 132 bytes in all before framing.
  std::uint8_t command[4 + kBlockSize];
  std::memcpy(command, "$FWW", 4);
  std::memcpy(command + 4, block, kBlockSize);
  std::uint16_t sum = BlockSum(block);
  Send(command, sizeof command);
  Reply<14> reply;
  Rcv(reply.bytes, reply.kLength);
  return CheckWriteReply(reply.bytes, sum);
}

bool DspLink::WriteFlashHex(const std::uint8_t* block) {
  static const char kDigits[] = "0123456789ABCDEF";
  char command[4 + 2 * kBlockSize];
  std::memcpy(command, "$FWR", 4);
  // Each byte becomes two uppercase digits, high nibble first: 0x3C gives "3C". The command is 260
  // bytes with no newline.
  for (int i = 0; i < kBlockSize; ++i) {
    command[4 + 2 * i] = kDigits[block[i] >> 4];
    command[5 + 2 * i] = kDigits[block[i] & 0x0F];
  }
  std::uint16_t sum = BlockSum(block);
  Send(command, sizeof command);
  Reply<14> reply;
  Rcv(reply.bytes, reply.kLength);
  return CheckWriteReply(reply.bytes, sum);
}
