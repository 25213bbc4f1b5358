// ZT9300KImagePack: packs plain segment files into a decoder image (.Z93)
// scrambled with this build's image seed.
//   ZT9300KImagePack OUTPUT.Z93 BANK:FILE [BANK:FILE ...]
// BANK is the 64 KB flash bank (0 to 15, decimal or 0x hexadecimal) where the
// segment starts; FILE holds its bytes (at most 0xF0000). Segments are
// written in the order given.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ImageFormat.h"

namespace {

int Usage() {
  std::fputs("usage: ZT9300KImagePack OUTPUT.Z93 BANK:FILE [BANK:FILE ...]\n", stderr);
  return 2;
}

bool ParseSegment(const std::string& arg, ImageSegment* segment, std::string* error) {
  std::size_t colon = arg.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size()) {
    *error = "not BANK:FILE: " + arg;
    return false;
  }
  std::string bankText = arg.substr(0, colon);
  char* end = nullptr;
  errno = 0;
  unsigned long bank = std::strtoul(bankText.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || bank > kLargestBank) {
    *error = "bank must be 0 to 15: " + bankText;
    return false;
  }
  std::string path = arg.substr(colon + 1);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "can not read " + path;
    return false;
  }
  segment->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "can not read " + path;
    return false;
  }
  segment->bank = static_cast<std::uint8_t>(bank);
  segment->length = static_cast<std::uint32_t>(segment->data.size());
  if (segment->data.size() > kLargestSegmentLength) {
    *error = path + " is longer than 0xF0000 bytes";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::vector<ImageSegment> segments;
  for (int i = 2; i < argc; ++i) {
    ImageSegment segment;
    std::string error;
    if (!ParseSegment(argv[i], &segment, &error)) {
      std::fprintf(stderr, "ZT9300KImagePack: %s\n", error.c_str());
      return 1;
    }
    segments.push_back(std::move(segment));
  }
  std::string error;
  if (!WriteImageFile(argv[1], segments, &error)) {
    std::fprintf(stderr, "ZT9300KImagePack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
