/*
 * Turns S-record text into byte images held in TMemoryStream. Each S1, S2 or S3 line is split into
 * count, address and data fields, and its data pairs are written at the address (less the boot RAM
 * base for the boot program). The first bad line stops the load and leaves a formatted message in
 * LoadResult. Resource text is cut into lines by ResourceLineReader and files by MotFileReader.
 * Both firmware loaders share LoadFirmwareLine, so a line is judged the same either way. The
 * position is set for each record, so records may come in any order and overwrite one another.
 */
#include "SRecordLoad.h"

#include "BootStrings.h"

#include <cstring>
#include <sys/stat.h>

namespace srec {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of a field of hexadecimal digits; -1 when it is empty or holds
// anything else.
std::int64_t HexField(std::string_view s) {
  if (s.empty()) return -1;
  std::int64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return -1;
    // Only the two-digit count and at most eight address digits come here, so the value stays far
    // inside 64 bits.
    v = v * 16 + d;
  }
  return v;
}

// Characters `from` (counted from 1) for `len`, cut at the end of the line.
std::string_view Field(std::string_view line, std::size_t from, std::size_t len) {
  // `from` counts from 1, so from - 1 is the offset. A line too short for the field gives an empty
  // view, which HexField reads as -1.
  if (from - 1 >= line.size()) return {};
  return line.substr(from - 1, len);
}

struct Record {
  std::int64_t count;         // 0 when not hexadecimal
  std::string_view address;   // the address field as written
  std::string_view data;      // from the data field's first character to the end
  int n;                      // data bytes the count gives
};

// Kind 1, 2 or 3 (S1, S2, S3): its fields by the record layout.
Record Parse(std::string_view line, int kind) {
  Record r;
  std::int64_t count = HexField(Field(line, 3, 2));
  r.count = count < 0 ? 0 : count;
  // The address is kind + 1 bytes at two digits each: S1 4 digits, S2 6, S3 8. The data field
  // therefore starts at character 9, 11 or 13.
  std::size_t addrLen = 2 * static_cast<std::size_t>(kind + 1);
  r.address = Field(line, 5, addrLen);
  r.data = Field(line, 5 + addrLen, std::string_view::npos);
  // The count covers the address bytes, the data and one trailing byte. For S3 with count 0x15
  // (21) that leaves 21 - 5 = 16 data bytes. A count that is not hexadecimal became 0, so n is
  // negative, and every caller stops on it as a length error.
  r.n = static_cast<int>(r.count) - (kind + 2);
  return r;
}

void Stop(LoadResult& result, int id, const std::vector<std::string>& args) {
  result.stopped = true;
  result.messageId = id;
  result.message = bootstr::Format(id, args);
}

void StopLength(LoadResult& result, const Record& r) {
  // Shows the count as parsed (0 when it was not hexadecimal) and the line from the data field to
  // its end.
  Stop(result, bootstr::IllegalSFormatLength, {std::to_string(r.count), std::string(r.data)});
}

// Writes the record's n data bytes at the stream's position; false at a pair
// that is not two hexadecimal digits (the bytes before it stay written).
bool WriteData(const Record& r, TMemoryStream& out, LoadResult& result) {
  for (int i = 0; i < r.n; ++i) {
    std::size_t at = 2 * static_cast<std::size_t>(i);
    // A data field shorter than n pairs runs out here and is reported as not hexadecimal, not as a
    // length error.
    int hi = at < r.data.size() ? HexDigit(r.data[at]) : -1;
    int lo = at + 1 < r.data.size() ? HexDigit(r.data[at + 1]) : -1;
    if (hi < 0 || lo < 0) {
      Stop(result, bootstr::IllegalSFormatNotHex, {std::string(r.data)});
      return false;
    }
    out.WriteByte(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  // Set only after a whole record went in; the callers never pass an n below 1.
  result.loadedData = true;
  return true;
}

int Kind(std::string_view line) {
  // Only S1, S2 and S3 carry data. Every other line, including one not starting with 'S', gives 0
  // and is passed over by LoadFirmwareLine.
  if (line.size() < 2 || line[0] != 'S') return 0;
  if (line[1] == '1') return 1;
  if (line[1] == '2') return 2;
  if (line[1] == '3') return 3;
  return 0;
}

}  // namespace

bool ResourceLineReader::Next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  start_ = pos_;
  // A CR LF that straddles the 500-character boundary is not found. Its CR then ends this piece
  // and its LF begins the next line.
  std::string_view chunk = text_.substr(pos_, kResourceLineChunk);
  std::size_t crlf = chunk.find("\r\n");
  if (crlf == std::string_view::npos) {
    line = chunk;
    pos_ += chunk.size();
  } else {
    line = chunk.substr(0, crlf);
    // The CR LF itself belongs to no line. For "S3..\r\nS1.." the first call gives "S3.." and
    // moves past the two break characters.
    pos_ += crlf + 2;
  }
  return true;
}

bool MotFileReader::ReadMotLine(std::string& line) {
  line.clear();
  int c = std::getc(file_);
  // The only false return is an end of file met before any character. A last line without LF is
  // still given, and an empty line comes back as an empty string, which Kind passes over.
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (c != '\r') line.push_back(static_cast<char>(c));
    c = std::getc(file_);
  }
  return true;
}

LoadResult LoadBootProgram(std::string_view text, TMemoryStream& program) {
  LoadResult result;
  program.Clear();
  ResourceLineReader reader(text);
  std::string_view line;
  while (reader.Next(line)) {
    // The kind is matched by prefix here, not through Kind. Header and end records, and S1 or S2
    // lines, are skipped.
    if (line.substr(0, 2) != "S3") continue;
    Record r = Parse(line, 3);
    if (r.n <= 0) {
      StopLength(result, r);
      result.stopOffset = reader.LineStart();
      return result;
    }
    std::int64_t address = HexField(r.address);
    // An address that is not hexadecimal counts as 0. It then falls below the window and is
    // skipped like any other record outside it.
    if (address < 0) address = 0;
    if (address < kBootRamBase) continue;
    // Offset from the window's first byte: address 0xFFFFE810 goes to offset 0x10. Any gap before
    // it is filled with GapFill.
    program.SetPosition(static_cast<std::size_t>(address - kBootRamBase));
    if (!WriteData(r, program, result)) {
      result.stopOffset = reader.LineStart();
      return result;
    }
  }
  return result;
}

void PackBootStream(TMemoryStream& program, TMemoryStream& boot, TMemoryStream& echo) {
  std::size_t length = program.Size();
  if (length == 0) return;
  // The copy comes first because clearing `boot` would otherwise empty the source when both are
  // the same stream.
  std::vector<std::uint8_t> bytes = program.Bytes();  // `program` may be `boot`
  // Only the low 16 bits of the length are written: a program of 0x0123 bytes gets the head 0x01
  // 0x23.
  const std::uint8_t head[2] = {static_cast<std::uint8_t>((length >> 8) & 0xFF),
                                static_cast<std::uint8_t>(length & 0xFF)};
  for (TMemoryStream* s : {&boot, &echo}) {
    s->Clear();
    s->Write(head, 2);
    s->Write(bytes.data(), bytes.size());
  }
}

bool LoadFirmwareLine(std::string_view line, TMemoryStream& image, LoadResult& result) {
  int kind = Kind(line);
  if (kind == 0) return true;
  Record r = Parse(line, kind);
  if (r.n <= 0) {
    StopLength(result, r);
    return false;
  }
  std::int64_t address = HexField(r.address);
  // Only the record's first address is tested, so it must lie from 0 to kFirmLimit - 1.
  if (address < 0 || address >= kFirmLimit) {
    Stop(result, bootstr::IllegalSFormatAddress, {std::string(r.address), std::string(r.data)});
    return false;
  }
  image.SetPosition(static_cast<std::size_t>(address));
  return WriteData(r, image, result);
}

LoadResult LoadFirmwareText(std::string_view text, TMemoryStream& image, std::size_t romSize) {
  LoadResult result;
  image.Clear();
  // The image starts as romSize erased bytes, so records overwrite in place and uncovered
  // addresses stay 0xFF. A romSize of 0 starts it empty.
  image.Fill(0xFF, romSize);
  ResourceLineReader reader(text);
  std::string_view line;
  while (reader.Next(line)) {
    if (!LoadFirmwareLine(line, image, result)) {
      result.stopOffset = reader.LineStart();
      break;
    }
  }
  return result;
}

LoadResult LoadFirmwareFile(const std::string& fileName, TMemoryStream& image, std::size_t romSize) {
  LoadResult result;
  image.Clear();
  struct stat st {};
  std::FILE* file = nullptr;
  // Only a regular file is opened. A directory, a missing path or a failed open all give the
  // not-found message with the file name.
  if (::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) file = std::fopen(fileName.c_str(), "rb");
  if (file == nullptr) {
    Stop(result, bootstr::NotFoundFirmwareFileName, {fileName});
    return result;
  }
  image.Fill(0xFF, romSize);
  MotFileReader reader(file);
  std::string line;
  while (reader.ReadMotLine(line)) {
    // File loads leave stopOffset at 0; only the message tells which line stopped them.
    if (!LoadFirmwareLine(line, image, result)) break;
  }
  std::fclose(file);
  return result;
}

}  // namespace srec
