// Fuzzes the three S-record loaders with the input as S-record text: the boot
// program (and its length-prefixed form with the echo copy), the flash image
// from resource text, and the flash image from a file. Whatever the text, the
// boot stream and its echo copy agree, a stopped load names its message, and
// nothing may read or write out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "SRecordLoad.h"

namespace {

// One memory file, rewritten for each input.
int MotFile() {
  static int fd = memfd_create("fuzz.mot", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small erased image keeps the runs fast; records further up grow it the
  // same way.
  constexpr std::size_t kRom = 0x100;

  TMemoryStream program, boot, echo;
  srec::LoadResult r = srec::LoadBootProgram(text, program);
  FuzzCheck(!r.stopped || !r.message.empty(), "the boot program's load stopped without a message");
  srec::PackBootStream(program, boot, echo);
  FuzzCheck(boot.Bytes() == echo.Bytes(), "the boot stream and its echo copy differ");
  if (program.Size() > 0) {
    FuzzCheck(boot.Size() == program.Size() + 2, "a boot stream that is not its length and the program");
    FuzzCheck(((boot.Bytes()[0] << 8) | boot.Bytes()[1]) == static_cast<int>(program.Size() & 0xFFFF),
              "a boot stream whose length prefix is not the program's");
  }

  TMemoryStream image;
  r = srec::LoadFirmwareText(text, image, kRom);
  FuzzCheck(!r.stopped || !r.message.empty(), "the resource text's load stopped without a message");
  FuzzCheck(image.Size() >= kRom, "an image from resource text smaller than the erased one");

  int fd = MotFile();
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  TMemoryStream fromFile;
  r = srec::LoadFirmwareFile("/proc/self/fd/" + std::to_string(fd), fromFile, kRom);
  FuzzCheck(!r.stopped || !r.message.empty(), "the file's load stopped without a message");
  FuzzCheck(fromFile.Size() >= kRom, "an image from a file smaller than the erased one");
  return 0;
}
