// Inside the device layer: the two kinds of interface behind the receiver's
// class, each an opened Device with one request in flight at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceIo.h"

namespace platform::usb {

class Device {
 public:
  virtual ~Device() = default;
  // Starts one request; false (SetFailure done) when it cannot be issued.
  // `control` is the 8-byte block of a bulk request (zeros for others), `in`
  // the input of any other request.
  virtual bool Start(std::uint32_t code, const std::uint8_t* control, const void* in,
                     std::uint32_t inSize, void* data, std::uint32_t dataSize) = 0;
  // Waits for the started request until the clock tick `deadline` and leaves
  // it under way when it has not completed by then: true once it has
  // completed (well or not), so that Finish takes its result at once.
  virtual bool Await(std::uint32_t deadline) = 0;
  // Waits for the started request until the clock tick `deadline`; false
  // (SetFailure done) when it failed or the wait expired (then cancelled). A
  // bulk request that failed has put nothing into the caller's buffer, and
  // *transferred is 0.
  virtual bool Finish(std::uint32_t deadline, std::uint32_t* transferred) = 0;
  // Ends the started request early, waiting for the cancellation at most
  // until `deadline`; its answer is dropped, and the caller's data buffer is
  // never written after this returns. True when the link stays usable;
  // false when a late answer could still come and be taken for a later
  // reply, so the link must end.
  virtual bool Cancel(std::uint32_t deadline) = 0;
  // Lets go of what stands behind the handle (a USB device is released and
  // closed, the simulator's socket closed); nothing of it is used again.
  virtual void Release() = 0;

  // Set once a failed transfer has ended the link: every later request on
  // this handle fails at once, until it is closed and the device opened again.
  bool ended = false;
  // The bulk request under way (0 when none, or another kind): a bulk read
  // may complete in several pieces.
  std::uint32_t bulkCode = 0;
  std::uint8_t* readData = nullptr;
  std::uint32_t readLength = 0;
  std::uint8_t readControl[8] = {};
};

// Failure of an open or a request, with the text that names its cause.
void SetFailure(std::uint32_t error, const std::string& detail);

namespace libusb_side {
// Paths ("usb:BBB:DDD:I") of the present USB devices of the receiver's class.
// `note` (when not empty) says which device was taken of several, or why a
// malformed ZT9300K_USB_ID took none.
std::vector<std::string> ListInterfaces(std::string* note);
// nullptr with SetFailure when the path cannot be opened.
std::unique_ptr<Device> Open(const std::string& path);
}  // namespace libusb_side

namespace sim_side {
inline constexpr const char* kPathPrefix = "sim:";
// The simulator link's path when ZT9300K_USB_SIM is set.
std::vector<std::string> ListInterfaces();
std::unique_ptr<Device> Open(const std::string& path);
}  // namespace sim_side

namespace file_side {
std::unique_ptr<Device> Open(const std::string& path);
}  // namespace file_side

}  // namespace platform::usb
