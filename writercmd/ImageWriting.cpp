// One attempt at writing an image into the board's flash: version test,
// privilege, then per segment erase, write pass and compare pass with the two
// 16-bit sums.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Clock.h"
#include "DspLink.h"
#include "ImageFormat.h"
#include "Writer.h"

void Report(DspLink& link, const char* format, ...) {
  char temp[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(temp, sizeof temp, format, args);
  va_end(args);
  // A cut line keeps its line end, so the next line does not run into it.
  std::size_t fmtLen = std::strlen(format);
  if (n >= static_cast<int>(sizeof temp) && fmtLen > 0 && format[fmtLen - 1] == '\n') {
    temp[sizeof temp - 2] = '\n';
  }
  std::fputs(temp, stdout);
  std::fflush(stdout);
  link.Log(temp);
}

namespace {
WriteHold* currentHold = nullptr;
}  // namespace

WriteHold::WriteHold() : outer_(currentHold) { currentHold = this; }

WriteHold::~WriteHold() { currentHold = outer_; }

// Tried once per hold: where logind does not answer, every block would wait
// for it again.
void WriteHold::Take() {
  if (!lock_) lock_.emplace("ZT9300KWriterCmd", "Writing the digital decoder board");
}

WriteHold* WriteHold::Current() { return currentHold; }

void KeepAwake() {
  if (WriteHold* hold = WriteHold::Current()) hold->Take();
}

namespace {

struct FileCloser {
  std::FILE* file;
  ~FileCloser() {
    if (file) std::fclose(file);
  }
};

int Percentage(std::uint32_t done, std::uint32_t length) {
  return static_cast<int>(static_cast<double>(done) / static_cast<double>(length) * 100.0 + 0.5);
}

std::uint32_t BlockLength(std::uint32_t address, std::uint32_t end) {
  return address + kBlockSize < end ? kBlockSize : end - address;
}

enum class Opening { kOpen, kNoLink, kRefused };

// An attempt's opening steps on a closed link, up to its first erase.
Opening OpenForWriting(DspLink& link) {
  if (!link.Connect()) return Opening::kNoLink;
  if (!link.EnableFlashWrite()) return Opening::kRefused;
  platform::Sleep(1000);
  link.OpenDsp();
  return Opening::kOpen;
}

// False once the link has ended; the log is told so the first time.
bool Reachable(DspLink& link, bool* told) {
  if (!link.LinkEnded()) return true;
  if (!*told) link.Log("Comparing: the link was lost, nothing more is read back");
  *told = true;
  return false;
}

}  // namespace

void ReportImageFault(DspLink& link, ImageFault fault, const char* path) {
  switch (fault) {
    case ImageFault::kNone:
      break;
    case ImageFault::kVersion:
      Report(link, "E:illegal file . %s\n", path);
      break;
    case ImageFault::kBankTooHigh:
      Report(link, "E:file error. 2");
      break;
    case ImageFault::kTooLong:
      Report(link, "E:file error. 3");
      break;
    case ImageFault::kCutShort:
      Report(link, "E:file error. 4\n");
      break;
  }
}

std::FILE* OpenImageFile(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // Non-blocking, in case the path became a FIFO since it was looked at.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char probe = 0;
  int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::lseek(fd, 0, SEEK_END) < 0 || ::pread(fd, &probe, 1, 0) < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) ::close(fd);
  return file;
}

std::int32_t WriteImage(DspLink* link, const char* path, int protocol) {
  link->Log("enter 00");
  std::FILE* file = OpenImageFile(path);
  if (!file) {
    Report(*link, "E:can not open. %s\n", path);
    return kAttemptFailure;
  }
  FileCloser closer{file};
  // An attempt made outside a run holds shutdown off on its own.
  std::optional<WriteHold> ownHold;
  if (WriteHold::Current() == nullptr) ownHold.emplace();
  Report(*link, "I:WriteFile %s\n", path);

  std::uint32_t seed = 0;
  if (!ReadImageVersion(file, &seed)) {
    ReportImageFault(*link, ImageFault::kVersion, path);
    return kAttemptFailure;
  }
  Report(*link, "I:File Version:%d\n", kImageVersion);

  switch (OpenForWriting(*link)) {
    case Opening::kOpen:
      break;
    case Opening::kNoLink:
      return kAttemptFailure;
    case Opening::kRefused:
      Report(*link, "E:conect error. please retry. \n");
      return kAttemptFailure;
  }

  // From the start again; the version byte is not examined a second time.
  ReadImageVersion(file, &seed);

  std::uint8_t buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  for (;;) {
    SegmentHead head;
    HeadResult got = ReadSegmentHead(file, &seed, &head);
    if (got == HeadResult::kEnd) break;
    if (got != HeadResult::kSegment) {
      ReportImageFault(*link, HeadFault(got), path);
      return kAttemptFailure;
    }
    const std::uint32_t start = head.start;
    const std::uint32_t end = start + head.length;

    Report(*link, "I:Erasing..\n");
    std::uint32_t sectors = (head.length + kBankSize - 1) / kBankSize;
    for (std::uint32_t s = head.bank; s < head.bank + sectors; ++s) {
      Report(*link, "I:Erase 0x%08x\n", s * kBankSize);
      // From the first erase on, the board holds no whole firmware.
      WriteHold::Current()->Take();
      if (!link->EraseSector(static_cast<std::int32_t>(s))) {
        platform::Sleep(1000);
        Report(*link, "I:Erase retry.");
        // After a failed transfer the link has ended, and a retry over it
        // would fail without reaching the board: it goes over a fresh link,
        // opened as the attempt opened its own.
        bool linked = true;
        if (link->LinkEnded()) {
          link->Disconnect();
          linked = OpenForWriting(*link) == Opening::kOpen;
        }
        if (!linked || !link->EraseSector(static_cast<std::int32_t>(s))) {
          Report(*link, "E:erase error: %d,", static_cast<int>(s));
          return kAttemptFailure;
        }
      }
      KeepAwake();
    }
    Report(*link, "I:OK\n");

    std::uint16_t written = 0;
    int blocks = 0;
    Report(*link, "I:Writing..\n");
    // The blocks carry no address: each lands where the board's address is,
    // which then moves one block on. After a refused address or a refused
    // block that address is not the block's, and the blocks would land
    // outside the segment, even in a bank this image never erases, or one
    // block low under the same segment sum. So no further block of the
    // segment is sent, and the segment fails as a sum difference does. An
    // address matters only to the blocks that follow it: a segment without
    // blocks has none, and a refused address fails nothing there.
    bool writeComplete = link->SetAdr(static_cast<std::int32_t>(start)) || head.length == 0;
    for (std::uint32_t address = start; address < end;) {
      KeepAwake();
      std::uint32_t length = BlockLength(address, end);
      // The bytes after a segment's end in its last block are erased flash.
      if (length < kBlockSize) std::memset(buffer, 0xFF, kBlockSize);
      if (ReadImageBytes(file, &seed, buffer, length) != length) {
        // The file ends inside the segment: never verify stale bytes.
        ReportImageFault(*link, ImageFault::kCutShort, path);
        return kAttemptFailure;
      }
      for (std::uint32_t i = 0; i < length; ++i) written = static_cast<std::uint16_t>(written + buffer[i]);
      if (writeComplete) writeComplete = protocol == 0 ? link->WriteFlashHex(buffer) : link->WriteFlashBin(buffer);
      if (blocks % 10 == 0) Report(*link, "P:%3d%%\n", Percentage(address - start, head.length));
      ++blocks;
      address += length;
    }
    Report(*link, "P:%3d%%\n", 100);

    std::uint16_t readBack = 0;
    Report(*link, "I:Comparing..\n");
    blocks = 0;
    // A block that did not come back was never compared: without its bytes the
    // buffer still holds what was written last, and the sums could agree over
    // a blank bank. So a failed read-back, or a read-back from an address that
    // was never set, fails the segment as a sum difference does. Once the
    // link has ended nothing more is asked for: no request would reach the
    // board before the next attempt connects afresh.
    bool toldLost = false;
    bool readBackComplete = true;
    if (Reachable(*link, &toldLost)) {
      readBackComplete = link->SetAdr(static_cast<std::int32_t>(start)) || head.length == 0;
    }
    for (std::uint32_t address = start; address < end;) {
      KeepAwake();
      std::uint32_t length = BlockLength(address, end);
      if (!Reachable(*link, &toldLost) || !link->ReadFlash(buffer)) readBackComplete = false;
      for (std::uint32_t i = 0; i < length; ++i) readBack = static_cast<std::uint16_t>(readBack + buffer[i]);
      if (blocks % 10 == 0) Report(*link, "P:%3d%%\n", Percentage(address - start, head.length));
      ++blocks;
      address += length;
    }
    Report(*link, "P:%3d%%\n", 100);
    char line[64];
    std::snprintf(line, sizeof line, "I:parity res:%d, ref:%d\n", readBack, written);
    link->Log(line);

    if (!writeComplete || !readBackComplete || readBack != written) {
      Report(*link, "E:parity error\n");
      Report(*link, "E:parity error. retry\n");
      return kAttemptCompareError;
    }
  }
  Report(*link, "I:Success\n");
  return kAttemptSuccess;
}
