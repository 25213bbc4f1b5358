// Keeps the machine from going idle or to sleep while a long write runs:
// a logind "idle:sleep" inhibitor taken over the system bus on the first call
// and held until the process ends. Without a system bus (or logind) nothing
// happens, silently; later calls cost nothing.
#pragma once

namespace platform::usb {

void HoldAwake();

// Whether an inhibitor is held (for tests and the log).
bool AwakeHeld();

}  // namespace platform::usb
