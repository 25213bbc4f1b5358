// CPU time of this process and of single threads of it: a worker that spins
// shows in its own figure, apart from the test's polling and the sanitizers'
// threads, which the figure for the whole process adds to it.
#pragma once

#include <sys/types.h>
#include <time.h>

inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Every thread of the process together, to the nanosecond.
inline double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// Seconds of CPU the thread has used, to the nanosecond; 0 once it has ended.
// The clock of a thread by its id is the kernel's own encoding (what
// pthread_getcpuclockid gives for a thread handle).
inline double ThreadCpuSeconds(pid_t id) {
  return CpuSeconds(static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6u));
}
