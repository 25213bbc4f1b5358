// The writer's run: its message lines, the one attempt at writing an image,
// and the whole run with its board query and retries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

// Keeps the machine awake during a write.
void KeepAwake();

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
