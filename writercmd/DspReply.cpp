/*
 * Pure checks on the board's fixed-length replies, used by the dollar commands: the echo letters,
 * a hex number in the reply text, 16-bit block sums, and a printable rendering for the log.
 */
#include "DspReply.h"

#include <cstdio>
#include <cstdlib>

std::uint16_t BlockSum(const std::uint8_t* block) {
  std::uint16_t sum = 0;
  // The sum is at most 128 × 255 = 32640, so the 16-bit value never wraps.
  for (int i = 0; i < 128; ++i) sum = static_cast<std::uint16_t>(sum + block[i]);
  return sum;
}

bool EchoIs(const std::uint8_t* reply, const char* letters) {
  return reply[kReplyEchoOffset] == static_cast<std::uint8_t>(letters[0]) &&
         reply[kReplyEchoOffset + 1] == static_cast<std::uint8_t>(letters[1]);
}

std::uint32_t ReplyHexNumber(const std::uint8_t* text) {
  // strtoul in base 16 skips leading white space and stops at the first non-hex byte, so "1F4A\r"
  // gives 0x1F4A; with no digits the result is 0.
  return static_cast<std::uint32_t>(std::strtoul(reinterpret_cast<const char*>(text), nullptr, 16));
}

ReadFlashCheck CheckReadFlashReply(const std::uint8_t* reply, std::uint8_t* block) {
  if (!EchoIs(reply, "FR")) return ReadFlashCheck::kBadEcho;
  const std::uint8_t* data = reply + kReplyDataOffset;
  for (int i = 0; i < 128; ++i) block[i] = data[i];
  // The sum is stored big-endian after the data, so bytes 0x12 0x34 give 0x1234. The block has
  // already been filled at this point, even when the sum then fails.
  std::uint16_t expected = static_cast<std::uint16_t>((reply[136] << 8) | reply[137]);
  return BlockSum(data) == expected ? ReadFlashCheck::kOk : ReadFlashCheck::kBadSum;
}

bool CheckWriteReply(const std::uint8_t* reply, std::uint16_t sum) {
  if (!EchoIs(reply, "FW")) return false;
  // Only the low 16 bits are compared: reply text "12F80" gives 0x12F80, which is tested as
  // 0x2F80.
  return (ReplyHexNumber(reply + kReplyDataOffset) & 0xFFFF) == sum;
}

std::string BoardCode(const std::uint8_t* reply) {
  std::string code;
  for (int i = kReplyEchoOffset; i < kReplyEchoOffset + 2 && reply[i] != 0; ++i) {
    code += static_cast<char>(reply[i]);
  }
  return code;
}

std::string RenderReplyBytes(const std::uint8_t* bytes, std::int32_t count) {
  std::string text;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t b = bytes[i];
    // Space and control bytes are shown as hex, so "FE\r" renders as "FE[0d]".
    if (b >= 0x21 && b <= 0x7E) {
      text += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "[%02x]", b);
      text += hex;
    }
  }
  return text;
}
