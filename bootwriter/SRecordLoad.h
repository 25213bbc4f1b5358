// Motorola S-record text into the boot writer's images: the boot program (S3
// records inside the chip's boot RAM window), its length-prefixed form with the
// echo copy, and the 256 KiB flash image (S1, S2, S3 records below 0x40000).
// No Qt here: the window shows the messages these functions return.
#pragma once

#include "MemoryStream.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace srec {

constexpr std::uint32_t kBootRamBase = 0xFFFFE800u;  // first byte of the boot RAM window
constexpr std::int64_t kFirmLimit = 0x40000;         // flash addresses 0 .. 0x3FFFF
constexpr std::size_t kResourceLineChunk = 500;

// How a load ended. A stopped load keeps the bytes written before the bad line.
struct LoadResult {
  bool stopped = false;
  int messageId = 0;    // string table id of the message, when stopped or not found
  std::string message;  // the formatted message text (one character per byte)
  bool loadedData = false;  // at least one data record was written
  // Resource loaders, when stopped: where in the text the line that stopped the
  // load begins (the build's resource check names that line).
  std::size_t stopOffset = 0;
};

// Lines of resource text: the next 500 characters, cut at the first CR LF among
// them; without one, all of them form the line. A lone LF does not end a line.
class ResourceLineReader {
 public:
  explicit ResourceLineReader(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line);
  // Where in the text the line that Next gave last begins.
  std::size_t LineStart() const { return start_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
};

// Lines of an S-record file: up to each LF (not part of the line) or the end of
// the file; every CR is dropped wherever it stands.
class MotFileReader {
 public:
  explicit MotFileReader(std::FILE* file) : file_(file) {}
  bool ReadMotLine(std::string& line);

 private:
  std::FILE* file_;
};

// The raw boot program from the S3 records of `text` (no length bytes): each byte
// at address A goes to offset A - 0xFFFFE800; records below the window are skipped.
LoadResult LoadBootProgram(std::string_view text, TMemoryStream& program);

// Rebuilds `boot` and `echo` as the length (two bytes, high first) and the bytes
// of `program`; an empty program leaves both as they were. `program` may be
// `boot` itself.
void PackBootStream(TMemoryStream& program, TMemoryStream& boot, TMemoryStream& echo);

// One S-record line into the flash image (the rules shared by both firmware
// loaders). Returns false when the line stops the load (`result` says why).
bool LoadFirmwareLine(std::string_view line, TMemoryStream& image, LoadResult& result);

// The flash image from resource text: `romSize` bytes of 0xFF, then the records.
LoadResult LoadFirmwareText(std::string_view text, TMemoryStream& image, std::size_t romSize);

// The flash image from a file. Missing file: the not-found message, `image`
// left empty. Otherwise like the resource loader, lines read by MotFileReader.
LoadResult LoadFirmwareFile(const std::string& fileName, TMemoryStream& image, std::size_t romSize);

}  // namespace srec
