// The writer's device object: the link to the receiver's digital decoder
// board (find, open, framed bulk write, bulk read), the board's dollar
// commands built on it, the writer's log, and the I/Q stream side (ring,
// decoder, stream file, control requests) that it sets up and releases with
// every object but never runs. One object per run.
#pragma once

#include <atomic>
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

// The I/Q stream: 2 MiB per read and per ring slot, eight slots; the
// walking-ones table of 30 pairs; the recorded stream file's header.
inline constexpr std::uint32_t kIqBlockBytes = 2097152;
inline constexpr int kIqSlots = 8;
inline constexpr int kWalkingOnesEntries = 30;
inline constexpr std::uint32_t kWalkingOnesBytes = kWalkingOnesEntries * 8;
inline constexpr std::uint32_t kStreamFileHeaderBytes = 86;
inline constexpr int kStopwatchSlots = 10;

namespace platform::sync {
class Waitable;
class Event;
class Mutex;
}  // namespace platform::sync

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
  // len, even when the transfer fails; a failed transfer puts no reply byte
  // into buffer, so a cleared reply buffer stays cleared.
  std::int32_t Rcv(void* buffer, std::int32_t len);
  // True once the link opened last has ended (a failed transfer ends it), or
  // none is open: only a fresh Connect reaches the board again.
  bool LinkEnded() const { return platform::usb::LinkEnded(m_hDevice); }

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

  // --- the I/Q stream ---
  // Decodes one block of stream words into I and Q samples (room for
  // byteCount / 8 + 1 each), carrying a pair split across blocks to the next
  // call; returns the pairs written. Fewer than 8 bytes decode nothing.
  std::int32_t DecodeIqWords(const std::uint8_t* p, std::uint32_t byteCount, double* iOut, double* qOut);
  // Copies the walking-ones pattern on from where the last call stopped.
  void FillWalkingOnes(std::uint8_t* destination, std::uint32_t byteCount);
  // Swaps the two 16-bit halves of every whole 4-byte word in place.
  void SwapWordHalves(std::uint8_t* buffer, std::uint32_t byteCount);
  // Opens a recorded stream file as the stream source in place of a device.
  bool OpenStreamFile(const char* path);
  void SetStreamMode(std::int32_t mode, std::int32_t flag);
  void SetStreamParamA(std::int32_t a1, std::int32_t a2);
  void SetStreamParamB(std::int32_t b1, std::int32_t b2);

  // The I/Q members, with the link's handle and open flag among them. The
  // stream thread and its owner share the flags, counters and slot byte
  // counts from two threads, so those are atomic; m_nWriteSlot is read by
  // others only under m_hRingMutex.
  std::int32_t m_nStreamMode = 0;
  std::uint8_t m_WalkingOnes[kWalkingOnesEntries][8] = {};
  std::atomic<std::int32_t> m_nFreeSlots{0};
  std::atomic<std::uint32_t> m_dwReadWait{0};
  platform::usb::DeviceHandle m_hDevice = platform::usb::kInvalidHandle;
  platform::sync::Waitable* m_hStartEvent = nullptr;
  platform::sync::Event* m_hBlockEvent = nullptr;
  platform::sync::Mutex* m_hReadMutex = nullptr;
  platform::sync::Mutex* m_hRingMutex = nullptr;
  std::atomic<std::int32_t> m_nSlotBytes[kIqSlots] = {};
  std::uint8_t* m_pSlot[kIqSlots] = {};
  std::int32_t m_nWriteSlot = 0;
  std::int32_t m_nReadSlot = 0;
  std::int32_t m_bFileSource = 0;
  std::uint8_t m_bModeFlag = 0;
  std::uint8_t m_bOpen = 0;
  std::int32_t m_nParamA1 = 0;
  std::int32_t m_nParamA2 = 0;
  std::int32_t m_nParamB1 = 0;
  std::int32_t m_nParamB2 = 0;
  std::atomic<std::uint8_t> m_bStop{0};
  std::atomic<std::uint8_t> m_bThreadDone{0};
  // 1 from the stream thread's first step to its last; 0 before it has ever
  // run, so that a thread never started is not taken for a running one.
  std::atomic<std::uint8_t> m_bThreadRunning{0};
  // Blocks the stream thread did not store because the slot it was to fill
  // still held a block that the consumer had not released.
  std::atomic<std::uint32_t> m_nDroppedBlocks{0};

 private:
  void SetUpIqSide();
  void ReleaseIqSide();
  // Stops a stream thread still running on this object (sets m_bStop) and
  // waits, bounded, for it to end; false when it has not ended.
  bool StopStreamThread();

  std::uint8_t caDataBuf[kFrameBufferSize] = {};
  char m_cAccessCode[11] = {};
};

platform::usb::DeviceHandle OpenDeviceFile(const char* path, bool overlapped);
bool DoBulkOut(platform::usb::DeviceHandle handle, const BulkIo& control, void* frame, std::uint32_t length);
bool DoBulkIn(platform::usb::DeviceHandle handle, const BulkIo& control, void* buffer, std::uint32_t length);

// The stream thread: run by an owner on a thread of its own with a connected
// device object whose events and mutexes the owner has put in place. Returns
// 1, or 0 when its read event cannot be made.
std::int32_t IqStreamThread(DspLink* link);
// The two one-byte control requests: 1 done, 0 not issued, else the error of
// a request that failed after it was under way.
std::int32_t DoByteControl2(platform::usb::DeviceHandle handle, const std::uint8_t* byte);
std::int32_t DoByteControl5(platform::usb::DeviceHandle handle, const std::uint8_t* byte);
// A millisecond stopwatch of ten slots on the platform clock's tick count.
void StopwatchStart(int slot);
std::uint32_t StopwatchElapsed(int slot);

// Process-wide state of the stream side: where the walking-ones copy goes on,
// the I and Q words of a pair split between two blocks, the head offset of
// the block decoded last, and the stopwatch's start times.
extern int g_WalkingOnesPos;
extern std::int32_t g_IqPending[2];
extern int g_IqHeadOffset;
extern std::uint32_t g_StopwatchStart[kStopwatchSlots];
