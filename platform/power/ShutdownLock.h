// Holds off shutdown, reboot, sleep and the idle action while a board is
// written: a board stopped half way no longer boots. The lock is a logind
// inhibitor ("shutdown:sleep:idle", mode "block"), as package managers take
// one over a transaction; logind refuses a shutdown or reboot while it is
// held, unless told to ignore inhibitors. Where logind cannot be reached
// (no system bus, no logind, the call refused) nothing is held and the write
// goes on as without it.
#pragma once

#include <functional>
#include <string>

namespace platform {

class ShutdownLock {
 public:
  // Takes the lock: `who` names the program, `why` the write, both shown by
  // "systemd-inhibit --list" and in logind's refusal of a shutdown. The call
  // waits for logind's answer at most a couple of seconds.
  ShutdownLock(const char* who, const char* why);
  // Gives the lock back.
  ~ShutdownLock();

  ShutdownLock(const ShutdownLock&) = delete;
  ShutdownLock& operator=(const ShutdownLock&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  // logind holds the lock while this descriptor is open.
  int fd_ = -1;
};

// What the lock asks logind for.
inline constexpr char kShutdownLockWhat[] = "shutdown:sleep:idle";
inline constexpr char kShutdownLockMode[] = "block";

namespace rig {

// One org.freedesktop.login1.Manager.Inhibit call.
struct InhibitRequest {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
};

// Test rigs: from now on the locks' Inhibit calls go to `inhibit` instead of
// logind. It returns a descriptor that the lock then owns and closes when it
// gives the lock back, or -1 for a call that holds nothing. nullptr gives the
// calls back to logind. A build without test hooks ignores it.
void SetInhibitor(std::function<int(const InhibitRequest&)> inhibit);

}  // namespace rig
}  // namespace platform
