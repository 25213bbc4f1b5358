// CPU time of single threads of this process: a worker that spins shows in
// its own figure, apart from the test's polling and the sanitizers' threads,
// which a figure for the whole process would add to it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

inline std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    ids.insert(static_cast<pid_t>(std::atoi(it->path().filename().c_str())));
  return ids;
}

// The threads in `now` that `before` did not have.
inline std::set<pid_t> NewThreads(const std::set<pid_t>& before, const std::set<pid_t>& now) {
  std::set<pid_t> added;
  for (pid_t id : now)
    if (!before.count(id)) added.insert(id);
  return added;
}

// Seconds of CPU the thread has used, to the nanosecond; 0 once it has ended.
// The clock of a thread by its id is the kernel's own encoding (what
// pthread_getcpuclockid gives for a thread handle).
inline double ThreadCpuSeconds(pid_t id) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6u);
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
