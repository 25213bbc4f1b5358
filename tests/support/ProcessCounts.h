// The threads and open descriptors of this process, as /proc lists them: what
// an opening of the port must give back when it is closed.
#pragma once

#include "Clock.h"
#include "MessageBox.h"

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <system_error>

// Calls `visit` with each entry of a /proc folder (none when it cannot be read).
template <class Visit>
void ForEachProcEntry(const char* folder, Visit visit) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) visit(*it);
}

// The ids of this process's threads.
inline std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  ForEachProcEntry("/proc/self/task", [&](const std::filesystem::directory_entry& e) {
    ids.insert(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  });
  return ids;
}

// The threads in `now` that `before` did not have.
inline std::set<pid_t> NewThreads(const std::set<pid_t>& before, const std::set<pid_t>& now) {
  std::set<pid_t> added;
  for (pid_t id : now)
    if (!before.count(id)) added.insert(id);
  return added;
}

struct ProcessCounts {
  int threads = 0;
  int descriptors = 0;  // the listing's own descriptor included, the same every time

  bool operator==(const ProcessCounts&) const = default;

  static ProcessCounts Now() {
    int descriptors = 0;
    ForEachProcEntry("/proc/self/fd", [&](const std::filesystem::directory_entry&) { ++descriptors; });
    return {static_cast<int>(ThreadIds().size()), descriptors};
  }
};

inline std::ostream& operator<<(std::ostream& os, const ProcessCounts& c) {
  return os << c.threads << " threads, " << c.descriptors << " descriptors";
}

// The counts before and after `times` runs of `cycle`, which returns false to
// stop early (a failed assertion). It runs once before the first count: what
// it makes for the whole process (the event loop's, the sanitizers' own) is
// no leak. The second count is taken again for up to a second while it
// differs, since threads told to end still take their own short pauses.
struct CycleCounts {
  ProcessCounts before, after;
  bool completed = false;
};

template <class Cycle>
CycleCounts CountAroundCycles(int times, Cycle cycle) {
  CycleCounts c;
  if (!cycle()) return c;
  platform::rig::WaitUntil([] { return false; }, 1);  // what the first cycle posted
  c.before = ProcessCounts::Now();
  for (int i = 0; i < times; ++i) {
    if (!cycle()) return c;
  }
  platform::rig::WaitUntil([&] { return (c.after = ProcessCounts::Now()) == c.before; },
                           int(platform::RealMilliseconds(1000)));
  c.completed = true;
  return c;
}
