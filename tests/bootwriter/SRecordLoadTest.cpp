/*
 * Tests the S-record loaders and the build's check of S-record resources. Rec builds one
 * checksummed record and Text joins records into CR LF text, so each table case lists its input
 * lines, the bytes it should load, whether it stops, and the message it stops with. The resource
 * reader cuts lines at CR LF in pieces of at most 500 characters, while the file reader splits at
 * LF and drops every CR. The boot loader keeps S3 data from 0xFFFFE800 upward, and the firmware
 * loader fills an 0xFF image below 0x40000. Firmware images are compared with srec_cat's binary,
 * and the build's check step is run on good and bad resources, both only when srec_cat is
 * installed.
 */
#include "BootStrings.h"
#include "SRecordLoad.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the digits from the right, one nibble each, so bits beyond `digits` are dropped:
// Hex(0x1A3, 2) writes '3', then 'A', and gives "A3".
std::string Hex(std::uint64_t v, int digits) {
  static const char* d = "0123456789ABCDEF";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 15];
  return s;
}

// One record of kind 1, 2 or 3 with a correct checksum.
std::string Rec(int kind, std::uint32_t address, const Bytes& data) {
  // Address bytes per kind: S1 has 2, S2 has 3 and S3 has 4.
  int width = kind + 1;
  // The count covers the address, the data and the checksum byte: an S3 record with 16 data bytes
  // has 4 + 16 + 1 = 21, written as "15".
  std::uint32_t count = static_cast<std::uint32_t>(width + data.size() + 1);
  std::uint32_t sum = count;
  // Adds the address bytes, low byte first; the order does not change the sum.
  for (int i = 0; i < width; ++i) sum += (address >> (8 * i)) & 0xFF;
  std::string line = "S" + std::to_string(kind) + Hex(count, 2) + Hex(address, 2 * width);
  for (std::uint8_t b : data) {
    line += Hex(b, 2);
    sum += b;
  }
  // The checksum is the one's complement of the low byte of the sum. For Rec(1, 0x0010, {}) the
  // sum is 3 + 0x00 + 0x10 = 0x13, which gives EC, so the result is the "S1030010EC" used
  // literally below.
  return line + Hex(~sum & 0xFF, 2);
}

// Values wrap past 0xFF through the cast, so Series(3, 0xFE) gives FE, FF, 00.
Bytes Series(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Every line, the last included, ends in CR LF, as in the resources.
std::string Text(const std::vector<std::string>& lines) {
  std::string t;
  for (const auto& l : lines) t += l + "\r\n";
  return t;
}

// kHeader is an S0 record. kEnd is an S9 record with address 0, whose checksum FC is the
// complement of its count 3.
const std::string kHeader = "S00600004844521B";
const std::string kEnd = "S9030000FC";

// ---- lines of resource text -------------------------------------------------

struct LineCase {
  const char* name;
  // Input handed to the reader.
  std::string text;
  // Expected pieces, in order.
  std::vector<std::string> lines;
};

// The reader cuts at CR LF only when both bytes fall inside one 500-character piece. With 499 x's
// and then CR, the CR is the 500th character, so it stays in the first piece and the LF starts the
// next. 1100 characters with no line end come out as 500, 500 and 100.
TEST(ResourceLineReaderTest, CutsAtCrLfWithinFiveHundredCharacters) {
  const std::string x499(499, 'x');
  const std::vector<LineCase> cases = {
      {"empty text", "", {}},
      {"two lines", "A\r\nB\r\n", {"A", "B"}},
      {"last line without CR LF", "A\r\nB", {"A", "B"}},
      {"empty line kept", "A\r\n\r\nB", {"A", "", "B"}},
      {"lone LF does not end a line", "A\nB\r\nC", {"A\nB", "C"}},
      {"lone CR does not end a line", "A\rB\r\n", {"A\rB"}},
      {"long line read in pieces", std::string(1100, 'y'), {std::string(500, 'y'), std::string(500, 'y'), std::string(100, 'y')}},
      {"CR LF across the 500 boundary", x499 + "\r\nZ", {x499 + "\r", "\nZ"}},
      {"CR LF right at the end of the 500", std::string(498, 'x') + "\r\nZ", {std::string(498, 'x'), "Z"}},
  };
  for (const auto& c : cases) {
    // Each view is copied into a std::string before the next call to Next.
    srec::ResourceLineReader reader(c.text);
    std::vector<std::string> got;
    std::string_view line;
    while (reader.Next(line)) got.emplace_back(line);
    // The case name labels whichever case failed.
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

// Unlike the resource reader, this one has no length limit, ends lines only at LF and removes a CR
// wherever it stands, even mid-record.
TEST(MotFileReaderTest, SplitsAtLfAndDropsEveryCr) {
  const std::vector<LineCase> cases = {
      {"CR LF lines", "A\r\nB\r\n", {"A", "B"}},
      {"LF lines, last without LF", "A\nB", {"A", "B"}},
      {"CR inside a line dropped", "S1\r03\r\n", {"S103"}},
      {"a long line stays whole", std::string(1100, 'y') + "\n", {std::string(1100, 'y')}},
      {"empty lines", "\n\r\n", {"", ""}},
  };
  for (const auto& c : cases) {
    // An anonymous file that goes away when closed.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(c.text.data(), 1, c.text.size(), f);
    // Without the rewind the reader would start at the end and return no lines.
    std::rewind(f);
    srec::MotFileReader reader(f);
    std::vector<std::string> got;
    std::string line;
    while (reader.ReadMotLine(line)) got.push_back(line);
    // Closed before the check, since EXPECT_EQ does not return early.
    std::fclose(f);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

// ---- boot program -----------------------------------------------------------

struct BootCase {
  const char* name;
  // Record lines, joined by Text into CR LF text.
  std::vector<std::string> lines;
  Bytes program;        // expected raw program
  std::string message;  // expected message, empty when the load runs through
};

TEST(BootProgramTest, LoadsS3RecordsOfTheBootRamWindow) {
  // ab is the 32 bytes two adjacent 16-byte records load: 0x10 to 0x1F, then 0x40 to 0x4F.
  const Bytes a = Series(16, 0x10), b = Series(16, 0x40);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  Bytes gap = {1, 2, 0xFF, 0xFF, 0xFF, 6};  // offsets 2-4 set by no record
  // Count 0x0A is 10 bytes: 4 of address, 1 of checksum, so 5 data bytes are due, but only these
  // two follow.
  std::string shortData = "0102";
  // Cases expected to stop name the count or the bad text, and bracket the rest of the line after
  // the address. Non-S3 lines and S3 records outside the window are skipped, though a count of 5
  // or less stops even outside it. An address that is not hexadecimal is skipped here, unlike in
  // the firmware loader.
  const std::vector<BootCase> cases = {
      {"two records side by side", {kHeader, Rec(3, 0xFFFFE800, a), Rec(3, 0xFFFFE810, b), kEnd}, ab, ""},
      {"S1 vector records change nothing",
       {kHeader, Rec(1, 0x0000, Series(16, 0)), Rec(1, 0x03F0, Series(16, 0)), Rec(3, 0xFFFFE800, a), Rec(3, 0xFFFFE810, b), kEnd},
       ab, ""},
      {"records in any order", {Rec(3, 0xFFFFE810, b), Rec(3, 0xFFFFE800, a)}, ab, ""},
      {"S3 below the window skipped", {Rec(3, 0xFFFFE7F0, Series(16, 0)), Rec(3, 0x00001000, a), Rec(3, 0xFFFFE800, a)}, a, ""},
      {"later record wins", {Rec(3, 0xFFFFE800, a), Rec(3, 0xFFFFE804, {0xEE})}, [&] { Bytes r = a; r[4] = 0xEE; return r; }(), ""},
      {"uncovered gap filled", {Rec(3, 0xFFFFE800, {1, 2}), Rec(3, 0xFFFFE805, {6})}, gap, ""},
      {"wrong checksum loads", {"S309FFFFE8000102030400"}, {1, 2, 3, 4}, ""},
      {"digits in lower case", {"s3 skipped", "S307ffffe800abcd00"}, {0xAB, 0xCD}, ""},
      {"checksum pair never read", {"S307FFFFE800ABCD"}, {0xAB, 0xCD}, ""},
      {"count of 5 outside the window stops", {Rec(3, 0xFFFFE800, a), "S30500001000EA", Rec(3, 0xFFFFE810, b)}, a,
       "Illegal S Format (length:5) [EA]"},
      {"count not hexadecimal counts 0", {"S3ZZFFFFE800"}, {}, "Illegal S Format (length:0) []"},
      {"short line", {"S3"}, {}, "Illegal S Format (length:0) []"},
      {"bad pair keeps the bytes before it", {"S308FFFFE80001G203FF", Rec(3, 0xFFFFE810, b)}, {0x01},
       "Illegal S Format (not HEX char.) [01G203FF]"},
      {"data shorter than the count", {"S30AFFFFE800" + shortData}, {1, 2}, "Illegal S Format (not HEX char.) [0102]"},
      {"address not hexadecimal counts 0 and is skipped", {"S307FFFFE80G0102FF"}, {}, ""},
      {"no record inside the window", {kHeader, Rec(3, 0x1000, a), kEnd}, {}, ""},
  };
  for (const auto& c : cases) {
    TMemoryStream program;
    program.WriteByte(0x99);  // whatever the stream held before is dropped
    // The stream is expected to hold only the loaded program, with offset = address - 0xFFFFE800;
    // bytes loaded before a stop remain.
    srec::LoadResult r = srec::LoadBootProgram(Text(c.lines), program);
    EXPECT_EQ(program.Bytes(), c.program) << c.name;
    // stopped must be set exactly when the case expects a message.
    EXPECT_EQ(r.stopped, !c.message.empty()) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

// The packed stream is a two-byte big-endian length, then the program. For the 32-byte program
// that is 00 20, then 0x10 at index 2 through 0x4F at index 33, 34 bytes in all. Passing boot as
// both source and target shows the packer can repack a stream in place.
TEST(BootProgramTest, PackGivesLengthHighByteFirstAndAnIdenticalEchoCopy) {
  TMemoryStream boot, echo;
  srec::LoadBootProgram(Text({Rec(3, 0xFFFFE800, Series(16, 0x10)), Rec(3, 0xFFFFE810, Series(16, 0x40))}), boot);
  srec::PackBootStream(boot, boot, echo);
  ASSERT_EQ(boot.Size(), 34u);
  EXPECT_EQ(boot.Bytes()[0], 0x00);
  EXPECT_EQ(boot.Bytes()[1], 0x20);
  EXPECT_EQ(boot.Bytes()[2], 0x10);
  EXPECT_EQ(boot.Bytes()[33], 0x4F);
  EXPECT_EQ(echo.Bytes(), boot.Bytes());
  // Both streams are left positioned at their end.
  EXPECT_EQ(boot.Position(), 34u);
  EXPECT_EQ(echo.Position(), 34u);

  // A program longer than 255 bytes: both length bytes matter.
  TMemoryStream program;
  // Writing one byte at offset 0x1233 makes the program 0x1234 bytes long, so the length bytes are
  // 12 34 and the packed size is 0x1234 + 2.
  program.SetPosition(0x1234 - 1);
  program.WriteByte(7);
  srec::PackBootStream(program, boot, echo);
  EXPECT_EQ(boot.Bytes()[0], 0x12);
  EXPECT_EQ(boot.Bytes()[1], 0x34);
  EXPECT_EQ(boot.Size(), 0x1236u);
}

// The load empties the stream even though it held a byte. Packing an empty program then writes
// nothing, so echo keeps its 2, 3.
TEST(BootProgramTest, EmptyProgramLeavesBothStreamsAsTheyWere) {
  TMemoryStream boot, echo;
  boot.WriteByte(1);
  echo.WriteByte(2);
  echo.WriteByte(3);
  srec::LoadBootProgram(Text({kHeader, Rec(3, 0x1000, Series(16, 0)), kEnd}), boot);
  EXPECT_EQ(boot.Size(), 0u);
  srec::PackBootStream(boot, boot, echo);
  EXPECT_EQ(boot.Size(), 0u);
  EXPECT_EQ(echo.Bytes(), (Bytes{2, 3}));
}

// ---- firmware image ---------------------------------------------------------

struct FirmCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::pair<std::size_t, Bytes>> expect;  // bytes at offsets; all else 0xFF
  // Expected image size.
  std::size_t size;
  // Expected stop message; empty when the load runs through.
  std::string message;
};

// Records of all three kinds go in at their address over an image pre-filled with 0xFF. An address
// at or above 0x40000 stops, with the address field quoted as written (4, 6 or 8 characters, even
// when not hexadecimal). A record starting below the limit may run past it and lengthen the image.
// Counts of 3, 4 and 5 stop S1, S2 and S3 records.
TEST(FirmwareTest, LoadsS1S2S3RecordsBelowTheFlashLimit) {
  // The flash limit, 0x40000 bytes.
  const std::size_t kRom = 0x40000;
  const Bytes d16 = Series(16, 0xA0);
  // The S2 at 0x03FFF8 with 16 bytes ends at 0x40008, so the image is kRom + 8 long. The lines S5,
  // S7, S8, lower-case "s1", junk and empty are all skipped without a stop.
  const std::vector<FirmCase> cases = {
      {"header and end only", {kHeader, kEnd}, {}, kRom, ""},
      {"the three kinds", {kHeader, Rec(1, 0x1234, {1, 2}), Rec(2, 0x012345, {3}), Rec(3, 0x00023456, {4, 5}), kEnd},
       {{0x1234, {1, 2}}, {0x12345, {3}}, {0x23456, {4, 5}}}, kRom, ""},
      {"later record wins", {Rec(1, 0x0100, d16), Rec(2, 0x000104, {0x00, 0x01})},
       {{0x100, [&] { Bytes r = d16; r[4] = 0; r[5] = 1; return r; }()}}, kRom, ""},
      {"other lines skipped", {"S5030001FB", "S70500000000FA", "s1050000AA", "junk", "", "S80400000000"}, {}, kRom, ""},
      {"record running past the limit lengthens the image", {Rec(2, 0x03FFF8, d16)},
       {{0x3FFF8, d16}}, kRom + 8, ""},
      {"wrong checksum loads", {"S1040010AB00"}, {{0x10, {0xAB}}}, kRom, ""},
      {"address at the limit stops", {Rec(1, 0x10, {9}), "S2060400000102B6", Rec(1, 0x20, {8})},
       {{0x10, {9}}}, kRom, "Illegal S Format (adrs 040000) [0102B6]"},
      {"S3 address far above the limit", {"S306FFFFFFFF01FF"}, {}, kRom, "Illegal S Format (adrs FFFFFFFF) [01FF]"},
      {"address not hexadecimal", {"S1051x2301FF"}, {}, kRom, "Illegal S Format (adrs 1x23) [01FF]"},
      {"count of 3 in S1 stops", {"S1030010EC"}, {}, kRom, "Illegal S Format (length:3) [EC]"},
      {"count of 4 in S2 stops", {"S204000010EB"}, {}, kRom, "Illegal S Format (length:4) [EB]"},
      {"count field not hexadecimal", {"S1QQ0010"}, {}, kRom, "Illegal S Format (length:0) []"},
      {"bad pair keeps earlier bytes and the fill", {Rec(1, 0x10, {9}), "S1060020010Z03FF"},
       {{0x10, {9}}, {0x20, {1}}}, kRom, "Illegal S Format (not HEX char.) [010Z03FF]"},
  };
  for (const auto& c : cases) {
    TMemoryStream image;
    srec::LoadResult r = srec::LoadFirmwareText(Text(c.lines), image, kRom);
    // Built at the expected size from 0xFF, with each expected run copied to its offset.
    Bytes want(c.size, 0xFF);
    for (const auto& [at, bytes] : c.expect) std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(image.Size(), c.size) << c.name;
    // Compared with == so a failure reports the case name rather than printing two 256 KiB
    // vectors.
    EXPECT_TRUE(image.Bytes() == want) << c.name;
    EXPECT_EQ(r.stopped, !c.message.empty()) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST(FirmwareTest, LimitIsFixedWhateverImageSizeIsPassed) {
  TMemoryStream image;
  // The passed size is 0x100, yet the record at 0x3FFF0 loads without a stop, and the image runs
  // to 0x3FFF1.
  srec::LoadResult r = srec::LoadFirmwareText(Text({Rec(2, 0x03FFF0, {1})}), image, 0x100);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(image.Size(), 0x3FFF1u);
  EXPECT_EQ(image.Bytes()[0x3FFF0], 1);
  EXPECT_EQ(image.Bytes()[0x100], 0xFF) << "a gap beyond the passed size is erased";
}

// Holds text in a fresh file under /tmp and deletes it when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // A writable array, because mkstemp replaces the six X's in place.
    char name[] = "/tmp/zt_srec_XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  // Only this file is removed; callers delete any ".embedded" output made beside it.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file path reads through the LF-splitting reader, so the CR inside "S1040010\rAB00" is
// dropped and 0xAB lands at 0x10. The S2 record puts 2 at 0x20001.
TEST(FirmwareFileTest, LoadsLikeTheResourceButSplitsLinesAtLf) {
  // LF-only line ends, a CR in the middle of a record, and a last line
  // without a line end: all load.
  TempFile file(kHeader + "\n" + "S1040010\rAB00\n" + Rec(2, 0x020000, {1, 2}) + "\r\n" + Rec(1, 0x30, {7}));
  TMemoryStream image;
  srec::LoadResult r = srec::LoadFirmwareFile(file.path(), image, 0x40000);
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(r.loadedData);
  ASSERT_EQ(image.Size(), 0x40000u);
  EXPECT_EQ(image.Bytes()[0x10], 0xAB);
  EXPECT_EQ(image.Bytes()[0x20001], 2);
  EXPECT_EQ(image.Bytes()[0x30], 7);
}

// The message names the path, and the byte written beforehand is gone.
TEST(FirmwareFileTest, MissingFileStopsWithItsNameAndLeavesTheImageEmpty) {
  TMemoryStream image;
  image.WriteByte(1);
  srec::LoadResult r = srec::LoadFirmwareFile("/nonexistent/x.mot", image, 0x40000);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, "Not Found Firmware File [/nonexistent/x.mot]");
  EXPECT_EQ(image.Size(), 0u);
}

// Not a stop, but loadedData is false, and the image is still the full 0xFF-filled 0x40000 bytes.
TEST(FirmwareFileTest, NoDataRecordMeansNotLoaded) {
  TempFile file(kHeader + "\r\n" + kEnd + "\r\n");
  TMemoryStream image;
  srec::LoadResult r = srec::LoadFirmwareFile(file.path(), image, 0x40000);
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(r.loadedData);
  EXPECT_EQ(image.Size(), 0x40000u);
}

// The S2 record at 0x050000 is past the limit, so the stop carries the address message's id; the
// earlier S1 byte at 0x10 remains.
TEST(FirmwareFileTest, StopReportsTheMessage) {
  TempFile file(Rec(1, 0x10, {9}) + "\n" + Rec(2, 0x050000, {1}) + "\n");
  TMemoryStream image;
  srec::LoadResult r = srec::LoadFirmwareFile(file.path(), image, 0x40000);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.messageId, bootstr::IllegalSFormatAddress);
  EXPECT_EQ(image.Bytes()[0x10], 9);
}

// ---- cross-check with srec_cat ------------------------------------------------

std::string ReadAll(const std::string& path) {
  // Binary mode keeps every CR; a file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// srec_cat's binary of an S-record file, 0xFF-filled over the flash range.
bool SrecCatBinary(const std::string& motPath, std::string& out) {
  // The process id keeps the output name apart from other test processes.
  std::string bin = "/tmp/zt_srec_cat_" + std::to_string(::getpid()) + ".bin";
  // Filling 0x0000 to 0x40000 with 0xFF gives the same base image as the loader's pre-fill; paths
  // are single-quoted and stderr joins stdout.
  std::string cmd = "srec_cat '" + motPath + "' -fill 0xFF 0x0000 0x40000 -o '" + bin + "' -binary 2>&1";
  int rc = std::system(cmd.c_str());
  // Read before removal; when srec_cat failed the text may be empty.
  out = ReadAll(bin);
  std::remove(bin.c_str());
  return rc == 0;
}

TEST(SrecCatCrossCheck, FirmwareImagesAgreeByteForByte) {
  // Skipped when srec_cat is not on the PATH.
  if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat (package srecord) missing";
  std::vector<std::string> paths;
  for (const char* n : {"MAIN_NONE_SH_9300", "MAIN_B_SH_9300", "MAIN_R_SH_9300", "MAIN_Q_SH_9300", "DECORD_SH_9300",
                        "PANEL_SH_9300"})
    paths.push_back(std::string(ZT_EMBEDDED_SRECORD_DIR) + "/" + n + ".mot");
  // A hand-made one too: all three kinds out of order, lower-case digits.
  std::string mixed = Text({kHeader, Rec(3, 0x00030000, Series(20, 0x30)), Rec(1, 0x0000, Series(16, 0)),
                            Rec(2, 0x01FFF8, Series(16, 0x80)), kEnd});
  // Only A to F change, so every record's leading S stays upper case and the lines still load, now
  // with lower-case digits.
  for (char& c : mixed)
    if (c >= 'A' && c <= 'F' && &c != &mixed[0]) c = static_cast<char>(c - 'A' + 'a');
  TempFile mixedFile(mixed);
  paths.push_back(mixedFile.path());

  for (const auto& path : paths) {
    std::string text = ReadAll(path);
    ASSERT_FALSE(text.empty()) << path;
    std::string expected;
    ASSERT_TRUE(SrecCatBinary(path, expected)) << path;
    TMemoryStream image;
    // The same limit srec_cat was given as its fill range.
    srec::LoadResult r = srec::LoadFirmwareText(text, image, 0x40000);
    EXPECT_FALSE(r.stopped) << path << ": " << r.message;
    // Sizes are checked first, because std::equal reads `expected` for the image's full length.
    ASSERT_EQ(image.Size(), expected.size()) << path;
    EXPECT_TRUE(std::equal(image.Bytes().begin(), image.Bytes().end(),
                           reinterpret_cast<const std::uint8_t*>(expected.data())))
        << path;
  }
}

// ---- the build's check of its S-record resources ---------------------------

// Runs the build's check step on `in`; its exit code, its output in `said`.
int CheckStep(const std::string& in, const std::string& out, const char* kind, std::string& said) {
  // The step's output is captured in a log beside the output file and returned in `said`.
  const std::string log = out + ".log";
  // The macros give the command and its script; IN, OUT and KIND are passed as -D definitions.
  const std::string cmd = std::string(ZT_SRECORD_CHECK) + " -DIN='" + in + "' -DOUT='" + out + "' -DKIND=" + kind +
                          " -P '" + ZT_SRECORD_CHECK_SCRIPT + "' >'" + log + "' 2>&1";
  // std::system's raw status: 0 when the step succeeded, and only compared with 0 here.
  const int rc = std::system(cmd.c_str());
  said = ReadAll(log);
  std::remove(log.c_str());
  return rc;
}

// Each resource, given with its CRs stripped, must come out of the step in its CR LF form, and the
// copy embedded in the build must be that same form.
TEST(SRecordResourceCheck, LfOnlyResourcesAreEmbeddedAsTheirCrLfForm) {
  if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat (package srecord) missing";
  for (const char* n : {"BOOT_SH_9300_MAIN", "BOOT_SH_9300_PANEL", "MAIN_Q_SH_9300", "PANEL_SH_9300"}) {
    SCOPED_TRACE(n);
    const std::string crlf = ReadAll(std::string(ZT_RESOURCE_SOURCE_DIR) + "/" + n + ".mot");
    std::string lf;
    // Removes every CR, leaving LF-only text.
    for (char c : crlf)
      if (c != '\r') lf += c;
    TempFile in(lf);
    const std::string out = in.path() + ".embedded";
    std::string said;
    // Only the two BOOT_ names start with 'B', so they are checked as boot programs.
    ASSERT_EQ(CheckStep(in.path(), out, n[0] == 'B' ? "boot" : "firmware", said), 0) << said;
    EXPECT_EQ(ReadAll(out), crlf);
    EXPECT_EQ(ReadAll(std::string(ZT_EMBEDDED_SRECORD_DIR) + "/" + n + ".mot"), crlf);
    // TempFile removes only the input, so the output is removed here.
    std::remove(out.c_str());
  }
}

struct BadResource {
  // Labels the case in the trace.
  const char* name;
  // Passed to the step as KIND: "boot" or "firmware".
  const char* kind;
  std::string text;      // the resource file's bytes
  std::string reason;    // in the step's output: why it stops, or the warning of one that passes
  std::string embedded = {};  // what a resource that passes embeds; empty: it stops the build
};

// A case with `embedded` set must pass, write exactly those bytes, and, when it has a reason,
// mention it with the input path. Any other case must fail, name the input and its reason, and
// leave no output file.
TEST(SRecordResourceCheck, BadResourcesStopTheBuildWithTheirName) {
  if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat (package srecord) missing";
  std::string badSum = Rec(1, 0x0000, Series(16, 0));
  // Flips the last checksum digit between '0' and '1' so it no longer matches.
  badSum.back() = badSum.back() == '0' ? '1' : '0';
  // Two adjacent 16-byte S1 records, placed around the line under test.
  const std::string first = Rec(1, 0x0000, Series(16, 0)), second = Rec(1, 0x0010, Series(16, 0x10));
  // 246 data bytes give count 2 + 246 + 1 = 249 (F9) and a line of 2 + 2 + 4 + 492 + 2 = 502
  // characters.
  const std::string longest = Text({kHeader, Rec(1, 0x0100, Series(246, 0)), kEnd});
  // An S1 record with count 3 and no data, which the boot loader skips since it takes only S3
  // records.
  const std::string emptyS1Boot = Text({kHeader, "S1030010EC", Rec(3, 0xFFFFE800, Series(16, 0)), kEnd});
  const std::vector<BadResource> cases = {
      {"not S-record text", "firmware", Text({"hello world"}), "line 1 is not an S-record"},
      // What the updater's loader would stop on stops the build with its line and message.
      {"bad hex digit", "firmware", Text({kHeader, "S1130000ZZ0102030405060708090A0B0C0D0E0F00", kEnd}),
       "line 2 stops the updater's loading: Illegal S Format (not HEX char.) [ZZ0102"},
      {"firmware at 0x40000", "firmware",
       Text({kHeader, Rec(1, 0, Series(16, 0)), Rec(3, 0x40000, Series(16, 0)), kEnd}),
       "line 3 stops the updater's loading: Illegal S Format (adrs 00040000) [000102"},
      // A legal line of 510 characters: the loader takes 500 at a time and
      // finds the record's data short.
      {"a record of 250 data bytes", "firmware", Text({kHeader, first, Rec(1, 0x0100, Series(250, 0)), second, kEnd}),
       "line 3 stops the updater's loading: Illegal S Format (not HEX char.) [000102"},
      // srec_cat passes over these with a warning; the loaders stop.
      {"an empty S1 record", "firmware", Text({kHeader, first, "S1030010EC", second, kEnd}),
       "line 3 stops the updater's loading: Illegal S Format (length:3) [EC]"},
      {"an empty S2 record", "firmware", Text({kHeader, first, "S204000010EB", second, kEnd}),
       "line 3 stops the updater's loading: Illegal S Format (length:4) [EB]"},
      {"an empty S3 record", "firmware", Text({kHeader, first, "S30500000010EA", second, kEnd}),
       "line 3 stops the updater's loading: Illegal S Format (length:5) [EA]"},
      // The shipped main boot program with an empty S3 record after its line
      // 153, where the updater would have loaded 1,392 of its 2,804 bytes.
      {"the main boot program with an empty S3 record", "boot", [] {
         std::string text = ReadAll(std::string(ZT_RESOURCE_SOURCE_DIR) + "/BOOT_SH_9300_MAIN.mot");
         std::size_t at = 0;
         for (int line = 0; line < 153; ++line) at = text.find("\r\n", at) + 2;
         // Count 5 at address 0 with no data; FA is the complement of 5. insert returns the
         // changed text, which the lambda returns.
         return text.insert(at, "S30500000000FA\r\n");
       }(), "line 154 stops the updater's loading: Illegal S Format (length:5) [FA]"},
      // What the loaders never look at is srec_cat's: a count short of its
      // line (the loader would take its first two bytes alone), data that runs
      // past its window or that the boot loader skips.
      {"count short of its line", "firmware", Text({kHeader, "S105" + first.substr(4), kEnd}),
       "srec_cat cannot read it"},
      {"header and end only", "firmware", Text({kHeader, kEnd}), "no data record"},
      {"firmware running past 0x3FFFF", "firmware", Text({kHeader, first, Rec(2, 0x03FFF8, Series(16, 0)), kEnd}),
       "data outside its window"},
      {"boot S3 below the window", "boot",
       Text({kHeader, Rec(3, 0xFFFFE800, Series(16, 0)), Rec(3, 0x1000, Series(16, 0)), kEnd}),
       "data outside its window"},
      {"boot without S3 records", "boot", Text({kHeader, Rec(1, 0, Series(16, 0)), kEnd}), "no data record"},
      // Read as text, the file would end at the NUL and pass half long.
      {"a NUL line halfway", "firmware", Text({kHeader, first, std::string(3, '\0'), second, kEnd}),
       "line 3, column 1: byte 0x00 cannot stand in an S-record line"},
      {"a byte above 0x7E in a record", "firmware", Text({kHeader, first + "\xFF", kEnd}),
       "line 2, column 43: byte 0xFF cannot stand in an S-record line"},
      // srec_cat only warns of these lines and skips them, as the loaders do.
      {"a leading blank", "firmware", Text({kHeader, first, " " + second, kEnd}),
       "line 3 is not an S-record (srec_cat would skip it"},
      {"a lower-case record", "firmware", Text({kHeader, "s" + first.substr(1), second, kEnd}),
       "line 2 is not an S-record (srec_cat would skip it"},
      {"wrong checksum is a warning", "firmware", Text({kHeader, badSum, kEnd}), "checksum mismatch",
       Text({kHeader, badSum, kEnd})},
      {"last line ending in a lone CR", "firmware", Text({kHeader, first}) + kEnd + "\r", "",
       Text({kHeader, first, kEnd})},
      {"empty lines between records and at the end", "firmware", Text({kHeader, first, "", second, kEnd, ""}), "",
       Text({kHeader, first, "", second, kEnd, ""})},
      // 502 characters: all 246 data bytes lie in the loader's first 500.
      {"the longest line the loader takes whole", "firmware", longest, "", longest},
      // The boot loader takes S3 records alone; srec_cat's warning is shown.
      {"an empty S1 record in a boot program", "boot", emptyS1Boot, "empty data record", emptyS1Boot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile in(c.text);
    const std::string out = in.path() + ".embedded";
    std::string said;
    const int rc = CheckStep(in.path(), out, c.kind, said);
    // A non-empty `embedded` marks a resource that must pass.
    if (!c.embedded.empty()) {
      EXPECT_EQ(rc, 0) << said;
      EXPECT_EQ(ReadAll(out), c.embedded);
      if (!c.reason.empty()) {
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_NE(said.find(in.path()), std::string::npos) << said;
      }
    } else {
      EXPECT_NE(rc, 0) << said;
      // Output may wrap long lines; the name and reason come whole.
      EXPECT_NE(said.find(in.path()), std::string::npos) << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      // The output file must not have been created.
      EXPECT_FALSE(std::ifstream(out).good());
    }
    // Removed in both branches.
    std::remove(out.c_str());
  }
}

}  // namespace
