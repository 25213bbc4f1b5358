// Stands in for logind in the tests of the shutdown lock: every Inhibit call
// is recorded and answered with one end of a pipe of its own, which the lock
// then owns. The other end, kept here, shows whether the lock still holds:
// it hangs up once the lock's end is closed.
#pragma once

#include "ShutdownLock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

class InhibitRecorder {
 public:
  InhibitRecorder() {
    platform::rig::SetInhibitor([this](const platform::rig::InhibitRequest& request) { return Inhibit(request); });
  }
  ~InhibitRecorder() {
    platform::rig::SetInhibitor(nullptr);
    for (const Call& c : calls_) ::close(c.farEnd);
  }
  InhibitRecorder(const InhibitRecorder&) = delete;
  InhibitRecorder& operator=(const InhibitRecorder&) = delete;

  std::vector<platform::rig::InhibitRequest> Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<platform::rig::InhibitRequest> out;
    for (const Call& c : calls_) out.push_back(c.request);
    return out;
  }

  // The locks taken so far that still hold.
  int Held() const {
    std::lock_guard<std::mutex> hold(lock_);
    int held = 0;
    for (const Call& c : calls_) {
      pollfd p{c.farEnd, POLLIN, 0};
      held += ::poll(&p, 1, 0) == 0 ? 1 : 0;
    }
    return held;
  }

 private:
  struct Call {
    platform::rig::InhibitRequest request;
    int farEnd;
  };

  int Inhibit(const platform::rig::InhibitRequest& request) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back({request, fds[0]});
    return fds[1];
  }

  mutable std::mutex lock_;
  std::vector<Call> calls_;
};
