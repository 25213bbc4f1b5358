/*
 * Keeps one process-wide clock whose time is the real time since a base point multiplied by a
 * speed factor, added to the clock time at that base. The state sits in a lazily built static
 * behind a mutex, so every reader sees a consistent base and speed. Changing speed or tick count
 * moves the base to now, so later readings continue from the current value.
 */
#include "Clock.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct ClockState {
  std::mutex lock;
  SteadyClock::time_point realBase = SteadyClock::now();
  double clockBaseMs = 0.0;  // clock time at realBase
  double speed = 1.0;

  ClockState() {
#ifdef ZT9300_TEST_HOOKS
    // Child processes of a test rig (the writer started by the updater) take
    // the rig's speed from the environment.
    if (const char* s = std::getenv("ZT9300_CLOCK_SPEED")) {
      char* end = nullptr;
      double f = std::strtod(s, &end);
      // A value that does not parse, or lies outside 1 to 1000, leaves the speed at 1.
      if (end != s && f >= 1.0 && f <= 1000.0) speed = f;
    }
#endif
  }

  double nowMs() {
    std::chrono::duration<double, std::milli> real = SteadyClock::now() - realBase;
    return clockBaseMs + real.count() * speed;
  }
};

ClockState& State() {
  static ClockState state;
  return state;
}

}  // namespace

std::uint32_t GetTickCount() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  double ms = s.nowMs();
  // Going through 64 bits makes the result wrap modulo 2^32: 4294967396 ms reads as 100.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::uint32_t MillisecondsLeft(std::uint32_t deadline) {
  // The signed difference survives the wrap: deadline 10 with now 4294967290 gives 16 ms left.
  const std::int32_t left = static_cast<std::int32_t>(deadline - GetTickCount());
  return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

double ClockSpeed() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.speed;
}

std::uint32_t RealMilliseconds(std::uint32_t ms) {
  if (ms == 0) return 0;
  double real = ms / ClockSpeed();
  // A nonzero wait never rounds down to 0, which callers could take as no wait at all.
  if (real < 1.0) return 1;
  return static_cast<std::uint32_t>(real);
}

std::uint32_t ClockMilliseconds(std::uint32_t realMs) {
  return static_cast<std::uint32_t>(realMs * ClockSpeed());
}

void Sleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  double real = ms / ClockSpeed();
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(real));
}

void SetTickCount(std::uint32_t ticks) {
#ifdef ZT9300_TEST_HOOKS
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.realBase = SteadyClock::now();
  s.clockBaseMs = ticks;
#else
  (void)ticks;
#endif
}

void SetClockSpeed(double factor) {
#ifdef ZT9300_TEST_HOOKS
  if (factor < 1.0) factor = 1.0;
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Rebasing at the current clock time keeps the tick count continuous across the speed change.
  double now = s.nowMs();
  s.realBase = SteadyClock::now();
  s.clockBaseMs = now;
  s.speed = factor;
#else
  (void)factor;
#endif
}

}  // namespace platform
