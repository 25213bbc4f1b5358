// Reading the board's fixed-length replies: the two echo letters at bytes 5
// and 6, the data from byte 8 on. Kept apart from the transport so that the
// reply handling can be tested and fuzzed on bytes alone.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kReplyEchoOffset = 5;
inline constexpr int kReplyDataOffset = 8;
inline constexpr int kReadFlashReplyLength = 138;

// Sum of the 128 block bytes, modulo 65536.
std::uint16_t BlockSum(const std::uint8_t* block);

// Bytes 5 and 6 of the reply equal the two letters.
bool EchoIs(const std::uint8_t* reply, const char* letters);

// The hexadecimal number at the start of a zero-terminated reply text, read
// the way the C library's strtoul reads base 16 (blanks, sign, 0x prefix).
std::uint32_t ReplyHexNumber(const std::uint8_t* text);

enum class ReadFlashCheck { kOk, kBadEcho, kBadSum };

// Tests a 138-byte "$FRE" reply; after a correct echo the 128 block bytes are
// copied into block whatever the sum says.
ReadFlashCheck CheckReadFlashReply(const std::uint8_t* reply, std::uint8_t* block);

// Tests a 14-byte (plus terminator) reply of a block write against the sum of
// the block sent.
bool CheckWriteReply(const std::uint8_t* reply, std::uint16_t sum);

// The board code of the 8-byte "$ZT8800DSOPEN" reply: bytes 5 and 6, up to
// the first zero byte.
std::string BoardCode(const std::uint8_t* reply);

// Printable characters as they are, every other byte as "[%02x]".
std::string RenderReplyBytes(const std::uint8_t* bytes, std::int32_t count);
