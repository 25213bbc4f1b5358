// Waitable objects in the shape the device object's stream side is written
// against: something to wait on (with or without a time limit), an event that
// is set and taken, and a mutex that a thread waits for and releases. Built on
// std::mutex and condition variables; timed waits are clock milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform::sync {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Waits until the object is signalled (and takes it, where taking applies);
  // false when `ms` clock milliseconds passed first. kInfinite waits forever.
  virtual bool Wait(std::uint32_t ms = kInfinite) = 0;
};

// An event: auto-reset (one wait takes the signal) or manual-reset (stays
// signalled until Reset).
class Event final : public Waitable {
 public:
  explicit Event(bool manualReset = false, bool initialState = false)
      : manual_(manualReset), signalled_(initialState) {}
  void Set();
  void Reset();
  bool Wait(std::uint32_t ms = kInfinite) override;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  const bool manual_;
  bool signalled_;
};

// A mutex owned by the thread that took it; the owner may take it again and
// releases it as often as it took it. Release by a thread that does not own
// it is refused.
class Mutex final : public Waitable {
 public:
  bool Wait(std::uint32_t ms = kInfinite) override;
  bool Release();
  // True while no thread owns it (for owners that check how a stream ended).
  bool IsFree();

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::thread::id owner_{};
  unsigned count_ = 0;
};

}  // namespace platform::sync
