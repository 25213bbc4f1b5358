// Fuzzes the image reader: the input is a plain image (version byte and
// records, or anything else), scrambled with the image seed as the encoder
// does, then walked the way an attempt walks it: version, rewind, record
// heads and data in pieces of at most 128 bytes. The descrambled bytes must
// be the plain ones, and nothing may read or write out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "ImageFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> scrambled(data, data + size);
  std::uint32_t seed = kImageSeed;
  // Scramble in uneven pieces: grouping must not matter.
  for (std::size_t done = 0, piece = 1; done < size; done += piece, piece = piece % 131 + 7) {
    std::size_t n = size - done < piece ? size - done : piece;
    seed = ApplyKeystream(seed, scrambled.data() + done, static_cast<std::int16_t>(n * 8));
  }
  if (size == 0) return 0;
  std::FILE* file = ::fmemopen(scrambled.data(), size, "rb");
  if (!file) return 0;

  std::uint8_t buffer[1024];
  std::memset(buffer, 0xA5, sizeof buffer);
  seed = kImageSeed;
  if (ReadImageBytes(file, &seed, buffer, 1) == 1 && buffer[0] == data[0]) {
    std::rewind(file);
    seed = kImageSeed;
    ReadImageBytes(file, &seed, buffer, 1);
    std::size_t offset = 1;
    for (;;) {
      SegmentHead head;
      HeadResult got = ReadSegmentHead(file, &seed, &head);
      if (got == HeadResult::kEnd) break;
      offset += 5;
      FuzzCheck(head.bank == data[offset - 5], "a segment head with another bank than the image's");
      if (got != HeadResult::kSegment) break;
      FuzzCheck(head.start + head.length <= 0x1E0000, "a segment past the end of bank 29");
      for (std::uint32_t left = head.length; left > 0;) {
        std::uint32_t piece = left < 128 ? left : 128;
        std::size_t k = ReadImageBytes(file, &seed, buffer, piece);
        FuzzCheck(k <= piece, "more bytes read than asked for");
        FuzzCheck(std::memcmp(buffer, data + offset, k) == 0, "descrambled bytes that are not the image's");
        offset += k;
        if (k < piece) break;  // the file ends inside the segment
        left -= piece;
      }
      FuzzCheck(offset <= size, "more bytes read than the image has");
      if (offset == size) break;
    }
  }
  std::fclose(file);
  return 0;
}
