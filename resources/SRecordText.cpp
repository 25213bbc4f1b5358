// Build-time step of the S-record resource check (SRecordResource.cmake):
//   zt_srecord_text <resource file> <file to write>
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
// Exit code 0 when written; 1 with the reason on stderr otherwise (nothing
// written then).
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <resource file> <file to write>\n", argv[0]);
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
