// The whole run: banner, connect, file checks, the board query that picks
// image and protocol, then up to three attempts.
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "DspLink.h"
#include "ImageFormat.h"
#include "Writer.h"

namespace {

// Opens the image and reads it through once: false when it does not open;
// otherwise *fault is what an attempt would meet in it.
bool OpenAndJudge(const char* path, ImageFault* fault) {
  std::FILE* f = OpenImageFile(path);
  if (!f) return false;
  *fault = CheckImage(f);
  std::fclose(f);
  return true;
}

struct BoardType {
  const char* code;
  int pcbType;
  int protocol;
};

constexpr BoardType kBoardTypes[] = {{"OK", 0, 0}, {"01", 0, 1}, {"02", 1, 1}};

// The device link is closed on every way out of the run.
struct LinkCloser {
  DspLink& link;
  ~LinkCloser() { link.Disconnect(); }
};

}  // namespace

void RunWriter(const char* File1, const char* File2) {
  DspLink link;
  LinkCloser closer{link};

  link.Log("---------------------------------------------");
  Report(link, "I:Ver.%s\n", kWriterVersion);

  AccessCodeSetting access = LoadAccessCode();
  if (!access.ok) {
    Report(link, "%s", access.error.c_str());
    return;
  }
  link.SetAccessCode(access.code);
  access.code.assign(access.code.size(), '\0');

  Report(link, "I:Connecting..\n");
  if (!link.Connect()) {
    Report(link, "E:can not connect\n");
    return;
  }
  for (const char* file : {File1, File2}) {
    std::FILE* f = OpenImageFile(file);
    if (!f) {
      Report(link, "E:can not open. %s\n", file);
      return;
    }
    std::fclose(f);
  }
  Report(link, "I:File1 %s\n", File1);
  Report(link, "I:File2 %s\n", File2);
  platform::Sleep(1000);

  std::uint8_t buff[1024];
  std::memset(buff, 0, sizeof buff);
  std::string DSPRes = link.OpenDsp();
  link.SetAdr(0);
  bool probed = link.ReadFlash(buff);
  link.Disconnect();
  if (!probed) {
    Report(link, "E:connection error\n");
    return;
  }
  Report(link, "I:Connct OK\n");

  const BoardType* type = nullptr;
  for (const BoardType& t : kBoardTypes) {
    if (DSPRes == t.code) {
      type = &t;
      break;
    }
  }
  if (!type) {
    Report(link, "E:Unknown PCB type\n");
    return;
  }
  Report(link, "I:PCB Type:%d, protcol:%d\n", type->pcbType, type->protocol);
  const char* image = type->pcbType == 0 ? File1 : File2;

  // An attempt meets a fault of its image only after it has erased the
  // segments before it, and the old firmware there is lost. Everything that
  // judges an image is in the file, so the image the board takes is read
  // through before anything is erased; the other one is never written, and
  // its faults end nothing.
  ImageFault fault = ImageFault::kNone;
  const bool opened = OpenAndJudge(image, &fault);
  if (!opened || fault != ImageFault::kNone) {
    if (!opened) Report(link, "E:can not open. %s\n", image);
    ReportImageFault(link, fault, image);
    Report(link, "E:Failure\n");
    return;
  }

  // Shutdown stays held off from the first erase to the end of the attempts:
  // between two attempts the board is no better off than during one.
  WriteHold hold;
  for (int i = 0; i < 3; ++i) {
    std::int32_t r = WriteImage(&link, image, type->protocol);
    link.Disconnect();
    if (r == kAttemptFailure) {
      Report(link, "E:Failure\n");
      return;
    }
    if (r == kAttemptSuccess) return;
    Report(link, "I:Retry %d\n", i);
  }
}
