/*
 * Gives the writer's transport a file-and-request interface over the backends. GetClassDevs takes
 * a snapshot of interface paths, and CreateDeviceFile opens one by its prefix as a Device whose
 * pointer is the handle. DeviceIoControl or ReadFile starts a request and marks its Overlapped
 * pending; GetOverlappedResult or CancelIo ends it, optionally after WaitForCompletion. The
 * handle's bulkCode, readData, readLength and readControl carry a bulk read from its start to its
 * completion, where missing bytes are asked for piece by piece. A failure ends the link through
 * EndLink, after which each request fails before reaching the device.
 */
#include "DeviceIo.h"

#include <cstring>
#include <new>

#include "Backend.h"
#include "Clock.h"

namespace platform::usb {
namespace {

// Kept per thread, so a failure on one thread's request never shows in another thread's
// GetLastError or detail.
thread_local std::uint32_t t_lastError = kErrorSuccess;
thread_local std::string t_lastDetail;

// Text for an error that has no detail of its own; an unlisted number such as 38 gives "error 38".
std::string DefaultDetail(std::uint32_t error) {
  switch (error) {
    case kErrorSuccess: return "no error";
    case kErrorInvalidFunction: return "request not supported by the device";
    case kErrorFileNotFound: return "device not found";
    case kErrorAccessDenied: return "permission denied";
    case kErrorInvalidHandle: return "device not open";
    case kErrorNotEnoughMemory: return "out of memory";
    case kErrorGenFailure: return "request failed";
    case kErrorInvalidParameter: return "invalid parameter";
    case kErrorInsufficientBuffer: return "buffer too small";
    case kErrorBusy: return "device busy";
    case kErrorNoMoreItems: return "no more interfaces";
    case kErrorIoIncomplete: return "request still under way";
    case kErrorIoPending: return "request pending";
    case kErrorDeviceNotConnected: return "device not connected";
    case kErrorTimeout: return "no answer in time";
    default: return "error " + std::to_string(error);
  }
}

}  // namespace

bool operator==(const InterfaceClass& a, const InterfaceClass& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::uint32_t GetLastError() { return t_lastError; }

void SetLastError(std::uint32_t error) {
  t_lastError = error;
  // Clearing the detail keeps an earlier failure's text from being shown for this new error.
  t_lastDetail.clear();
}

std::string LastErrorDetail() { return t_lastDetail.empty() ? DefaultDetail(t_lastError) : t_lastDetail; }

void SetFailure(std::uint32_t error, const std::string& detail) {
  t_lastError = error;
  t_lastDetail = detail;
}

// --- present interfaces ------------------------------------------------------

struct DeviceInfoSet {
  std::vector<std::string> paths;
  std::string note;
};

DeviceInfoSet* GetClassDevs(const InterfaceClass& cls) {
  auto* set = new (std::nothrow) DeviceInfoSet;
  if (!set) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // Only the receiver's class has interfaces; USB paths come first and the simulator's are
  // appended, so its index follows every USB device.
  if (cls == kReceiverInterfaceClass) {
    set->paths = libusb_side::ListInterfaces(&set->note);
    for (auto& p : sim_side::ListInterfaces()) set->paths.push_back(std::move(p));
  }
  // An empty set is still a success: the caller finds it empty when index 0 already gives
  // kErrorNoMoreItems.
  SetLastError(kErrorSuccess);
  return set;
}

bool EnumDeviceInterfaces(DeviceInfoSet* set, const InterfaceClass& cls, std::uint32_t index,
                          InterfaceData* data) {
  if (!set || !data || data->cbSize != sizeof(InterfaceData)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (index >= set->paths.size()) {
    SetLastError(kErrorNoMoreItems);
    return false;
  }
  data->InterfaceClassGuid = cls;
  data->Flags = 1;
  data->Index = index;
  return true;
}

bool GetDeviceInterfacePath(DeviceInfoSet* set, const InterfaceData& data, char* path,
                            std::uint32_t pathSize, std::uint32_t* requiredSize) {
  if (!set || data.Index >= set->paths.size()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string& p = set->paths[data.Index];
  // The size counts the terminating zero: "usb:001:004:0" has 13 characters and needs 14.
  std::uint32_t need = static_cast<std::uint32_t>(p.size() + 1);
  // Reported before the room check, so a first call with a null path learns the size to allocate.
  if (requiredSize) *requiredSize = need;
  if (!path || pathSize < need) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(path, p.c_str(), need);
  return true;
}

void DestroyDeviceInfoList(DeviceInfoSet* set) { delete set; }

std::string DeviceInfoSetNote(const DeviceInfoSet* set) { return set ? set->note : std::string(); }

// --- opened devices ----------------------------------------------------------

DeviceHandle CreateDeviceFile(const char* path) {
  if (!path) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  std::string p(path);
  std::unique_ptr<Device> device;
  // rfind at position 0 is a prefix test; a path starting with neither "sim:" nor "usb:" is not
  // found.
  if (p.rfind(sim_side::kPathPrefix, 0) == 0) {
    device = sim_side::Open(p);
  } else if (p.rfind("usb:", 0) == 0) {
    device = libusb_side::Open(p);
  } else {
    SetFailure(kErrorFileNotFound, "no such device interface: " + p);
  }
  // Ownership passes to the caller as the raw handle; CloseDeviceHandle deletes it through
  // Device's virtual destructor.
  return device ? device.release() : kInvalidHandle;
}

bool CloseDeviceHandle(DeviceHandle handle) {
  if (handle == kInvalidHandle) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  delete handle;
  return true;
}

// Only a flag: ReportPending clears signalled, and completion or cancellation sets it; this layer
// never waits on it.
struct Event {
  bool manualReset;
  bool signalled;
};

Event* CreateEvent(bool manualReset, bool initialState) {
  return new (std::nothrow) Event{manualReset, initialState};
}

void CloseEvent(Event* event) { delete event; }

namespace {

std::uint32_t ControlLength(const std::uint8_t* control) {
  // Bytes 4 to 7 of the control block hold the length, low byte first: 00 02 00 00 gives 512.
  return control[4] | (control[5] << 8) | (control[6] << 16) | (static_cast<std::uint32_t>(control[7]) << 24);
}

void SetControlLength(std::uint8_t* control, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) control[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// A failed request ends the link (see DeviceIoControl); the failure's own
// cause stays the last error.
void EndLink(DeviceHandle handle) {
  // Saved before Release and restored after it, since Release runs backend code that shares this
  // thread-local state.
  std::uint32_t error = t_lastError;
  std::string detail = t_lastDetail;
  handle->Release();
  handle->ended = true;
  t_lastError = error;
  t_lastDetail = detail;
}

// A request under way: its event is reset, and the caller learns it as the
// error that says so, to wait for it with GetOverlappedResult.
bool ReportPending(Overlapped* ol) {
  if (ol->hEvent) ol->hEvent->signalled = false;
  ol->pending = true;
  SetLastError(kErrorIoPending);
  return false;
}

}  // namespace

bool DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                     void* data, std::uint32_t dataSize, std::uint32_t* returned, Overlapped* ol) {
  if (returned) *returned = 0;
  if (handle == kInvalidHandle || !ol) {
    SetLastError(handle == kInvalidHandle ? kErrorInvalidHandle : kErrorInvalidParameter);
    return false;
  }
  if (handle->ended) {
    SetFailure(kErrorDeviceNotConnected, "the link ended at a failed transfer; it is opened again by the next connect");
    return false;
  }
  if (ol->pending) {  // one request at a time per device
    SetLastError(kErrorBusy);
    return false;
  }
  // The bulk requests carry the 8-byte control block; others only their input.
  std::uint8_t control[8] = {};
  bool bulk = code == kRequestBulkWrite || code == kRequestBulkRead;
  if (bulk) {
    // A bulk request without a full 8-byte block is refused before any handle state is touched.
    if (!in || inSize < sizeof control) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    std::memcpy(control, in, sizeof control);
  }
  // Reset for every request, so the state of an earlier bulk read cannot steer
  // GetOverlappedResult's piece loop for this one.
  handle->bulkCode = bulk ? code : 0;
  handle->readData = nullptr;
  handle->readLength = 0;
  if (code == kRequestBulkRead) {
    handle->readData = static_cast<std::uint8_t*>(data);
    // The read never asks beyond the caller's buffer: a block naming 512 bytes with a 256-byte
    // buffer gives readLength 256.
    handle->readLength = ControlLength(control) < dataSize ? ControlLength(control) : dataSize;
    // Kept so that each further piece reuses this block with only its length changed.
    std::memcpy(handle->readControl, control, sizeof control);
  }
  if (!handle->Start(code, control, bulk ? nullptr : in, bulk ? 0 : inSize, data, dataSize)) {
    // Start has already set the failure; clearing bulkCode and ending the link make later requests
    // fail at once.
    handle->bulkCode = 0;
    EndLink(handle);
    return false;
  }
  return ReportPending(ol);
}

bool GetOverlappedResult(DeviceHandle handle, Overlapped* ol, std::uint32_t* returned,
                         std::uint32_t waitMs) {
  if (returned) *returned = 0;
  if (handle == kInvalidHandle || !ol || !ol->pending) {
    SetLastError(handle == kInvalidHandle ? kErrorInvalidHandle : kErrorInvalidParameter);
    return false;
  }
  // One deadline serves the first piece and every further one, so the whole read is bounded by
  // waitMs.
  std::uint32_t deadline = GetTickCount() + waitMs;
  std::uint32_t transferred = 0;
  bool ok = handle->Finish(deadline, &transferred);
  // A reply may come in several pieces (a USB transfer ends at the device's
  // first short packet): the rest is asked for until all of it has come.
  while (ok && handle->bulkCode == kRequestBulkRead && transferred < handle->readLength) {
    // Checked before each further piece, so a device sending empty pieces cannot hold the loop
    // past the deadline.
    if (MillisecondsLeft(deadline) == 0) {
      SetFailure(kErrorTimeout, "reply incomplete in time: " + std::to_string(transferred) + " of " +
                                    std::to_string(handle->readLength) + " bytes");
      ok = false;
      break;
    }
    // Only the missing bytes are asked for, into the buffer just past those received: with
    // readLength 512 and 64 received, 448 go to readData + 64.
    std::uint32_t rest = handle->readLength - transferred;
    std::uint8_t control[8];
    std::memcpy(control, handle->readControl, sizeof control);
    SetControlLength(control, rest);
    std::uint32_t piece = 0;
    ok = handle->Start(kRequestBulkRead, control, nullptr, 0, handle->readData + transferred, rest) &&
         handle->Finish(deadline, &piece);
    // Capped at rest, so transferred never exceeds readLength whatever a backend reports.
    transferred += piece < rest ? piece : rest;
    if (ok && piece == 0) platform::Sleep(1);  // an empty piece: give the device a moment
  }
  // A read that fails leaves none of its bytes behind: the pieces that came
  // before the failure are no reply either.
  if (!ok && handle->bulkCode == kRequestBulkRead && transferred > 0) {
    std::memset(handle->readData, 0, transferred);
    transferred = 0;
  }
  handle->bulkCode = 0;
  handle->readData = nullptr;
  if (!ok) EndLink(handle);
  ol->pending = false;
  ol->transferred = transferred;
  // Taken after EndLink, which restored the failure's own error.
  ol->result = ok ? kErrorSuccess : t_lastError;
  if (ol->hEvent) ol->hEvent->signalled = true;
  if (returned) *returned = transferred;
  // Success replaces the kErrorIoPending that ReportPending left.
  if (ok) SetLastError(kErrorSuccess);
  return ok;
}

bool ReadFile(DeviceHandle handle, void* buffer, std::uint32_t size, std::uint32_t* returned,
              Overlapped* ol) {
  if (returned) *returned = 0;
  // A null buffer is accepted only for a zero-size read.
  if (handle == kInvalidHandle || !ol || (!buffer && size)) {
    SetLastError(handle == kInvalidHandle ? kErrorInvalidHandle : kErrorInvalidParameter);
    return false;
  }
  if (handle->ended) {
    SetFailure(kErrorDeviceNotConnected, "the link ended at a failed transfer; it is opened again by the next connect");
    return false;
  }
  if (ol->pending) {
    SetLastError(kErrorBusy);
    return false;
  }
  handle->bulkCode = 0;  // completes with what the transfer delivered, in one piece
  handle->readData = nullptr;
  const std::uint8_t control[8] = {};
  // Only a placeholder here: the USB backend builds its own block from the stream endpoint and the
  // size.
  if (!handle->Start(kRequestPlainRead, control, nullptr, 0, buffer, size)) {
    EndLink(handle);
    return false;
  }
  return ReportPending(ol);
}

bool WaitForCompletion(DeviceHandle handle, Overlapped* ol, std::uint32_t waitMs) {
  if (handle == kInvalidHandle || !ol || !ol->pending) {
    SetLastError(handle == kInvalidHandle ? kErrorInvalidHandle : kErrorInvalidParameter);
    return false;
  }
  // On expiry Await leaves the request under way, so ol stays pending and GetOverlappedResult or
  // CancelIo must still end it.
  if (handle->Await(GetTickCount() + waitMs)) return true;
  SetLastError(kErrorIoIncomplete);
  return false;
}

bool CancelIo(DeviceHandle handle, Overlapped* ol, std::uint32_t waitMs) {
  // With nothing to cancel, the link counts as usable.
  if (handle == kInvalidHandle || !ol || !ol->pending) return true;
  // Cleared first, so no later piece loop can write into the buffer of the cancelled read.
  handle->bulkCode = 0;
  handle->readData = nullptr;
  const bool usable = handle->Cancel(GetTickCount() + waitMs);
  // A link that has already ended was released before, so EndLink is not run a second time.
  if (!usable && !handle->ended) {
    SetFailure(kErrorTimeout, "a cancelled request could still be answered: the link ended");
    EndLink(handle);
  }
  ol->pending = false;
  ol->transferred = 0;
  // A cancelled request is recorded as timed out with nothing delivered.
  ol->result = kErrorTimeout;
  if (ol->hEvent) ol->hEvent->signalled = true;
  return usable;
}

bool LinkEnded(DeviceHandle handle) { return handle == kInvalidHandle || handle->ended; }

DeviceHandle CreateStreamFile(const char* path) {
  if (!path) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  // file_side::Open sets the failure itself when it returns nullptr; unlike CreateDeviceFile,
  // there is no dispatch on a path prefix.
  std::unique_ptr<Device> device = file_side::Open(path);
  return device ? device.release() : kInvalidHandle;
}

}  // namespace platform::usb
