// The link side of the device object: the receiver's device interface, the
// framed bulk write of one command and the bulk read of its reply; and the
// writer's log.
#include "DspLink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "Clock.h"

using namespace platform::usb;

void BulkIo::SetLength(std::uint32_t n) {
  for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::uint32_t BulkIo::Length() const {
  return length[0] | (length[1] << 8) | (length[2] << 16) | (static_cast<std::uint32_t>(length[3]) << 24);
}

int DspFrame::Build(std::uint8_t* buf, const std::uint8_t* payload, int len) {
  int even = len + (len & 1);
  buf[0] = kSync0;
  buf[1] = kSync1;
  buf[2] = static_cast<std::uint8_t>((even + 4) >> 8);
  buf[3] = static_cast<std::uint8_t>(even + 4);
  buf[4] = kTag0;
  buf[5] = kTag1;
  buf[6] = static_cast<std::uint8_t>(len >> 8);
  buf[7] = static_cast<std::uint8_t>(len);
  std::memcpy(buf + 8, payload, static_cast<std::size_t>(len));
  if (len & 1) buf[8 + len] = kPad;
  return 8 + even;
}

DspLink::DspLink() { SetUpIqSide(); }

DspLink::~DspLink() {
  // The owner disconnects before it destroys the object; the handle is not
  // touched here. The access code does not outlive the object.
  std::memset(m_cAccessCode, 0, sizeof m_cAccessCode);
  // Nor does a stream thread that its owner left running: it is stopped
  // first; if it does not end, the ring stays with it.
  if (!StopStreamThread()) {
    Log("~DspLink: the stream thread did not end; its ring is left to it");
    return;
  }
  ReleaseIqSide();
}

void DspLink::SetAccessCode(const std::string& code) {
  std::memset(m_cAccessCode, 0, sizeof m_cAccessCode);
  std::memcpy(m_cAccessCode, code.data(), code.size() < 10 ? code.size() : 10);
}

// --- device interface --------------------------------------------------------

std::int32_t DspLink::FindDevicePath(const InterfaceClass& guid, char* path) {
  char found[kDevicePathSize] = {};
  DeviceInfoSet* set = GetClassDevs(guid);
  if (!set) return 0;
  std::string note = DeviceInfoSetNote(set);
  if (!note.empty()) Log("FindDevicePath: " + note);
  std::int32_t result = 0;
  for (std::uint32_t i = 0;; ++i) {
    InterfaceData data;
    if (EnumDeviceInterfaces(set, guid, i, &data)) {
      std::uint32_t need = 0;
      if (!GetDeviceInterfacePath(set, data, nullptr, 0, &need) && GetLastError() != kErrorInsufficientBuffer) {
        result = 0;
        break;
      }
      std::vector<char> detail(need ? need : 1, '\0');
      if (!GetDeviceInterfacePath(set, data, detail.data(), static_cast<std::uint32_t>(detail.size()), nullptr)) {
        result = 0;
        break;
      }
      std::memset(found, 0, sizeof found);
      std::strncpy(found, detail.data(), kDevicePathSize - 1);
      continue;
    }
    result = GetLastError() == kErrorNoMoreItems && i > 0 ? 1 : 0;
    break;
  }
  DestroyDeviceInfoList(set);
  std::memcpy(path, found, kDevicePathSize);
  return result;
}

DeviceHandle OpenDeviceFile(const char* path, bool overlapped) {
  (void)overlapped;  // every request of this layer is issued, then waited for
  return CreateDeviceFile(path);
}

bool DspLink::Connect() {
  if (m_hDevice != kInvalidHandle) return false;
  char m_cDevicePath[kDevicePathSize];
  if (FindDevicePath(kReceiverInterfaceClass, m_cDevicePath) != 1) return false;
  m_hDevice = OpenDeviceFile(m_cDevicePath, true);
  if (m_hDevice == kInvalidHandle) {
    // The first thing a new USB set-up runs into: say why (permission, busy).
    Log(std::string("Connect:open error ") + m_cDevicePath + ": " + LastErrorDetail());
    return false;
  }
  m_bOpen = 1;
  platform::Sleep(500);
  return true;
}

void DspLink::Disconnect() {
  if (!m_bOpen) return;
  // A stream thread still running on the handle is stopped before it goes.
  if (!StopStreamThread()) {
    Log("Disconnect: the stream thread did not end; the device stays open");
    return;
  }
  CloseDeviceHandle(m_hDevice);
  m_hDevice = kInvalidHandle;
  m_bOpen = 0;
}

// --- transfers ---------------------------------------------------------------

namespace {

bool DoRequest(DeviceHandle handle, std::uint32_t code, const BulkIo& control, void* data,
               std::uint32_t length, bool manualReset) {
  Overlapped ol;
  ol.hEvent = CreateEvent(manualReset, false);
  if (!ol.hEvent) return false;
  std::uint32_t returnedLength = 0;
  bool result = true;
  if (!DeviceIoControl(handle, code, &control, sizeof control, data, length, &returnedLength, &ol)) {
    std::uint32_t error = GetLastError();
    if (error != kErrorIoPending) {
      SetLastError(error);
      result = false;
    }
  }
  if (result && ol.pending) result = GetOverlappedResult(handle, &ol, &returnedLength, kTransferWaitMs);
  CloseEvent(ol.hEvent);
  return result;
}

}  // namespace

bool DoBulkOut(DeviceHandle handle, const BulkIo& control, void* frame, std::uint32_t length) {
  return DoRequest(handle, kRequestBulkWrite, control, frame, length, false);
}

bool DoBulkIn(DeviceHandle handle, const BulkIo& control, void* buffer, std::uint32_t length) {
  return DoRequest(handle, kRequestBulkRead, control, buffer, length, true);
}

std::int32_t DspLink::Send(const void* payload, std::int32_t len) {
  if (m_hDevice == kInvalidHandle || len == 0) return 0;
  if (len < 0 || len > kLargestPayload) {
    Log("Send:payload too long");
    return 0;
  }
  int total = DspFrame::Build(caDataBuf, static_cast<const std::uint8_t*>(payload), len);
  BulkIo control;
  control.endpoint = 0x02;
  control.SetLength(static_cast<std::uint32_t>(total));
  if (!DoBulkOut(m_hDevice, control, caDataBuf, static_cast<std::uint32_t>(total))) {
    Log("Send:DoBulkOut error");
    return 0;
  }
  return len;
}

std::int32_t DspLink::Rcv(void* buffer, std::int32_t len) {
  if (m_hDevice == kInvalidHandle) return 0;
  BulkIo control;
  control.endpoint = 0x88;
  std::uint32_t length = static_cast<std::uint16_t>(len);
  control.SetLength(length);
  if (!DoBulkIn(m_hDevice, control, buffer, length)) Log("Rcv:DoBulkOut error");
  return len;
}

// --- log ---------------------------------------------------------------------

void DspLink::Log(const char* message) {
  std::time_t now = std::time(nullptr);
  // Never through a symbolic link: the writer must not append to whatever
  // file a link in its folder names. Nor into anything but a plain file: a
  // FIFO of that name would hold the open until some reader came, and the
  // writer with it.
  int fd = ::open("log.txt", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    std::fputs("E:log file open error!!\n", stdout);
    std::fflush(stdout);
    return;
  }
  char buff[128];
  std::tm local{};
  localtime_r(&now, &local);
  // The program never changes its locale, so the weekday is English.
  std::strftime(buff, sizeof buff, "%Y/%m/%d %a %H:%M:%S", &local);
  std::string line = std::string(buff) + ": ";
  // Lines end with CR LF, as the log's readers expect of a text file.
  std::size_t n = std::strlen(message);
  for (std::size_t i = 0; i < n; ++i) {
    if (message[i] == '\n') line += '\r';
    line += message[i];
  }
  if (n == 0 || message[n - 1] != '\n') line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

void DspLink::Log(const std::string& message) { Log(message.c_str()); }
