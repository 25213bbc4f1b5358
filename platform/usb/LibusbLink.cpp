// USB devices of the receiver's class through libusb-1.0: a device with an
// interface that has a bulk OUT endpoint 0x02 and a bulk IN endpoint 0x88;
// with ZT9300K_USB_ID ("vvvv:pppp", hexadecimal) only devices with those ids.
// A bulk request is one bulk transfer on the endpoint and length that its
// control block names.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "Clock.h"

namespace platform::usb {
namespace libusb_side {
namespace {

constexpr std::uint8_t kOutEndpoint = 0x02;
constexpr std::uint8_t kInEndpoint = 0x88;

// Devices left open because a transfer on them never came back from its
// cancellation; the context must then outlive them.
int g_abandoned = 0;

struct Context {
  libusb_context* ctx = nullptr;
  Context() {
    if (libusb_init(&ctx) != 0) ctx = nullptr;
  }
  ~Context() {
    if (ctx && g_abandoned == 0) libusb_exit(ctx);
  }
};

libusb_context* SharedContext() {
  static Context context;
  return context.ctx;
}

struct UsbId {
  std::uint16_t vendor;
  std::uint16_t product;
};

// A value as the log can show it within quotes on its one line: bytes that do
// not print, quotes and backslashes as C escapes.
std::string Shown(const char* s) {
  std::string text;
  for (; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, c == '"' || c == '\\' ? "\\%c" : "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

bool HexDigits(const char* s, int n, std::uint16_t* value) {
  *value = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    *value = static_cast<std::uint16_t>(*value << 4 | digit);
  }
  return true;
}

// The ids of ZT9300K_USB_ID; nullopt when unset or empty. A value of any
// other form than vvvv:pppp, blanks around it included, matches no device at
// all rather than every device or a wrong one, and *problem says why.
std::optional<UsbId> WantedId(std::string* problem) {
  problem->clear();
  const char* s = std::getenv("ZT9300K_USB_ID");
  if (!s || !*s) return std::nullopt;
  UsbId id{};
  if (std::strlen(s) != 9 || s[4] != ':' || !HexDigits(s, 4, &id.vendor) || !HexDigits(s + 5, 4, &id.product)) {
    *problem = "ZT9300K_USB_ID=\"" + Shown(s) +
               "\" is not vvvv:pppp, the vendor and product ids as four hexadecimal digits each with nothing "
               "around them: no USB device is taken";
    return std::nullopt;
  }
  return id;
}

// The interface with both bulk endpoints and the alternate setting in which
// they are; interfaceNumber -1 when there is none.
struct ReceiverSetting {
  int interfaceNumber = -1;
  int altSetting = 0;
};

ReceiverSetting ReceiverInterface(libusb_device* dev) {
  ReceiverSetting found;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
      libusb_get_config_descriptor(dev, 0, &config) != 0) {
    return found;
  }
  for (int i = 0; i < config->bNumInterfaces && found.interfaceNumber < 0; ++i) {
    const libusb_interface& itf = config->interface[i];
    for (int a = 0; a < itf.num_altsetting && found.interfaceNumber < 0; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      bool out = false, in = false;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        out = out || ep.bEndpointAddress == kOutEndpoint;
        in = in || ep.bEndpointAddress == kInEndpoint;
      }
      if (out && in) found = {alt.bInterfaceNumber, alt.bAlternateSetting};
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

bool Matches(libusb_device* dev, const std::optional<UsbId>& wanted, int* interfaceNumber, UsbId* ids) {
  libusb_device_descriptor desc{};
  if (libusb_get_device_descriptor(dev, &desc) != 0) return false;
  if (wanted && (desc.idVendor != wanted->vendor || desc.idProduct != wanted->product)) return false;
  *ids = {desc.idVendor, desc.idProduct};
  *interfaceNumber = ReceiverInterface(dev).interfaceNumber;
  return *interfaceNumber >= 0;
}

std::string PathOf(libusb_device* dev, int interfaceNumber) {
  char path[32];
  std::snprintf(path, sizeof path, "usb:%03u:%03u:%d", libusb_get_bus_number(dev),
                libusb_get_device_address(dev), interfaceNumber);
  return path;
}

std::uint32_t ErrorOf(int code) {
  switch (code) {
    case LIBUSB_ERROR_ACCESS: return kErrorAccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return kErrorDeviceNotConnected;
    case LIBUSB_ERROR_BUSY: return kErrorBusy;
    case LIBUSB_ERROR_TIMEOUT: return kErrorTimeout;
    case LIBUSB_ERROR_NO_MEM: return kErrorNotEnoughMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED: return kErrorInvalidFunction;
    default: return kErrorGenFailure;
  }
}

std::uint32_t TransferError(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return kErrorSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED: return kErrorTimeout;
    case LIBUSB_TRANSFER_NO_DEVICE: return kErrorDeviceNotConnected;
    default: return kErrorGenFailure;
  }
}

// What a submitted transfer may still touch until libusb gives it back: the
// transfer, the buffer it fills or empties, and the flag its completion
// clears. It lives apart from the device object and from the caller's
// buffers, so that a transfer whose cancellation never completes can be left
// to libusb with everything it may still write.
struct Flight {
  libusb_transfer* transfer = nullptr;
  std::vector<unsigned char> buffer;
  bool inFlight = false;
};

// How long a cancelled transfer is waited for (clock milliseconds).
constexpr std::uint32_t kCancelWaitMs = 1000;

class UsbDevice final : public Device {
 public:
  UsbDevice(libusb_device_handle* handle, int interfaceNumber, bool detachedDriver)
      : handle_(handle), interface_(interfaceNumber), detachedDriver_(detachedDriver), flight_(new Flight) {}

  ~UsbDevice() override { Release(); }

  void Release() override {
    if (!handle_) return;
    if (Quiet(GetTickCount() + kCancelWaitMs)) {
      if (flight_->transfer) libusb_free_transfer(flight_->transfer);
      delete flight_;
      libusb_release_interface(handle_, interface_);
      if (detachedDriver_) libusb_attach_kernel_driver(handle_, interface_);
      libusb_close(handle_);
    } else {
      // libusb may still complete the transfer, into its buffer and flag and
      // through the handle: all three stay allocated for the process's life.
      ++g_abandoned;
    }
    flight_ = nullptr;
    handle_ = nullptr;
  }

  // The one transfer of this device, free for a new request: not a cancelled
  // one that libusb has not given back yet, and allocated.
  bool TransferReady() {
    if (flight_->inFlight) {
      SetFailure(kErrorBusy, "USB transfer still in flight");
      return false;
    }
    if (!flight_->transfer) flight_->transfer = libusb_alloc_transfer(0);
    if (!flight_->transfer) {
      SetFailure(kErrorNotEnoughMemory, "out of memory for a USB transfer");
      return false;
    }
    return true;
  }

  // Hands the filled transfer to libusb; a refusal is the request's failure.
  bool Submit(const char* what) {
    flight_->inFlight = true;
    int rc = libusb_submit_transfer(flight_->transfer);
    if (rc != 0) {
      flight_->inFlight = false;
      SetFailure(ErrorOf(rc), std::string(what) + libusb_strerror(static_cast<libusb_error>(rc)));
      return false;
    }
    return true;
  }

  bool Start(std::uint32_t code, const std::uint8_t* control, const void* input, std::uint32_t inputSize,
             void* data, std::uint32_t dataSize) override {
    if (!handle_) {
      SetFailure(kErrorDeviceNotConnected, "USB device already released");
      return false;
    }
    if (code == kRequestPlainRead) return StartStreamRead(data, dataSize);
    if (code == kRequestByteControl2 || code == kRequestByteControl5) return StartByteControl(code, input, inputSize);
    if (code != kRequestBulkWrite && code != kRequestBulkRead) {
      SetFailure(kErrorInvalidFunction, "request not offered on USB");
      return false;
    }
    std::uint32_t length = control[4] | (control[5] << 8) | (control[6] << 16) |
                           (static_cast<std::uint32_t>(control[7]) << 24);
    if (length > dataSize || length > 0x7FFFFFFF) {
      SetFailure(kErrorInvalidParameter, "transfer length beyond its buffer");
      return false;
    }
    if (!TransferReady()) return false;
    const bool in = code == kRequestBulkRead;
    flight_->buffer.assign(length + 1, 0);  // never empty, so never a null buffer
    if (!in && length) std::memcpy(flight_->buffer.data(), data, length);
    reply_ = in ? static_cast<unsigned char*>(data) : nullptr;
    length_ = length;
    libusb_fill_bulk_transfer(flight_->transfer, handle_, control[0], flight_->buffer.data(),
                              static_cast<int>(length), &UsbDevice::Done, flight_, 0);
    return Submit("USB transfer: ");
  }

  // The caller's buffers are never libusb's (see Flight), so a cancelled
  // read lets go of them at once, whether or not libusb gives it back. Once
  // it has come back nothing of it is left to arrive, and the device takes
  // the next request; one that has not is still libusb's, and the link ends.
  bool Cancel(std::uint32_t deadline) override { return !handle_ || Quiet(deadline); }

  bool Await(std::uint32_t deadline) override {
    if (handle_) WaitEvents(deadline);
    return !handle_ || !flight_->inFlight;
  }

  bool Finish(std::uint32_t deadline, std::uint32_t* transferred) override {
    // Nothing transferred on every way out but the one that completed.
    *transferred = 0;
    if (!handle_) {
      SetFailure(kErrorDeviceNotConnected, "USB device already released");
      return false;
    }
    WaitEvents(deadline);
    if (flight_->inFlight) {  // the wait expired: cancel, and wait for the cancellation
      Quiet(GetTickCount() + kCancelWaitMs);
      SetFailure(kErrorTimeout, "no answer from the USB device in time");
      return false;
    }
    const libusb_transfer* t = flight_->transfer;
    // A failed transfer delivers nothing, whatever bytes it brought before it
    // failed (an overflow, a stall after a packet): they are no reply.
    std::uint32_t error = TransferError(t->status);
    if (error != kErrorSuccess) {
      SetFailure(error, std::string("USB transfer: ") + libusb_error_name(t->status));
      return false;
    }
    std::uint32_t got = t->actual_length > 0 ? static_cast<std::uint32_t>(t->actual_length) : 0;
    if (got > length_) got = length_;
    if (reply_ && got) std::memcpy(reply_, flight_->buffer.data(), got);
    *transferred = got;
    return true;
  }

 private:
  // A plain read: one bulk IN transfer from the stream endpoint, completing
  // with whatever the transfer delivered.
  bool StartStreamRead(void* data, std::uint32_t dataSize) {
    if (streamEndpoint_ < 0) streamEndpoint_ = StreamEndpoint(libusb_get_device(handle_), interface_);
    if (streamEndpoint_ == 0) {
      SetFailure(kErrorInvalidFunction, streamEndpointProblem_);
      return false;
    }
    std::uint8_t control[8] = {static_cast<std::uint8_t>(streamEndpoint_)};
    for (int i = 0; i < 4; ++i) control[4 + i] = static_cast<std::uint8_t>(dataSize >> (8 * i));
    return Start(kRequestBulkRead, control, nullptr, 0, data, dataSize);
  }

  // A one-byte control request: a vendor request to the device, host to
  // device, bRequest the driver function (2 or 5), wValue 0, wIndex the
  // claimed interface, the byte as its data.
  bool StartByteControl(std::uint32_t code, const void* in, std::uint32_t inSize) {
    if (!in || inSize != 1) {
      SetFailure(kErrorInvalidParameter, "a control request carries one byte");
      return false;
    }
    if (!TransferReady()) return false;
    constexpr std::uint8_t kVendorToDevice = 0x40;  // vendor request, device recipient, host to device
    const std::uint8_t function = static_cast<std::uint8_t>((code >> 2) & 0xFFF);
    flight_->buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + 1, 0);
    libusb_fill_control_setup(flight_->buffer.data(), kVendorToDevice, function, 0,
                              static_cast<std::uint16_t>(interface_), 1);
    flight_->buffer[LIBUSB_CONTROL_SETUP_SIZE] = *static_cast<const std::uint8_t*>(in);
    reply_ = nullptr;
    length_ = 1;
    libusb_fill_control_transfer(flight_->transfer, handle_, flight_->buffer.data(), &UsbDevice::Done, flight_, 0);
    return Submit("USB control request: ");
  }

  // The endpoint of plain reads: ZT9300K_IQ_ENDPOINT (hexadecimal IN endpoint
  // address, e.g. 86), else the interface's first bulk IN endpoint other than
  // the reply endpoint 0x88; 0 (and the reason kept) when there is none.
  int StreamEndpoint(libusb_device* dev, int interfaceNumber) {
    if (const char* s = std::getenv("ZT9300K_IQ_ENDPOINT"); s && *s) {
      unsigned v = 0;
      char tail = 0;
      const char* digits = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? s + 2 : s;
      if (std::strlen(digits) > 2 || std::sscanf(digits, "%2x%c", &v, &tail) != 1 || !(v & 0x80) ||
          (v & 0x70)) {
        streamEndpointProblem_ = std::string("ZT9300K_IQ_ENDPOINT=") + s + " is not an IN endpoint address (e.g. 86)";
        return 0;
      }
      return static_cast<int>(v);
    }
    streamEndpointProblem_ = "interface " + std::to_string(interfaceNumber) + " has no stream endpoint";
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0) return 0;
    int found = 0;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
      const libusb_interface& itf = config->interface[i];
      for (int a = 0; a < itf.num_altsetting && !found; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        if (alt.bInterfaceNumber != interfaceNumber) continue;
        for (int e = 0; e < alt.bNumEndpoints && !found; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK &&
              (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) && ep.bEndpointAddress != kInEndpoint) {
            found = ep.bEndpointAddress;
          }
        }
      }
    }
    libusb_free_config_descriptor(config);
    return found;
  }

  static void LIBUSB_CALL Done(libusb_transfer* transfer) {
    static_cast<Flight*>(transfer->user_data)->inFlight = false;
  }

  // Cancels a transfer still under way and waits until libusb has given it
  // back, at most until `deadline`; false when it has not.
  bool Quiet(std::uint32_t deadline) {
    if (!flight_->inFlight) return true;
    libusb_cancel_transfer(flight_->transfer);
    WaitEvents(deadline);
    return !flight_->inFlight;
  }

  void WaitEvents(std::uint32_t deadline) {
    libusb_context* ctx = SharedContext();
    while (flight_->inFlight) {
      std::uint32_t left = MillisecondsLeft(deadline);
      if (left == 0) return;
      std::uint32_t real = RealMilliseconds(left);
      timeval tv{static_cast<time_t>(real / 1000), static_cast<suseconds_t>((real % 1000) * 1000)};
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
  }

  libusb_device_handle* handle_;
  int interface_;
  bool detachedDriver_;
  Flight* flight_;
  unsigned char* reply_ = nullptr;  // the caller's buffer of the read under way
  std::uint32_t length_ = 0;
  int streamEndpoint_ = -1;  // not looked up yet
  std::string streamEndpointProblem_;
};

}  // namespace

std::vector<std::string> ListInterfaces(std::string* note) {
  std::vector<std::string> paths;
  std::optional<UsbId> wanted = WantedId(note);
  if (!note->empty()) return paths;
  libusb_context* ctx = SharedContext();
  if (!ctx) return paths;
  struct Found {
    std::string path;
    UsbId ids;
    unsigned bus, address;
  };
  std::vector<Found> found;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    int itf = -1;
    UsbId ids{};
    if (!Matches(list[i], wanted, &itf, &ids)) continue;
    found.push_back({PathOf(list[i], itf), ids, libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])});
  }
  if (list) libusb_free_device_list(list, 1);
  // Of several devices of the receiver's kind one is taken, the first found
  // without an id to choose by, else the last one (as the writer takes the
  // last interface of several), and the log says which by its place on the
  // bus: ids the others share do not tell it apart.
  if (found.size() > 1) {
    const Found& taken = wanted ? found.back() : found.front();
    std::size_t sameIds = 0;
    for (const Found& f : found) {
      sameIds += &f != &taken && f.ids.vendor == taken.ids.vendor && f.ids.product == taken.ids.product;
    }
    char text[320];
    int used = wanted ? std::snprintf(text, sizeof text, "%zu USB devices match ZT9300K_USB_ID=%04x:%04x: using the last found, ",
                                      found.size(), wanted->vendor, wanted->product)
                      : std::snprintf(text, sizeof text, "%zu USB devices match: using ", found.size());
    const char* choosing = wanted || sameIds > 0
                               ? "; ZT9300K_USB_ID cannot tell devices of the same ids apart: unplug the others to choose"
                               : " (ZT9300K_USB_ID=vvvv:pppp chooses by ids)";
    std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "bus %03u address %03u (%s), ids %04x:%04x%s",
                  taken.bus, taken.address, taken.path.c_str(), taken.ids.vendor, taken.ids.product, choosing);
    *note = text;
    Found kept = taken;
    found.assign(1, kept);
  }
  for (Found& f : found) paths.push_back(std::move(f.path));
  return paths;
}

std::unique_ptr<Device> Open(const std::string& path) {
  unsigned bus = 0, address = 0;
  int itf = -1;
  if (std::sscanf(path.c_str(), "usb:%u:%u:%d", &bus, &address, &itf) != 3) {
    SetFailure(kErrorFileNotFound, "no such USB device: " + path);
    return nullptr;
  }
  libusb_context* ctx = SharedContext();
  if (!ctx) {
    SetFailure(kErrorFileNotFound, "USB is not available");
    return nullptr;
  }
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device* dev = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
      dev = list[i];
    }
  }
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  ReceiverSetting setting = dev ? ReceiverInterface(dev) : ReceiverSetting{};
  libusb_device_handle* handle = nullptr;
  int rc = dev ? libusb_open(dev, &handle) : LIBUSB_ERROR_NO_DEVICE;
  if (list) libusb_free_device_list(list, 1);
  if (rc != 0) {
    std::string cause = rc == LIBUSB_ERROR_ACCESS
                            ? std::string("permission denied on ") + node +
                                  ": add a udev rule for this device (see README, USB access)"
                            : std::string(libusb_strerror(static_cast<libusb_error>(rc))) + " (" + node + ")";
    SetFailure(ErrorOf(rc), cause);
    return nullptr;
  }
  if (setting.interfaceNumber != itf) {
    libusb_close(handle);
    SetFailure(kErrorFileNotFound, std::string("interface ") + std::to_string(itf) + " of " + node +
                                       " no longer has the receiver's endpoints");
    return nullptr;
  }
  // A kernel driver on the interface is detached by hand, only when there is
  // one: libusb's automatic detach always issues the disconnect requests,
  // which an emulated usbfs (the test bed) does not offer.
  bool detached = false;
  if (libusb_kernel_driver_active(handle, itf) == 1) {
    rc = libusb_detach_kernel_driver(handle, itf);
    if (rc != 0) {
      libusb_close(handle);
      SetFailure(ErrorOf(rc), std::string("can not detach the kernel driver from interface ") + std::to_string(itf) +
                                  " of " + node + ": " + libusb_strerror(static_cast<libusb_error>(rc)));
      return nullptr;
    }
    detached = true;
  }
  rc = libusb_claim_interface(handle, itf);
  if (rc != 0) {
    if (detached) libusb_attach_kernel_driver(handle, itf);
    libusb_close(handle);
    SetFailure(ErrorOf(rc), std::string("can not claim interface ") + std::to_string(itf) + " of " +
                                node + ": " + libusb_strerror(static_cast<libusb_error>(rc)));
    return nullptr;
  }
  // The endpoints are only there in the setting that has them.
  if (setting.altSetting != 0) {
    rc = libusb_set_interface_alt_setting(handle, itf, setting.altSetting);
    if (rc != 0) {
      libusb_release_interface(handle, itf);
      if (detached) libusb_attach_kernel_driver(handle, itf);
      libusb_close(handle);
      SetFailure(ErrorOf(rc), std::string("can not select alternate setting ") + std::to_string(setting.altSetting) +
                                  " of interface " + std::to_string(itf) + " of " + node + ": " +
                                  libusb_strerror(static_cast<libusb_error>(rc)));
      return nullptr;
    }
  }
  return std::make_unique<UsbDevice>(handle, itf, detached);
}

}  // namespace libusb_side
}  // namespace platform::usb
