// Whole-file reads and writes for the files the programs keep next to
// themselves (logs, unpacked programs and images). They never block on
// something that only looks like a file, and never write through a symbolic
// link that stands where the file belongs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

struct FileRead {
  enum Status { Read, Missing, Failed };
  Status status = Missing;
  std::string bytes;
  // Why the file could not be read (Failed only).
  std::string error;
};

// Reads the whole file at `path`. A path that names nothing (a dangling link
// too) is Missing; one that is not a regular file (a folder, a FIFO, a
// device, a link to one) fails without being read, and never blocks.
FileRead ReadRegularFile(const std::string& path);

// A whole file is first written under its name followed by this many
// characters (a dot and six random ones), then renamed over the name.
inline constexpr std::size_t kTemporarySuffixLength = 7;

// Whether a file of this name and its temporary name both fit the longest
// name that the folder of `path` takes.
bool NameFitsWithTemporary(const std::string& path);

struct FileWrite {
  enum Step { Done, Create, Write };
  // Done, or the step that failed.
  Step failed = Done;
  std::string error;
  bool ok() const { return failed == Done; }
};

struct WriteOptions {
  // Made executable for its owner, as a program is.
  bool executable = false;
  // Where the folder takes no new file, an existing regular file is written
  // in place (without the guarantee that a failure keeps the old content).
  bool inPlaceFallback = false;
};

// Writes `bytes` as the whole content of `path`. The content appears under
// the name only once it is complete, so a failed write leaves what was there.
// A symbolic link at `path` is replaced by the file, never followed; an
// existing file keeps its permissions.
FileWrite WriteWholeFile(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

namespace rig {
// Test rigs only: writes of WriteWholeFile to a path that contains
// `pathContaining` fail with `error` (an errno value; 0 stops it), as a full
// disk would. Ignored in a build without test hooks.
void FailFileWrites(const std::string& pathContaining, int error);
}  // namespace rig

}  // namespace platform
