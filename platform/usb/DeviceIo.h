// Device interfaces and I/O requests: the small layer through which the
// decoder-board writer finds the receiver's USB interface and talks to it.
// It has the shape the writer's transport is written against: list the present
// interfaces of one interface class, read each one's path, open a path, issue
// a request with an 8-byte control block and a data buffer, then wait for its
// completion (bounded here, by the platform clock).
//
// Two kinds of interface stand behind the receiver's class:
//  - USB devices (libusb-1.0) with an interface that has a bulk OUT endpoint
//    0x02 and a bulk IN endpoint 0x88; when ZT9300K_USB_ID holds "vvvv:pppp"
//    only devices with those ids;
//  - the simulator link: when ZT9300K_USB_SIM names a Unix stream socket it is
//    one more interface, enumerated after the USB devices.
// A recorded I/Q stream file can also be opened as a device: it serves plain
// reads only.
#pragma once

#include <cstdint>
#include <string>

namespace platform::usb {

struct InterfaceClass {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

bool operator==(const InterfaceClass& a, const InterfaceClass& b);

// The device-interface class of the receiver's USB driver.
inline constexpr InterfaceClass kReceiverInterfaceClass = {
    0x85B1C8D2, 0xC9DD, 0x4251, {0x85, 0x44, 0xAA, 0x53, 0xE1, 0xE6, 0xDC, 0xCE}};

// Error numbers of this layer (the values the writer's code was written for).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorIoIncomplete = 996;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// The calling thread's last error of this layer, and a text that names the
// cause of the last failed open or request ("permission denied on
// /dev/bus/usb/001/004", "connection refused") for the log.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);
std::string LastErrorDetail();

// Request codes of the receiver's driver.
inline constexpr std::uint32_t kRequestBulkWrite = 0x228001;
inline constexpr std::uint32_t kRequestBulkRead = 0x228006;
// The I/Q side's one-byte control requests (the driver's functions 2 and 5).
inline constexpr std::uint32_t kRequestByteControl2 = 0x228008;
inline constexpr std::uint32_t kRequestByteControl5 = 0x228014;
// A plain read of the I/Q stream (ReadFile): no control block, no request
// code of the driver; 0 is its code inside this layer and on the simulator link.
inline constexpr std::uint32_t kRequestPlainRead = 0;

// --- present interfaces of a class -----------------------------------------

struct DeviceInfoSet;  // a snapshot of the present interfaces

struct InterfaceData {
  std::uint32_t cbSize = sizeof(InterfaceData);
  InterfaceClass InterfaceClassGuid{};
  std::uint32_t Flags = 0;
  std::uint32_t Index = 0;  // position in its set
};

// nullptr (last error set) when the set cannot be made. A class other than
// the receiver's has no interfaces.
DeviceInfoSet* GetClassDevs(const InterfaceClass& cls);
// false with kErrorNoMoreItems after the last interface.
bool EnumDeviceInterfaces(DeviceInfoSet* set, const InterfaceClass& cls, std::uint32_t index,
                          InterfaceData* data);
// The interface's path, zero-terminated, into path (pathSize bytes). Without
// room (path null or too small): false, kErrorInsufficientBuffer, and
// *requiredSize (when given) the size needed.
bool GetDeviceInterfacePath(DeviceInfoSet* set, const InterfaceData& data, char* path,
                            std::uint32_t pathSize, std::uint32_t* requiredSize);
void DestroyDeviceInfoList(DeviceInfoSet* set);
// What the log should know about the set, or nothing: of several matching
// USB devices only one is in the set (the first enumerated without
// ZT9300K_USB_ID, else the last), and this names it by bus and address; a
// malformed ZT9300K_USB_ID leaves every USB device out, and this says why.
std::string DeviceInfoSetNote(const DeviceInfoSet* set);

// --- opened devices and requests -------------------------------------------

class Device;
using DeviceHandle = Device*;
inline constexpr DeviceHandle kInvalidHandle = nullptr;

// kInvalidHandle (last error and detail set) when the path cannot be opened.
DeviceHandle CreateDeviceFile(const char* path);
bool CloseDeviceHandle(DeviceHandle handle);

struct Event;
// A completion event of a request; nullptr when it cannot be made.
Event* CreateEvent(bool manualReset, bool initialState);
void CloseEvent(Event* event);

struct Overlapped {
  Event* hEvent = nullptr;
  bool pending = false;        // issued and not yet waited for
  std::uint32_t result = 0;    // error of the completed request
  std::uint32_t transferred = 0;
};

// Issues `code` with the control block `in` (the 8-byte BulkIo for the bulk
// requests) and the data buffer. Returns false with kErrorIoPending when the
// request is under way (wait for it with GetOverlappedResult), or false with
// another error when it could not be issued.
//
// A bulk transfer that fails, or whose wait expires, ends the link on both
// kinds of interface: the device behind the handle is let go at once, and
// every later request on the handle fails at once without reaching it, until
// the handle is closed and the device found and opened afresh. So an answer
// that comes late is never taken for the reply to a later request.
bool DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                     void* data, std::uint32_t dataSize, std::uint32_t* returned, Overlapped* ol);

// Waits at most `waitMs` clock milliseconds for the request of `ol` to
// complete. An expired wait cancels the request and fails with kErrorTimeout.
// A bulk read completes once all its requested bytes have come, in as many
// pieces as the device sends them; fewer when the wait expires is a failure.
// A bulk read that fails delivers nothing, whatever came before the failure:
// *returned is 0, and the bytes of earlier pieces are cleared to zero.
bool GetOverlappedResult(DeviceHandle handle, Overlapped* ol, std::uint32_t* returned,
                         std::uint32_t waitMs);

// --- the I/Q stream ----------------------------------------------------------

// Starts a plain read of up to `size` stream bytes into `buffer`: on USB a
// bulk IN transfer from the stream endpoint (ZT9300K_IQ_ENDPOINT, hexadecimal,
// else the interface's first bulk IN endpoint other than 0x88); on a stream
// file the file's next bytes. Same results as DeviceIoControl; the read
// completes with the bytes delivered (a read of none fails, kErrorHandleEof).
bool ReadFile(DeviceHandle handle, void* buffer, std::uint32_t size, std::uint32_t* returned,
              Overlapped* ol);

// Waits at most `waitMs` clock milliseconds for the request of `ol` to
// complete and, unlike GetOverlappedResult, leaves it under way when it has
// not: true once it has completed (GetOverlappedResult then gives its result
// without waiting), false with kErrorIoIncomplete while it is still under
// way. A bulk read's first piece counts here; GetOverlappedResult asks for
// the rest.
bool WaitForCompletion(DeviceHandle handle, Overlapped* ol, std::uint32_t waitMs);

// Cancels the outstanding request of `ol`, waiting at most `waitMs` clock
// milliseconds for the cancellation; its answer is dropped and its buffer
// free once this returns. True when the link stays usable (on USB, once the
// cancelled transfer has come back); false when it had to end because a late
// answer could still come and be taken for a later reply (the simulator
// link, unless the whole answer had already come), or the cancellation did
// not come back in time.
bool CancelIo(DeviceHandle handle, Overlapped* ol, std::uint32_t waitMs);

// True when no request on `handle` reaches the device any more: a failed
// transfer or a cancellation has ended its link (or there is no handle), and
// only a fresh open does.
bool LinkEnded(DeviceHandle handle);

// Opens a recorded stream file for reading as a device: an existing regular
// file only, opened without blocking, so that reads of it end in bounded time.
// kInvalidHandle (last error and detail set) when it cannot be opened or is
// anything else (a folder, a FIFO, a device).
DeviceHandle CreateStreamFile(const char* path);

}  // namespace platform::usb
