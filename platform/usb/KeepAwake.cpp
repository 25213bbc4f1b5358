/*
 * Takes one idle-and-sleep inhibitor from logind on the first HoldAwake and keeps its descriptor
 * in a function-local static until process exit, whose destructor closes it and so ends the
 * inhibition. The tried flag makes later calls return at once, even after a failure.
 */
#include "KeepAwake.h"

#include <unistd.h>

#ifdef ZT9300_HAVE_SDBUS
#include <fcntl.h>
#include <systemd/sd-bus.h>
#endif

namespace platform::usb {
namespace {

struct Inhibitor {
  bool tried = false;
  int fd = -1;
  ~Inhibitor() {
    if (fd >= 0) ::close(fd);
  }
};

Inhibitor& TheInhibitor() {
  static Inhibitor inhibitor;
  return inhibitor;
}

#ifdef ZT9300_HAVE_SDBUS
int TakeInhibitor() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  int fd = -1;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
      sd_bus_message_append(call, "ssss", "idle:sleep", "ZT9300KWriterCmd",
                            "Writing the digital decoder board", "block") >= 0 &&
      // A bus without logind must not hold the writer up.
      sd_bus_call(bus, call, 2 * 1000 * 1000, &error, &reply) >= 0) {
    int held = -1;
    // The descriptor in the reply belongs to the message, so it is duplicated (at 3 or above,
    // close-on-exec) to outlive the unref below.
    if (sd_bus_message_read(reply, "h", &held) >= 0 && held >= 0) fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return fd;
}
#else
// Without sd-bus no inhibitor is ever held, and AwakeHeld stays false.
int TakeInhibitor() { return -1; }
#endif

}  // namespace

void HoldAwake() {
  Inhibitor& inhibitor = TheInhibitor();
  if (inhibitor.tried) return;
  inhibitor.tried = true;
  inhibitor.fd = TakeInhibitor();
}

bool AwakeHeld() { return TheInhibitor().fd >= 0; }

}  // namespace platform::usb
