// What the decoder-board launcher needs of the operating system: starting a
// program hidden through the command interpreter and learning how it ended,
// the last-write time of a file in local time, renaming a file, and trying
// whether a folder takes a new file and a file takes more lines.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// A calendar time in the local time zone.
struct LocalDateTime {
  int year = 0;    // four digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

// The last-write time of the file at `path`, in local time. The file is opened
// for reading first: a file that is missing or cannot be read gives nothing.
std::optional<LocalDateTime> FileModificationTime(const std::string& path);

// Renames `from` to `to`. An existing `to` is never replaced: the rename then
// fails, as it does when `from` is missing. Returns whether it was done.
bool RenameFile(const std::string& from, const std::string& to);

// Why no new file can be made in `folder`, as the system words it; empty when
// one can. Tried, not worked out from permission bits, which miss read-only
// mounts and access lists: a probe file is made there under a name of its
// own (never over an existing file) and removed again. The probe takes no
// descriptor, so a process out of descriptors is not told that the folder
// is at fault.
std::string FileCreationProblem(const std::string& folder);

// Why the file at `path` cannot be opened for appending; empty when it can,
// and when nothing is at `path` (a file that appending would have to create:
// see FileCreationProblem). Tried without ever creating it: a link to a
// missing file and anything but a plain file are refused as such.
std::string AppendProblem(const std::string& path);

// How a child ended, as its parent learnt when it reaped it.
struct ChildEnd {
  // False when someone else reaped it first, so that its status is lost.
  bool known = false;
  // Ended by a signal; otherwise it exited.
  bool signaled = false;
  // Its exit status, or the number of the signal that ended it.
  int code = 0;
};

// "exit status 3", "signal 11 (SIGSEGV)", or that the status is unknown.
std::string DescribeEnd(const ChildEnd& end);

// A child started through /bin/sh with no window: standard input and output on
// /dev/null, standard error shared with this program, no other open file of
// this program, its own process group (a terminal's Ctrl-C meant for the
// updater does not stop a writer in the middle of a flash write).
//
// Running() reaps the child once it has ended and keeps how it ended, so no
// zombie is left as long as someone keeps asking. Destroying the object
// neither waits for the child nor stops it.
class ShellProcess {
 public:
  ShellProcess() = default;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // Starts "/bin/sh" with `arguments` (for instance "-c" and a command line) in
  // `directory`, or in the current directory when it is empty. The environment
  // is this program's. Returns false, with the reason in *error when given, when
  // the child cannot be started (no /bin/sh, no such directory, no resources);
  // a started child that fails later is a child that ends. One child at a time:
  // while the one started last still runs, Start refuses.
  bool Start(const std::vector<std::string>& arguments, const std::string& directory = {},
             std::string* error = nullptr);

  // Whether the child started last is still running; reaps it when it has ended.
  bool Running();

  // How the child started last ended: empty until Running() has reaped it,
  // and again from the next start on.
  const std::optional<ChildEnd>& LastEnd() const { return end_; }

  // Sends `signal` to the child's process group (the child and whatever it
  // started), only while the child has not been reaped, so that the number
  // can never name someone else's group. Returns whether it was sent.
  bool SignalGroup(int signal);

  // The child's process id while it may be running, -1 otherwise.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<ChildEnd> end_;
};

}  // namespace platform
