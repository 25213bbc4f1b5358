/*
 * Tests the helpers that frame commands and read replies. As these cases lay a reply out, the
 * two-byte echo sits at bytes 5 and 6 and data starts at byte 8. A block reply holds 128 bytes at
 * 8..135 and a big-endian 16-bit sum at 136 and 137.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DspLink.h"
#include "DspReply.h"

namespace {

// Only 0x21..0x7E are kept as they are. A space (0x20) is also bracketed, and the hex digits are
// lowercase.
TEST(RenderReply, PrintablesStayAndEverythingElseIsBracketedHex) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0x46, 0x20, 0x0D, 0xC3}, "F[20][0d][c3]"},
      {{0x21, 0x7E, 0x7F, 0x80, 0x00}, "!~[7f][80][00]"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DspLink::RenderReply(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())), c.text);
  }
}

TEST(ReplyHexNumber, ReadsLikeStrtoulBase16) {
  struct Case {
    const char* text;
    std::uint32_t low16;
  };
  // "01FF0A" is 0x1FF0A, of which the low 16 bits give 0xFF0A. "-1" negates to all ones. "12 34"
  // stops at the space, and "0X" has no digits after its prefix.
  const Case cases[] = {
      {"01FF0A", 0xFF0A}, {"  0x1f", 0x1F}, {"00abCD", 0xABCD}, {"zz", 0}, {"", 0},
      {"-1", 0xFFFF},     {"12 34", 0x12},  {"0X", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplyHexNumber(reinterpret_cast<const std::uint8_t*>(c.text)) & 0xFFFF, c.low16) << c.text;
  }
}

std::vector<std::uint8_t> ReadReply(const char* echo, std::uint8_t fill, int sumAdjust) {
  std::vector<std::uint8_t> r(139, 0);
  r[5] = static_cast<std::uint8_t>(echo[0]);
  r[6] = static_cast<std::uint8_t>(echo[1]);
  // fill + i wraps past 0xFF. A sumAdjust of 1 makes the stored sum one higher than the block's
  // real sum.
  for (int i = 0; i < 128; ++i) r[8 + i] = static_cast<std::uint8_t>(fill + i);
  std::uint16_t sum = static_cast<std::uint16_t>(BlockSum(&r[8]) + sumAdjust);
  r[136] = static_cast<std::uint8_t>(sum >> 8);
  r[137] = static_cast<std::uint8_t>(sum);
  return r;
}

TEST(CheckReadFlashReply, SumMismatchStillHandsOverTheBlockAndWrongEchoDoesNot) {
  std::uint8_t block[128];
  std::memset(block, 0x55, sizeof block);
  auto good = ReadReply("FR", 0x10, 0);
  EXPECT_EQ(CheckReadFlashReply(good.data(), block), ReadFlashCheck::kOk);
  EXPECT_EQ(block[0], 0x10);

  auto badSum = ReadReply("FR", 0x30, 1);
  EXPECT_EQ(CheckReadFlashReply(badSum.data(), block), ReadFlashCheck::kBadSum);
  // A mismatched sum still copies the block in: the last byte is 0x30 + 127 = 0xAF.
  EXPECT_EQ(block[127], static_cast<std::uint8_t>(0x30 + 127));

  auto badEcho = ReadReply("FX", 0x70, 0);
  EXPECT_EQ(CheckReadFlashReply(badEcho.data(), block), ReadFlashCheck::kBadEcho);
  // A wrong echo copies nothing, so the block still holds the bad-sum reply's first byte.
  EXPECT_EQ(block[0], 0x30);
}

TEST(CheckWriteReply, ComparesTheLow16BitsOfTheReplyNumberWithTheBlockSum) {
  auto reply = [](const char* echo, const char* text) {
    std::vector<std::uint8_t> r(15, 0);
    r[5] = static_cast<std::uint8_t>(echo[0]);
    r[6] = static_cast<std::uint8_t>(echo[1]);
    std::memcpy(&r[8], text, std::strlen(text));
    return r;
  };
  EXPECT_TRUE(CheckWriteReply(reply("FW", "01FF0A").data(), 0xFF0A));
  EXPECT_FALSE(CheckWriteReply(reply("FW", "01FF0A").data(), 0x1FF0));
  EXPECT_FALSE(CheckWriteReply(reply("FR", "01FF0A").data(), 0xFF0A));
  // Empty text reads as 0, which matches a block sum of 0.
  EXPECT_TRUE(CheckWriteReply(reply("FW", "").data(), 0));
}

// The code is read from bytes 5 and 6 and ends at the first zero, so a zero at byte 5 gives an
// empty code whatever byte 6 is.
TEST(BoardCode, EndsAtTheFirstZeroByte) {
  auto reply = [](std::uint8_t a, std::uint8_t b) {
    std::vector<std::uint8_t> r(9, 0);
    r[5] = a;
    r[6] = b;
    return r;
  };
  EXPECT_EQ(BoardCode(reply('0', '2').data()), "02");
  EXPECT_EQ(BoardCode(reply('O', 'K').data()), "OK");
  EXPECT_EQ(BoardCode(reply(0, 0).data()), "");
  EXPECT_EQ(BoardCode(reply('0', 0).data()), "0");
  EXPECT_EQ(BoardCode(reply(0, '1').data()), "");
}

// The field at bytes 2..3 counts every byte after the first four, and bytes 6..7 carry the payload
// length. An odd payload gets one zero byte, so a 5-byte payload makes 14 bytes with a field of
// 10. A 132-byte payload makes 140 bytes with a field of 0x88 (136).
TEST(DspFrame, FramesAsTheBoardExpects) {
  std::uint8_t buf[kFrameBufferSize];
  std::memset(buf, 0xCC, sizeof buf);
  int n = DspFrame::Build(buf, reinterpret_cast<const std::uint8_t*>("$FRE\n"), 5);
  std::vector<std::uint8_t> want = {0x5A, 0xA5, 0x00, 0x0A, 0xAA, 0xBB, 0x00, 0x05, '$', 'F', 'R', 'E', '\n', 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), want);

  struct Case {
    int len, total;
    std::uint8_t frameLen[2], payloadLen[2];
  };
  for (Case c : {Case{132, 140, {0x00, 0x88}, {0x00, 0x84}}, Case{260, 268, {0x01, 0x08}, {0x01, 0x04}}}) {
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(c.len), 'x');
    EXPECT_EQ(DspFrame::Build(buf, payload.data(), c.len), c.total);
    EXPECT_EQ(buf[2], c.frameLen[0]);
    EXPECT_EQ(buf[3], c.frameLen[1]);
    EXPECT_EQ(buf[6], c.payloadLen[0]);
    EXPECT_EQ(buf[7], c.payloadLen[1]);
  }
}

}  // namespace
