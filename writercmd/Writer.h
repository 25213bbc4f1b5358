// The writer's run: its message lines, the one attempt at writing an image,
// and the whole run with its board query and retries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "ShutdownLock.h"

class DspLink;

inline constexpr const char* kWriterVersion = "2507A";

// Attempt results.
inline constexpr int kAttemptSuccess = 0;
inline constexpr int kAttemptFailure = 1;
inline constexpr int kAttemptCompareError = 2;

// A reported line: formatted into a 1024-byte buffer (a longer line is cut,
// keeping its final line end), written to standard output as it is, then
// logged.
void Report(DspLink& link, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Keeps the machine awake during a write: the write's hold is in force from
// the first call on (it takes the lock once; later calls cost nothing).
void KeepAwake();

// Holds off shutdown, reboot, sleep and idle while the board's flash is being
// changed: from the first erase to the end of the attempts of a run (the
// hold RunWriter makes), or of one attempt made on its own. Only one is in
// force at a time; the innermost is the current one. The lock is taken at
// the first Take, not when the hold is made: a run that ends before it erases
// anything holds nothing off.
class WriteHold {
 public:
  WriteHold();
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

  void Take();
  // The hold in force, nullptr outside a run or an attempt.
  static WriteHold* Current();

 private:
  // Made at the first Take, whether or not logind granted it.
  std::optional<platform::ShutdownLock> lock_;
  WriteHold* outer_ = nullptr;
};

// Opens an image for reading: nullptr unless it is a regular file that opens,
// reads and has a size. Anything else (a FIFO, a directory, a device) is
// refused before it is opened or read, so it can neither hold the writer nor
// pass for an image.
std::FILE* OpenImageFile(const char* path);

enum class ImageFault;
// Reports the line of an image's fault (nothing for kNone).
void ReportImageFault(DspLink& link, ImageFault fault, const char* path);

std::int32_t WriteImage(DspLink* link, const char* path, int protocol);

void RunWriter(const char* File1, const char* File2);

// The flash-write access code: ZT9300K_FLASH_CODE, or else the first line of
// the file "flashcode" in the writer's own folder. Ten decimal digits.
struct AccessCodeSetting {
  bool ok = false;
  std::string code;   // when ok
  std::string error;  // the "E:" line when not ok
};
AccessCodeSetting LoadAccessCode();

// Reads the setting from the given values (the environment value, null when
// unset, and the folder that holds "flashcode").
AccessCodeSetting LoadAccessCodeFrom(const char* environmentValue, const std::string& folder);
