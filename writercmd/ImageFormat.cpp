/*
 * Reads and writes the scrambled decoder image through one 32-bit keystream state that the caller
 * passes by pointer to every call, in file order. Writing checks every segment's limits before
 * creating the file, then scrambles the version byte, each 5-byte head and each segment's data in
 * turn. Reading starts with ReadImageVersion, which rewinds and resets the state, then alternates
 * ReadSegmentHead and that segment's data. Skipping or reordering any byte leaves the state out of
 * step and garbles everything after it.
 */
#include "ImageFormat.h"

#include <bit>

std::uint16_t CountBits32(std::uint32_t word) { return static_cast<std::uint16_t>(std::popcount(word)); }

namespace {

inline std::uint32_t Step(std::uint32_t state) {
  // Shifts left and feeds in the parity of the masked bits; for example, Step(1) gives 3, since
  // mask bit 0 is set.
  return (state << 1) | (CountBits32(state & kKeystreamMask) & 1u);
}

}  // namespace

std::uint32_t ApplyKeystream(std::uint32_t state, std::uint8_t* buffer, std::int16_t bits) {
  if (bits <= 0) return state;
  int whole = bits / 8;
  for (int i = 0; i < whole; ++i) {
    for (int k = 0; k < 8; ++k) state = Step(state);
    // A whole byte takes eight steps and is XORed with the low 8 bits of the state.
    buffer[i] ^= static_cast<std::uint8_t>(state & 0xFF);
  }
  int rest = bits % 8;
  if (rest > 0) {
    for (int k = 0; k < rest; ++k) state = Step(state);
    // For a partial byte, the low `rest` bits move to the top. With rest 3, only bits 7 to 5 of
    // the last byte change.
    buffer[whole] ^= static_cast<std::uint8_t>((state << (8 - rest)) & 0xFF);
  }
  return state;
}

namespace {

// ApplyKeystream takes at most 32767 bits at a time; longer runs go in pieces
// of whole bytes, which leaves the keystream continuous.
void ApplyBytes(std::uint32_t* state, std::uint8_t* buffer, std::size_t n) {
  // 4095 bytes make 32760 bits, which fits the int16_t bit count.
  constexpr std::size_t kPiece = 4095;
  for (std::size_t done = 0; done < n;) {
    std::size_t piece = n - done < kPiece ? n - done : kPiece;
    *state = ApplyKeystream(*state, buffer + done, static_cast<std::int16_t>(piece * 8));
    done += piece;
  }
}

}  // namespace

std::size_t ReadImageBytes(std::FILE* file, std::uint32_t* state, std::uint8_t* buffer, std::size_t n) {
  if (n == 0) return 0;
  std::size_t k = std::fread(buffer, 1, n, file);
  // Only the k bytes actually read are descrambled, so a short read advances the state by exactly
  // those bytes.
  ApplyBytes(state, buffer, k);
  return k;
}

void WriteImageBytes(std::FILE* file, std::uint32_t* state, std::uint8_t* buffer, std::size_t n) {
  if (n == 0) return;
  ApplyBytes(state, buffer, n);
  std::fwrite(buffer, 1, n, file);
}

bool WriteImageFile(const std::string& path, const std::vector<ImageSegment>& segments,
                    std::string* error) {
  for (const ImageSegment& s : segments) {
    if (s.bank > kLargestBank) {
      *error = "bank " + std::to_string(s.bank) + " is above " + std::to_string(kLargestBank);
      return false;
    }
    // The stored length must also equal the data size, because the head announces that many bytes.
    if (s.length > kLargestSegmentLength || s.length != s.data.size()) {
      *error = "segment of bank " + std::to_string(s.bank) + " has an unusable length " +
               std::to_string(s.data.size());
      return false;
    }
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "can not create " + path;
    return false;
  }
  std::uint32_t seed = kImageSeed;
  std::uint8_t version = kImageVersion;
  WriteImageBytes(file, &seed, &version, 1);
  std::vector<std::uint8_t> scratch;
  for (const ImageSegment& s : segments) {
    // The bank comes first, then the length big-endian; for example, 0x12345 is written as 00 01
    // 23 45.
    std::uint8_t head[5] = {s.bank, static_cast<std::uint8_t>(s.length >> 24),
                            static_cast<std::uint8_t>(s.length >> 16),
                            static_cast<std::uint8_t>(s.length >> 8), static_cast<std::uint8_t>(s.length)};
    WriteImageBytes(file, &seed, head, sizeof head);
    // A copy is needed because scrambling works in place and the segments are const.
    scratch = s.data;
    WriteImageBytes(file, &seed, scratch.data(), scratch.size());
  }
  // Write errors are collected once at the end, and a failing fclose also fails the write.
  bool ok = std::ferror(file) == 0;
  if (std::fclose(file) != 0) ok = false;
  if (!ok) *error = "can not write " + path;
  return ok;
}

bool ReadImageVersion(std::FILE* file, std::uint32_t* state) {
  std::rewind(file);
  *state = kImageSeed;
  std::uint8_t version = 0;
  return ReadImageBytes(file, state, &version, 1) == 1 && version == kImageVersion;
}

HeadResult ReadSegmentHead(std::FILE* file, std::uint32_t* state, SegmentHead* head) {
  std::uint8_t bytes[5];
  // A partial head at the file's end is also read as the end.
  if (ReadImageBytes(file, state, bytes, sizeof bytes) < sizeof bytes) return HeadResult::kEnd;
  head->bank = bytes[0];
  head->start = head->bank * kBankSize;
  head->length = (static_cast<std::uint32_t>(bytes[1]) << 24) | (bytes[2] << 16) | (bytes[3] << 8) | bytes[4];
  // Bank 15 gives start 0xF0000 and passes; bank 16 gives 0x100000 and is refused.
  if (head->start > kLargestSegmentLength) return HeadResult::kBankTooHigh;
  if (head->length > kLargestSegmentLength) return HeadResult::kTooLong;
  return HeadResult::kSegment;
}

ImageFault HeadFault(HeadResult result) {
  switch (result) {
    case HeadResult::kBankTooHigh:
      return ImageFault::kBankTooHigh;
    case HeadResult::kTooLong:
      return ImageFault::kTooLong;
    case HeadResult::kSegment:
    case HeadResult::kEnd:
      break;
  }
  return ImageFault::kNone;
}

ImageFault CheckImage(std::FILE* file) {
  std::uint32_t seed = 0;
  if (!ReadImageVersion(file, &seed)) return ImageFault::kVersion;
  std::uint8_t buffer[4096];
  for (;;) {
    SegmentHead head;
    const HeadResult got = ReadSegmentHead(file, &seed, &head);
    if (got != HeadResult::kSegment) return HeadFault(got);
    // The data must be read through, not skipped: the keystream runs on over
    // it to the next head.
    for (std::uint32_t left = head.length; left > 0;) {
      std::size_t n = left < sizeof buffer ? left : sizeof buffer;
      // A short read inside the data means the file ends within a segment.
      if (ReadImageBytes(file, &seed, buffer, n) != n) return ImageFault::kCutShort;
      left -= static_cast<std::uint32_t>(n);
    }
  }
}
