/*
 * Tests the scrambled image format: a keystream from a 32-bit state that is XORed over the bytes,
 * the readers and writer built on it, and the limits on segment heads. The keystream state is
 * passed by pointer through every read and write call. A file therefore has to be read in the
 * order it was written, starting from kImageSeed. The encoder's output is read back head by head
 * and block by block, and hand-built heads check which limit is tested first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "ImageFormat.h"

namespace {

// The keystream one bit at a time, newest bit last, as the format defines it.
std::vector<int> KeystreamBits(std::uint32_t state, int count) {
  // Each new bit is the parity of the state under the mask. It is shifted in at bit 0, so the
  // state always holds the newest 32 bits.
  std::vector<int> bits;
  for (int i = 0; i < count; ++i) {
    int b = __builtin_popcount(state & 0x82608EDBu) & 1;
    state = (state << 1) | static_cast<std::uint32_t>(b);
    bits.push_back(b);
  }
  return bits;
}

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return v;
}

std::FILE* MemoryFile(const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// The buffer starts at zero, so after the XOR each byte is the keystream itself. The first bit
// made lands in bit 7 and the eighth lands in bit 0.
TEST(Keystream, WholeBytesTakeTheEightNewestBitsLastInBitZero) {
  const std::uint32_t seed = 0x12345678;
  std::vector<std::uint8_t> buf(6, 0);
  ApplyKeystream(seed, buf.data(), static_cast<std::int16_t>(buf.size() * 8));
  std::vector<int> bits = KeystreamBits(seed, 48);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    std::uint8_t expected = 0;
    for (int k = 0; k < 8; ++k) expected = static_cast<std::uint8_t>((expected << 1) | bits[i * 8 + k]);
    EXPECT_EQ(buf[i], expected) << "byte " << i;
  }
}

// Eight plus r bits cover byte 0 whole and only the top r bits of byte 1. For r = 3 the three bits
// sit in bits 7..5, and bits 4..0 of 0x5A stay as they were. The returned state has moved on by
// exactly 8 + r bits.
TEST(Keystream, PartialByteChangesOnlyItsHighestBits) {
  for (int r = 1; r < 8; ++r) {
    std::uint8_t buf[2] = {0x00, 0x5A};
    std::uint32_t state = ApplyKeystream(0xCAFEF00D, buf, static_cast<std::int16_t>(8 + r));
    std::vector<int> bits = KeystreamBits(0xCAFEF00D, 8 + r);
    std::uint8_t high = 0;
    for (int k = 0; k < r; ++k) high = static_cast<std::uint8_t>((high << 1) | bits[8 + k]);
    EXPECT_EQ(buf[1], static_cast<std::uint8_t>(0x5A ^ (high << (8 - r)))) << "r=" << r;
    std::uint32_t stepped = 0xCAFEF00D;
    for (int k = 0; k < 8 + r; ++k) stepped = (stepped << 1) | static_cast<std::uint32_t>(bits[k]);
    EXPECT_EQ(state, stepped);
  }
}

// A zero count returns the seed as it is. A zero state stays zero, because the parity of 0 is 0,
// so its keystream is all zero bits and the buffer is unchanged.
TEST(Keystream, ZeroBitsAndZeroStateChangeNothing) {
  std::uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(ApplyKeystream(0xDEADBEEF, buf, 0), 0xDEADBEEFu);
  EXPECT_EQ(ApplyKeystream(0, buf, 32), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// The bit count is an int16, so one call covers at most 4095 whole bytes; 1000 bytes are 8000
// bits. The pieces add up to 1000, and their chained state must equal one pass over all the bytes.
TEST(Keystream, TwiceFromTheSameStateRestoresAndGroupingDoesNotMatter) {
  std::vector<std::uint8_t> plain = Pattern(1000);
  std::vector<std::uint8_t> once = plain;
  std::uint32_t s1 = kImageSeed;
  std::uint8_t* p = once.data();
  // Uneven pieces, as the reader takes heads and blocks.
  for (std::size_t piece : {1u, 5u, 128u, 3u, 128u, 735u}) {
    s1 = ApplyKeystream(s1, p, static_cast<std::int16_t>(piece * 8));
    p += piece;
  }
  std::vector<std::uint8_t> whole = plain;
  std::uint32_t s2 = ApplyKeystream(kImageSeed, whole.data(), static_cast<std::int16_t>(whole.size() * 8));
  EXPECT_EQ(once, whole);
  EXPECT_EQ(s1, s2);
  ApplyKeystream(kImageSeed, whole.data(), static_cast<std::int16_t>(whole.size() * 8));
  EXPECT_EQ(whole, plain);
}

// 0x82608EDB is the same mask the keystream model uses.
TEST(CountBits32, CountsEverySetBit) {
  EXPECT_EQ(CountBits32(0), 0);
  EXPECT_EQ(CountBits32(0xFFFFFFFF), 32);
  EXPECT_EQ(CountBits32(0x82608EDB), 14);
}

TEST(ReadImageBytes, ShortAndEmptyReadsAdvanceOnlyOverWhatWasRead) {
  std::FILE* f = MemoryFile({9, 8, 7});
  std::uint8_t buf[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  std::uint32_t state = kImageSeed;
  EXPECT_EQ(ReadImageBytes(f, &state, buf, 5), 3u);
  std::uint8_t expect[3] = {9, 8, 7};
  // The file bytes are taken as scrambled. XORing them in place with the same keystream gives the
  // plain bytes the reader must return.
  std::uint32_t expectState = ApplyKeystream(kImageSeed, expect, 24);
  EXPECT_EQ(state, expectState);
  EXPECT_EQ(std::memcmp(buf, expect, 3), 0);
  EXPECT_EQ(buf[3], 0xEE);

  std::uint8_t untouched[2] = {0x11, 0x22};
  // At end of file nothing is read, so neither the state nor the buffer moves.
  EXPECT_EQ(ReadImageBytes(f, &state, untouched, 2), 0u);
  EXPECT_EQ(state, expectState);
  EXPECT_EQ(untouched[0], 0x11);
  EXPECT_EQ(untouched[1], 0x22);
  std::fclose(f);
}

class ImageFile : public ::testing::Test {
 protected:
  // mkstemp makes a unique empty file, and only its name is kept. If it fails, the ASSERT ends the
  // test before the body runs.
  void SetUp() override {
    char name[] = "/tmp/zt-image-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

// The plain file is a version byte (1), then for each segment a head (the bank, then a 4-byte
// big-endian length) and its data. The bank 0 segment of length 0 has a head but no data.
TEST_F(ImageFile, EncoderOutputReadsBackAsItsSegments) {
  std::vector<ImageSegment> segments;
  for (auto [bank, length] : {std::pair{2u, 1300u}, {0u, 0u}, {15u, 200u}}) {
    ImageSegment s;
    s.bank = static_cast<std::uint8_t>(bank);
    s.length = length;
    s.data = Pattern(length);
    segments.push_back(s);
  }
  std::string error;
  ASSERT_TRUE(WriteImageFile(path_, segments, &error)) << error;

  std::FILE* f = std::fopen(path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::uint32_t seed = kImageSeed;
  std::uint8_t version = 0;
  ASSERT_EQ(ReadImageBytes(f, &seed, &version, 1), 1u);
  EXPECT_EQ(version, 1);
  for (const ImageSegment& want : segments) {
    SegmentHead head;
    ASSERT_EQ(ReadSegmentHead(f, &seed, &head), HeadResult::kSegment);
    EXPECT_EQ(head.bank, want.bank);
    EXPECT_EQ(head.start, want.bank * 0x10000u);
    ASSERT_EQ(head.length, want.length);
    std::vector<std::uint8_t> data(head.length);
    // 1300 bytes are read as ten pieces of 128 and a last piece of 20.
    for (std::size_t done = 0; done < data.size(); done += 128) {
      std::size_t piece = std::min<std::size_t>(128, data.size() - done);
      ASSERT_EQ(ReadImageBytes(f, &seed, data.data() + done, piece), piece);
    }
    EXPECT_EQ(data, want.data);
  }
  SegmentHead end;
  EXPECT_EQ(ReadSegmentHead(f, &seed, &end), HeadResult::kEnd);
  std::fclose(f);

  // The file is scrambled: its plain bytes do not show through.
  std::FILE* raw = std::fopen(path_.c_str(), "rb");
  std::vector<std::uint8_t> bytes(64);
  ASSERT_EQ(std::fread(bytes.data(), 1, 6, raw), 6u);
  std::fclose(raw);
  // Unscrambled, the file would start 01 02 (the version, then the first segment's bank 2).
  EXPECT_FALSE(bytes[0] == 1 && bytes[1] == 2);
}

// Bank 16 and a length of 0xF0001 are each one past the largest value the head reader accepts.
TEST_F(ImageFile, EncoderRefusesWhatTheWriterWouldRefuse) {
  ImageSegment bank16;
  bank16.bank = 16;
  ImageSegment tooLong;
  tooLong.bank = 0;
  tooLong.data.assign(0xF0001, 0);
  tooLong.length = 0xF0001;
  for (const ImageSegment& s : {bank16, tooLong}) {
    std::string error;
    EXPECT_FALSE(WriteImageFile(path_, {s}, &error));
    EXPECT_FALSE(error.empty());
  }
}

struct HeadCase {
  std::uint8_t bank;
  std::uint32_t length;
  HeadResult result;
};

// The bank is checked before the length, so bank 16 with length 0xF0001 reports kBankTooHigh. Bank
// 15 with 0xF0000 is the largest head that passes.
TEST_F(ImageFile, HeadLimitsAreTestedSeparately) {
  const HeadCase cases[] = {
      {15, 0xF0000, HeadResult::kSegment},
      {16, 0, HeadResult::kBankTooHigh},
      {16, 0xF0001, HeadResult::kBankTooHigh},
      {0, 0xF0001, HeadResult::kTooLong},
      {0, 0xFFFFFFFF, HeadResult::kTooLong},
  };
  for (const HeadCase& c : cases) {
    // Length 0xF0000 is written as 00 0F 00 00 after the bank byte. No version byte comes first,
    // so the reader starts directly at the head.
    std::uint8_t head[5] = {c.bank, static_cast<std::uint8_t>(c.length >> 24),
                            static_cast<std::uint8_t>(c.length >> 16), static_cast<std::uint8_t>(c.length >> 8),
                            static_cast<std::uint8_t>(c.length)};
    std::uint32_t seed = kImageSeed;
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    WriteImageBytes(f, &seed, head, 5);
    std::fclose(f);
    f = std::fopen(path_.c_str(), "rb");
    // Writing moved the seed on, so it is reset to read from the file's first byte.
    seed = kImageSeed;
    SegmentHead got;
    EXPECT_EQ(ReadSegmentHead(f, &seed, &got), c.result) << int(c.bank) << " " << c.length;
    std::fclose(f);
  }
}

}  // namespace
