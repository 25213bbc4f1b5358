#include "ShutdownLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#ifdef ZT9300_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace platform {
namespace {

std::function<int(const rig::InhibitRequest&)>& RigInhibitor() {
  static std::function<int(const rig::InhibitRequest&)> inhibit;
  return inhibit;
}

#ifdef ZT9300_HAVE_SDBUS
int InhibitThroughLogind(const rig::InhibitRequest& request) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  int fd = -1;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
      sd_bus_message_append(call, "ssss", request.what.c_str(), request.who.c_str(), request.why.c_str(),
                            request.mode.c_str()) >= 0 &&
      // A bus without logind must not hold the write up.
      sd_bus_call(bus, call, 2 * 1000 * 1000, &error, &reply) >= 0) {
    int held = -1;
    // The reply owns its descriptor. The copy is closed on exec: a program
    // started meanwhile (the decoder-board writer) must not hold the lock on.
    if (sd_bus_message_read(reply, "h", &held) >= 0 && held >= 0) fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return fd;
}
#else
int InhibitThroughLogind(const rig::InhibitRequest&) { return -1; }
#endif

}  // namespace

ShutdownLock::ShutdownLock(const char* who, const char* why) {
  const rig::InhibitRequest request{kShutdownLockWhat, who, why, kShutdownLockMode};
  const auto& inhibit = RigInhibitor();
  fd_ = inhibit ? inhibit(request) : InhibitThroughLogind(request);
}

ShutdownLock::~ShutdownLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace rig {

void SetInhibitor(std::function<int(const InhibitRequest&)> inhibit) {
#ifdef ZT9300_TEST_HOOKS
  RigInhibitor() = std::move(inhibit);
#else
  (void)inhibit;
#endif
}

}  // namespace rig
}  // namespace platform
