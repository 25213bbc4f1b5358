// The I/Q stream side of the device object: the ring and the walking-ones
// table it sets up with every object, the stream thread that an owner may
// run on the device handle, the decoder of the stream's 4-byte words, the
// recorded-stream file source, the two one-byte control requests and a
// millisecond stopwatch. The writer itself only sets up and releases.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "DspLink.h"
#include "IqSignal.h"
#include "Sync.h"

using namespace platform::usb;

int g_WalkingOnesPos = 0;
std::int32_t g_IqPending[2] = {0, 0};
int g_IqHeadOffset = 0;
std::uint32_t g_StopwatchStart[kStopwatchSlots] = {};

namespace {

// A cancelled read is given this long to come back.
constexpr std::uint32_t kCancelWaitMs = 2000;
// How often the stream thread looks for a stop while it waits.
constexpr std::uint32_t kStopPollMs = 50;
// How long the device object waits for a stopped stream thread to end: longer
// than any wait of the thread's own but one for a mutex its owner holds.
constexpr std::uint32_t kStreamStopWaitMs = kTransferWaitMs + kCancelWaitMs;

// The assembled value A of a whole word: the sample's 30 bits, two's
// complement, shifted up by 2 (the flag bits dropped).
inline std::int32_t WordValue(const std::uint8_t* w) {
  std::uint32_t v = std::uint32_t{w[0]} << 24 | std::uint32_t{w[1] & 0xFEu} << 16 | std::uint32_t{w[2]} << 9 |
                    std::uint32_t{w[3] & 0xFEu} << 1;
  return static_cast<std::int32_t>(v);
}
// The upper 16 bits of A from a word's first half, and the lower from its second.
inline std::uint32_t UpperHalf(const std::uint8_t* h) {
  return std::uint32_t{h[0]} << 24 | std::uint32_t{h[1] & 0xFEu} << 16;
}
inline std::uint32_t LowerHalf(const std::uint8_t* h) { return std::uint32_t{h[0]} << 9 | std::uint32_t{h[1] & 0xFEu} << 1; }
inline std::int32_t WithLower(std::int32_t a, const std::uint8_t* h) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(a) & 0xFFFF0000u) | LowerHalf(h));
}
inline double Sample(std::int32_t a) { return static_cast<double>(a >> 2); }

// The body of a block: whole pairs, one pass, masks and shifts only. Written
// plainly so that the compiler vectorises it; the AVX2 clone is picked at run
// time where the processor has it. Not under AddressSanitizer or
// ThreadSanitizer: the clone's resolver runs while the program loads, before
// the sanitizer is ready, and crashes it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void DecodePairs(const std::uint8_t* __restrict p, std::uint32_t pairs, double* __restrict iOut,
                 double* __restrict qOut) {
  for (std::uint32_t k = 0; k < pairs; ++k) {
    // A word read big-endian is byte0..byte3 from the top: A keeps its upper
    // 15 bits (the I flag dropped) and moves the lower 16 up by one (bit 0
    // dropped).
    std::uint32_t wi, wq;
    std::memcpy(&wi, p + 8 * std::size_t{k}, 4);
    std::memcpy(&wq, p + 8 * std::size_t{k} + 4, 4);
    wi = __builtin_bswap32(wi);
    wq = __builtin_bswap32(wq);
    const std::uint32_t ai = (wi & 0xFFFE0000u) | ((wi & 0x0000FFFEu) << 1);
    const std::uint32_t aq = (wq & 0xFFFE0000u) | ((wq & 0x0000FFFEu) << 1);
    iOut[k] = static_cast<double>(static_cast<std::int32_t>(ai) >> 2);
    qOut[k] = static_cast<double>(static_cast<std::int32_t>(aq) >> 2);
  }
}

}  // namespace

// --- set-up and release with the device object -----------------------------

void DspLink::SetUpIqSide() {
  m_nParamA1 = m_nParamA2 = m_nParamB1 = m_nParamB2 = 0;
  m_hStartEvent = nullptr;
  m_hBlockEvent = nullptr;
  m_hReadMutex = nullptr;
  m_hRingMutex = nullptr;
  m_bModeFlag = 1;
  InitFir(g_Decim3A, g_Lowpass151, 3, 151);
  InitFir(g_Decim3B, g_Lowpass151, 3, 151);
  InitFir(g_Decim5A, g_Lowpass251, 5, 251);
  InitFir(g_Decim5B, g_Lowpass251, 5, 251);
  m_nStreamMode = 0;
  m_dwReadWait = 0;
  m_nFreeSlots = 0;
  for (int i = 0; i < kIqSlots; ++i) {
    m_nSlotBytes[i] = 0;
    m_pSlot[i] = new std::uint8_t[kIqBlockBytes];
  }
  for (int i = 0; i < kWalkingOnesEntries; ++i) {
    const std::uint32_t v = 1u << i;
    std::uint8_t* e = m_WalkingOnes[i];
    e[0] = static_cast<std::uint8_t>((v >> 22) & 0xFF);
    e[1] = static_cast<std::uint8_t>(((v >> 15) & 0x7F) * 2 + 1);
    e[2] = static_cast<std::uint8_t>((v >> 7) & 0xFF);
    e[3] = static_cast<std::uint8_t>((v & 0x7F) * 2);
    std::memcpy(e + 4, e, 4);
    e[5] &= 0xFE;
  }
}

void DspLink::ReleaseIqSide() {
  for (int i = 0; i < kIqSlots; ++i) {
    delete[] m_pSlot[i];
    m_pSlot[i] = nullptr;
  }
  FreeFir(g_Decim3A);
  FreeFir(g_Decim3B);
  FreeFir(g_Decim5A);
  FreeFir(g_Decim5B);
}

// --- decoder and patterns ----------------------------------------------------

std::int32_t DspLink::DecodeIqWords(const std::uint8_t* p, std::uint32_t n, double* iOut, double* qOut) {
  // The head test reads the first eight bytes; a shorter block has no head.
  if (n < 8) return 0;
  std::int32_t pairs = 0;
  std::uint32_t head;
  if (p[1] & 1) {
    head = 0;
  } else if (p[3] & 1) {
    g_IqPending[1] = WithLower(g_IqPending[1], p);
    head = 2;
  } else if (p[5] & 1) {
    g_IqPending[1] = WordValue(p);
    head = 4;
  } else if (p[7] & 1) {
    g_IqPending[0] = WithLower(g_IqPending[0], p);
    g_IqPending[1] = WordValue(p + 2);
    head = 6;
  } else {  // no flag where one should be: taken as a block that starts with Q
    g_IqPending[1] = WordValue(p);
    head = 4;
  }
  if (head != 0) {
    iOut[0] = Sample(g_IqPending[0]);
    qOut[0] = Sample(g_IqPending[1]);
    pairs = 1;
  }
  n -= head;
  if (static_cast<int>(head) != g_IqHeadOffset) Log("stream cut");
  g_IqHeadOffset = static_cast<int>(head);

  const std::uint8_t* body = p + head;
  const std::uint32_t whole = n / 8;
  DecodePairs(body, whole, iOut + pairs, qOut + pairs);
  pairs += static_cast<std::int32_t>(whole);

  const std::uint8_t* tail = body + 8 * std::size_t{whole};
  switch (n % 8) {
    case 2:
      g_IqPending[0] = static_cast<std::int32_t>(UpperHalf(tail));
      break;
    case 4:
      g_IqPending[0] = WordValue(tail);
      break;
    case 6:
      g_IqPending[0] = WordValue(tail);
      g_IqPending[1] = static_cast<std::int32_t>(UpperHalf(tail + 4));
      break;
    default:  // a whole number of pairs, or odd bytes that are dropped
      break;
  }
  return pairs;
}

void DspLink::FillWalkingOnes(std::uint8_t* destination, std::uint32_t byteCount) {
  const std::uint8_t* table = &m_WalkingOnes[0][0];
  for (std::uint32_t i = 0; i < byteCount; ++i) {
    destination[i] = table[g_WalkingOnesPos];
    g_WalkingOnesPos = (g_WalkingOnesPos + 1) % static_cast<int>(kWalkingOnesBytes);
  }
}

void DspLink::SwapWordHalves(std::uint8_t* buffer, std::uint32_t byteCount) {
  std::uint8_t tempMem[4];
  for (std::uint32_t at = 0; at + 4 <= byteCount; at += 4) {
    std::memcpy(tempMem, buffer + at, 4);
    buffer[at] = tempMem[2];
    buffer[at + 1] = tempMem[3];
    buffer[at + 2] = tempMem[0];
    buffer[at + 3] = tempMem[1];
  }
}

// --- stream file and settings ------------------------------------------------

bool DspLink::OpenStreamFile(const char* path) {
  if (m_hDevice != kInvalidHandle) return false;
  DeviceHandle file = CreateStreamFile(path);
  if (file == kInvalidHandle) return false;
  m_hDevice = file;
  // The header is read and dropped; what it says is not looked at.
  std::uint8_t head[kStreamFileHeaderBytes];
  Overlapped ol;
  std::uint32_t got = 0;
  if (!ReadFile(m_hDevice, head, sizeof head, &got, &ol) && GetLastError() == kErrorIoPending) {
    GetOverlappedResult(m_hDevice, &ol, &got, kTransferWaitMs);
  }
  m_bOpen = 1;
  m_bFileSource = 1;
  return true;
}

void DspLink::SetStreamMode(std::int32_t mode, std::int32_t flag) {
  m_nStreamMode = mode;
  m_bModeFlag = flag == 1 ? 1 : 0;
}

void DspLink::SetStreamParamA(std::int32_t a1, std::int32_t a2) {
  m_nParamA1 = a1;
  m_nParamA2 = a2;
}

void DspLink::SetStreamParamB(std::int32_t b1, std::int32_t b2) {
  m_nParamB1 = b1;
  m_nParamB2 = b2;
}

// --- stopwatch ---------------------------------------------------------------

void StopwatchStart(int slot) {
  assert(slot >= 0 && slot < kStopwatchSlots);
  if (slot < 0 || slot >= kStopwatchSlots) return;
  g_StopwatchStart[slot] = platform::GetTickCount();
}

std::uint32_t StopwatchElapsed(int slot) {
  assert(slot >= 0 && slot < kStopwatchSlots);
  if (slot < 0 || slot >= kStopwatchSlots) return 0;
  // Unsigned difference: right across the counter's wrap.
  return platform::GetTickCount() - g_StopwatchStart[slot];
}

// --- control requests --------------------------------------------------------

namespace {

std::int32_t DoByteControl(DeviceHandle handle, std::uint32_t code, const std::uint8_t* byte) {
  Overlapped ol;
  ol.hEvent = CreateEvent(false, false);
  if (!ol.hEvent) return 0;
  std::uint32_t returned = 0;
  std::int32_t result = 1;
  if (!DeviceIoControl(handle, code, byte, 1, nullptr, 0, &returned, &ol)) {
    const std::uint32_t error = GetLastError();
    if (error != kErrorIoPending) {
      SetLastError(error);
      result = 0;
    } else if (!GetOverlappedResult(handle, &ol, &returned, kTransferWaitMs)) {
      result = static_cast<std::int32_t>(GetLastError());
    }
  }
  CloseEvent(ol.hEvent);
  return result;
}

}  // namespace

std::int32_t DoByteControl2(DeviceHandle handle, const std::uint8_t* byte) {
  return DoByteControl(handle, kRequestByteControl2, byte);
}

std::int32_t DoByteControl5(DeviceHandle handle, const std::uint8_t* byte) {
  return DoByteControl(handle, kRequestByteControl5, byte);
}

// --- stream thread -----------------------------------------------------------

namespace {

// Hands the previous block to the ring slot m_nWriteSlot. A slot whose block
// the consumer has not released yet is never overwritten: the new block is
// dropped and counted, so a slow consumer loses the newest data. The block
// event tells of stored blocks only.
void StoreBlock(DspLink& link, const std::uint8_t* block, std::int32_t size) {
  const int slot = link.m_nWriteSlot;
  const bool stored = link.m_nSlotBytes[slot].load() == 0;
  if (!stored) {
    ++link.m_nDroppedBlocks;
  } else {
    std::memcpy(link.m_pSlot[slot], block, static_cast<std::size_t>(size));
    link.m_hRingMutex->Wait();
    link.m_nSlotBytes[slot] = size;
    link.m_nWriteSlot = (slot + 1) % kIqSlots;
    link.m_hRingMutex->Release();
  }
  int free = 0;
  for (int i = 0; i < kIqSlots; ++i) free += link.m_nSlotBytes[i].load() == 0 ? 1 : 0;
  link.m_nFreeSlots = free;
  if (stored) link.m_hBlockEvent->Set();
}

// Waits for the outstanding read in short slices, so that a stop is seen
// while it is under way, at most kTransferWaitMs in all. True when the read
// completed (well or not) before a stop or the end of its wait.
bool AwaitRead(DspLink& d, Overlapped* ol) {
  const std::uint32_t until = platform::GetTickCount() + kTransferWaitMs;
  while (!d.m_bStop) {
    const std::uint32_t left = platform::MillisecondsLeft(until);
    if (WaitForCompletion(d.m_hDevice, ol, left < kStopPollMs ? left : kStopPollMs)) return true;
    if (left <= kStopPollMs) return false;
  }
  return false;
}

}  // namespace

std::int32_t IqStreamThread(DspLink* link) {
  DspLink& d = *link;
  // First and last of all it touches: the object can tell a running thread
  // from one that was never started or has ended.
  d.m_bThreadRunning = 1;
  std::uint8_t* cptMem[2] = {static_cast<std::uint8_t*>(std::calloc(1, kIqBlockBytes)),
                             static_cast<std::uint8_t*>(std::calloc(1, kIqBlockBytes))};
  if (!cptMem[0] || !cptMem[1]) {
    std::free(cptMem[0]);
    std::free(cptMem[1]);
    d.m_bThreadRunning = 0;
    return 1;
  }
  // Under the ring mutex: an owner may look at the ring while the thread starts.
  d.m_hRingMutex->Wait();
  for (int i = 0; i < kIqSlots; ++i) d.m_nSlotBytes[i] = 0;
  d.m_nWriteSlot = 0;
  d.m_nReadSlot = 0;
  d.m_hRingMutex->Release();

  Overlapped ol;
  ol.hEvent = CreateEvent(false, false);
  std::int32_t result = 1;
  if (!ol.hEvent) {
    result = 0;
  } else {
    d.m_bThreadDone = 0;
    int next = 0;
    std::int32_t previousSize = 0;
    // No time limit for the start, but a stop (from the owner, or from the
    // device object that is being disconnected or destroyed) ends the wait.
    while (!d.m_hStartEvent->Wait(kStopPollMs) && !d.m_bStop) {
    }
    if (!d.m_bStop) platform::Sleep(100);
    // Every way out of a pass releases the read mutex and leaves no read
    // under way: a stop cancels it and waits for the cancellation.
    for (;;) {
      d.m_hReadMutex->Wait();
      if (d.m_bStop) break;
      std::uint32_t dwRetSize = 0;
      const bool atOnce = ReadFile(d.m_hDevice, cptMem[next], kIqBlockBytes, &dwRetSize, &ol);
      if (!atOnce && GetLastError() != kErrorIoPending) break;
      if (previousSize != 0) StoreBlock(d, cptMem[1 - next], previousSize);
      StopwatchStart(3);
      // A stop found after the store, or while the read is awaited, cancels it.
      const bool completed = atOnce || AwaitRead(d, &ol);
      if (d.m_bStop) {
        CancelIo(d.m_hDevice, &ol, kCancelWaitMs);
        break;
      }
      // Not completed: the wait has run out, and this fails the read.
      const bool ok = atOnce || GetOverlappedResult(d.m_hDevice, &ol, &dwRetSize, completed ? kTransferWaitMs : 0);
      d.m_dwReadWait = StopwatchElapsed(3);
      if (!ok) break;
      previousSize = static_cast<std::int32_t>(dwRetSize);
      d.m_hReadMutex->Release();
      next = 1 - next;
    }
    d.m_hReadMutex->Release();
    CloseEvent(ol.hEvent);
  }
  std::free(cptMem[0]);
  std::free(cptMem[1]);
  d.m_bThreadDone = 1;
  d.m_bThreadRunning = 0;
  return result;
}

bool DspLink::StopStreamThread() {
  if (!m_bThreadRunning) return true;
  m_bStop = 1;
  const std::uint32_t until = platform::GetTickCount() + kStreamStopWaitMs;
  while (m_bThreadRunning) {
    if (platform::MillisecondsLeft(until) == 0) return false;
    platform::Sleep(5);
  }
  return true;
}
