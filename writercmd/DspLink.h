// The writer's device object: the link to the receiver's digital decoder
// board (find, open, framed bulk write, bulk read), the board's dollar
// commands built on it, and the writer's log. One object per run.
#pragma once

#include <cstdint>
#include <string>

#include "DeviceIo.h"

// Every transfer waits at most this long (clock milliseconds); an expired
// wait is a failed transfer, so a silent board cannot hold the writer forever.
inline constexpr std::uint32_t kTransferWaitMs = 5000;

inline constexpr int kDevicePathSize = 260;
inline constexpr int kFrameBufferSize = 4096;
inline constexpr int kLargestPayload = kFrameBufferSize - 8;
inline constexpr int kBlockSize = 128;

// The 8-byte control block of every transfer request.
struct BulkIo {
  std::uint8_t endpoint = 0;
  std::uint8_t reserved[3] = {0, 0, 0};
  std::uint8_t length[4] = {0, 0, 0, 0};  // little-endian

  void SetLength(std::uint32_t n);
  std::uint32_t Length() const;
};
static_assert(sizeof(BulkIo) == 8);

// The bulk-write frame of one command, built in a buffer of its own:
// 5A A5, frame length (big-endian: even payload length + 4), AA BB, payload
// length (big-endian), payload, one pad byte when the payload length is odd.
struct DspFrame {
  static constexpr std::uint8_t kSync0 = 0x5A, kSync1 = 0xA5, kTag0 = 0xAA, kTag1 = 0xBB;
  static constexpr std::uint8_t kPad = 0x00;
  // Builds the frame into buf (room for 8 + len + 1); returns its length.
  static int Build(std::uint8_t* buf, const std::uint8_t* payload, int len);
};

class DspLink {
 public:
  DspLink();
  ~DspLink();
  DspLink(const DspLink&) = delete;
  DspLink& operator=(const DspLink&) = delete;

  // --- link and transport ---
  bool Connect();
  void Disconnect();
  std::int32_t FindDevicePath(const platform::usb::InterfaceClass& guid, char* path);
  std::int32_t Send(const void* payload, std::int32_t len);
  std::int32_t Rcv(void* buffer, std::int32_t len);

  // --- dollar commands of the board ---
  bool EraseSector(std::int32_t sector);
  bool GetAdr(std::int32_t* address);
  std::string OpenDsp();
  bool EnableFlashWrite();
  bool ReadFlash(std::uint8_t* block);
  bool SetAdr(std::int32_t address);
  bool WriteFlashBin(const std::uint8_t* block);
  bool WriteFlashHex(const std::uint8_t* block);
  static std::string RenderReply(const std::uint8_t* bytes, std::int32_t count);

  // The flash-write access code sent with "$FSO" (ten digits). It is sent and
  // used nowhere else: never logged, never shown.
  void SetAccessCode(const std::string& code);

  // --- log.txt in the current directory ---
  void Log(const char* message);
  void Log(const std::string& message);

  // The I/Q stream members take their places among the link members below
  // (the stream thread's ring, events and settings); the constructor sets
  // them up and the destructor releases them.
  platform::usb::DeviceHandle m_hDevice = platform::usb::kInvalidHandle;
  std::uint8_t m_bOpen = 0;

 private:
  std::uint8_t caDataBuf[kFrameBufferSize] = {};
  char m_cAccessCode[11] = {};
};

platform::usb::DeviceHandle OpenDeviceFile(const char* path, bool overlapped);
bool DoBulkOut(platform::usb::DeviceHandle handle, const BulkIo& control, void* frame, std::uint32_t length);
bool DoBulkIn(platform::usb::DeviceHandle handle, const BulkIo& control, void* buffer, std::uint32_t length);
