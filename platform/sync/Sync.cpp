/*
 * Implements the event and the re-entrant mutex with one std::mutex and one condition variable
 * each. Every change of state happens under that lock, and the condition variable is notified only
 * after the lock is released. Both kinds of timed wait go through WaitFor, which turns clock
 * milliseconds into a real wait.
 */
#include "Sync.h"

#include <chrono>

#include "Clock.h"

namespace platform::sync {
namespace {

// Waits on `cv` until `ready()` holds; false when `ms` clock milliseconds
// pass first.
template <class Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& guard, std::uint32_t ms, Ready ready) {
  // kInfinite skips any deadline; the predicate form of wait also absorbs spurious wake-ups.
  if (ms == kInfinite) {
    cv.wait(guard, ready);
    return true;
  }
  // Zero stays zero, so Wait(0) only tests the predicate once; other values pass through
  // RealMilliseconds.
  auto real = std::chrono::milliseconds(ms == 0 ? 0 : platform::RealMilliseconds(ms));
  return cv.wait_for(guard, real, ready);
}

}  // namespace

void Event::Set() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    signalled_ = true;
  }
  // A manual event stays signalled, so every waiter may go; an auto event is taken by one wait, so
  // waking more would be wasted.
  if (manual_) {
    changed_.notify_all();
  } else {
    changed_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  signalled_ = false;
}

bool Event::Wait(std::uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!WaitFor(changed_, guard, ms, [this] { return signalled_; })) return false;
  // Cleared under the same lock in which it was seen, so each Set of an auto event lets exactly
  // one wait succeed.
  if (!manual_) signalled_ = false;
  return true;
}

bool Mutex::Wait(std::uint32_t ms) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(lock_);
  // The owner taking it again only counts up; it never waits on itself.
  if (count_ > 0 && owner_ == self) {
    ++count_;
    return true;
  }
  if (!WaitFor(freed_, guard, ms, [this] { return count_ == 0; })) return false;
  owner_ = self;
  count_ = 1;
  return true;
}

bool Mutex::Release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    // Only the release that brings the count to 0 clears the owner and wakes a waiter.
    if (--count_ > 0) return true;
    owner_ = std::thread::id{};
  }
  freed_.notify_one();
  return true;
}

bool Mutex::IsFree() {
  std::lock_guard<std::mutex> guard(lock_);
  return count_ == 0;
}

}  // namespace platform::sync
