// Build-time step of the S-record resource check (SRecordResource.cmake):
//   zt_srecord_text <resource file> <file to write> boot|firmware
// Writes the resource with every line end (CR LF, LF or a lone CR) made CR LF,
// byte for byte otherwise; a last line without a line end stays without one.
// It works on the file's bytes, so nothing after a NUL is lost.
//
// It refuses, naming the line, what srec_cat's reading would not check:
//   - a byte that is not printable ASCII (a NUL, a control character, a
//     byte above 0x7E): no S-record line holds one;
//   - a line that does not begin with "S" (a leading blank, a lower-case
//     "s", a NUL line): srec_cat skips such lines as garbage with no more
//     than a warning, and so do the loaders, so that record's bytes would
//     stay 0xFF.
// Empty lines are kept: srec_cat and the loaders both pass over them, and no
// record is lost.
//
// Then it loads the CR LF text exactly as the updater will, with the updater's
// own loader for the resource's kind (the boot program's or the flash image's),
// and refuses a resource on which that load stops, naming the line and the
// loader's message: a stopped load leaves the rest of the image unloaded (an
// empty data record, a record too long for the loader's line reading).
// Exit code 0 when written; 1 with the reason on stderr otherwise (nothing
// written then).
#include "SRecordLoad.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

bool ReadFile(const char* path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A line as it stands in the message: printable, and cut when long.
std::string Shown(std::string_view line) {
  constexpr std::size_t kShown = 48;
  std::string s(line.substr(0, kShown));
  if (line.size() > kShown) s += "...";
  return s;
}

// Why `line` (number `number`) cannot stand in the resource; empty when it can.
std::string Fault(std::string_view line, std::size_t number) {
  char at[64];
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b > 0x7E) {
      std::snprintf(at, sizeof at, "line %zu, column %zu: byte 0x%02X", number, i + 1, b);
      return std::string(at) + " cannot stand in an S-record line";
    }
  }
  if (!line.empty() && line[0] != 'S') {
    std::snprintf(at, sizeof at, "line %zu", number);
    return std::string(at) + " is not an S-record (srec_cat would skip it, its bytes would not be loaded): \"" +
           Shown(line) + "\"";
  }
  return {};
}

// Why the updater's load of `text` (CR LF lines) for `kind` would stop; empty
// when it takes the whole text.
std::string LoadFault(const std::string& text, std::string_view kind) {
  TMemoryStream image;
  const srec::LoadResult r = kind == "boot"
                                 ? srec::LoadBootProgram(text, image)
                                 : srec::LoadFirmwareText(text, image, static_cast<std::size_t>(srec::kFirmLimit));
  if (!r.stopped) return {};
  std::size_t number = 1, lineStart = 0;
  for (std::size_t end = text.find("\r\n"); end != std::string::npos && end + 2 <= r.stopOffset;
       end = text.find("\r\n", end + 2)) {
    ++number;
    lineStart = end + 2;
  }
  const std::size_t length = std::min(text.find("\r\n", lineStart), text.size()) - lineStart;
  std::string fault = "line " + std::to_string(number);
  if (r.stopOffset != lineStart)  // a later piece of a long line
    fault += ", column " + std::to_string(r.stopOffset - lineStart + 1);
  fault += " stops the updater's loading: " + r.message;
  // The loader takes resource text 500 characters at a time, so a longer line
  // (with its CR LF) reaches it in pieces; say so, or the message puzzles.
  if (length + 2 > srec::kResourceLineChunk)
    fault += " (the line is " + std::to_string(length) + " characters long; the loader takes " +
             std::to_string(srec::kResourceLineChunk) + " characters at a time, so only lines of up to " +
             std::to_string(srec::kResourceLineChunk - 2) + " reach it whole)";
  return fault;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc == 4 ? argv[3] : "";
  if (kind != "boot" && kind != "firmware") {
    std::fprintf(stderr, "usage: %s <resource file> <file to write> boot|firmware\n", argv[0]);
    return 2;
  }
  std::string bytes;
  if (!ReadFile(argv[1], bytes)) {
    std::fprintf(stderr, "cannot be read\n");
    return 1;
  }
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16);
  std::size_t number = 1;
  for (std::size_t pos = 0; pos < bytes.size(); ++number) {
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    const std::string_view line =
        std::string_view(bytes).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const std::string fault = Fault(line, number);
    if (!fault.empty()) {
      std::fprintf(stderr, "%s\n", fault.c_str());
      return 1;
    }
    text += line;
    if (end == std::string::npos) break;
    text += "\r\n";
    pos = end + (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1);
  }
  const std::string fault = LoadFault(text, kind);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s cannot be written\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
