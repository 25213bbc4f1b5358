// The one clock of both programs. Every tick count, sleep and timer interval goes
// through it, so that test rigs can run time faster than the wall clock; the
// shipped programs always run at real time.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, unsigned 32-bit, wrapping like the
// tick counter the code was written for. Compare with unsigned differences.
std::uint32_t GetTickCount();

// Blocks the calling thread for `ms` clock milliseconds.
void Sleep(std::uint32_t ms);

// Clock milliseconds left until the tick `deadline` (0 once it has passed),
// across the wrap.
std::uint32_t MillisecondsLeft(std::uint32_t deadline);

// The real-time length of `ms` clock milliseconds, at least 1 when ms > 0.
// Used for timer intervals and for waits with a time limit.
std::uint32_t RealMilliseconds(std::uint32_t ms);

// Clock milliseconds that pass in `realMs` real milliseconds.
std::uint32_t ClockMilliseconds(std::uint32_t realMs);

// How many times faster than real time the clock runs (1 unless a test changed it).
double ClockSpeed();

// Test rigs only: run the clock `factor` times faster (factor >= 1). The tick
// count stays continuous across a change. In a build without test hooks the
// call is accepted and ignored, so a shipped program cannot be sped up.
void SetClockSpeed(double factor);

// Test rigs only: the tick count goes on from `ticks` now, at the same speed
// (a rig starts it just below 2^32 to run its code across the wrap). In a
// build without test hooks the call is accepted and ignored.
void SetTickCount(std::uint32_t ticks);

}  // namespace platform
