/*
 * Provides the shared rig for the I/Q tests. BoardOnLink starts a simulated decoder server on a
 * socket in the given folder and points the ZT9300K_USB_SIM variables at it while it lives.
 * StreamOwner puts its own events and mutexes into the DspLink, runs IqStreamThread on a
 * std::thread and reads the ring's slots under the ring mutex. An owner must be built before
 * Launch or Start, and the thread's result is only read after a join.
 */
#include "IqRig.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "Clock.h"

namespace iqtest {

BoardOnLink::BoardOnLink(const decsim::StreamConfig& config, const std::string& dir) {
  decsim::BoardConfig board;
  board.stream = config;
  server_ = std::make_unique<decsim::DecoderServer>(dir + "/board.sock", board);
  std::string error;
  // A failed start throws with the server's error, before the environment variables are set.
  if (!server_->Start(&error)) throw std::runtime_error(error);
  ::setenv("ZT9300K_USB_SIM", server_->SocketPath().c_str(), 1);
  ::setenv("ZT9300K_USB_ID", "ffff:fffe", 1);
}

BoardOnLink::~BoardOnLink() {
  ::unsetenv("ZT9300K_USB_SIM");
  ::unsetenv("ZT9300K_USB_ID");
  server_->Stop();
}

StreamOwner::StreamOwner(DspLink& link) : link_(link) {
  link_.m_hStartEvent = &start_;
  link_.m_hBlockEvent = &block_;
  link_.m_hReadMutex = &readMutex_;
  link_.m_hRingMutex = &ringMutex_;
  link_.m_bStop = 0;
}

// With the link gone, its fields must not be touched: the owner only joins.
StreamOwner::~StreamOwner() {
  if (linkGone_) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  if (thread_.joinable()) Stop();
  // Cleared after the join, so the link keeps no pointers to this owner's destroyed sync objects.
  link_.m_hStartEvent = nullptr;
  link_.m_hBlockEvent = nullptr;
  link_.m_hReadMutex = nullptr;
  link_.m_hRingMutex = nullptr;
}

void StreamOwner::Launch() {
  // result_ is written on the thread and read only after join in Stop or Join.
  thread_ = std::thread([this] { result_ = IqStreamThread(&link_); });
}

void StreamOwner::Start() {
  Launch();
  Release();
}

std::int32_t StreamOwner::Stop() {
  link_.m_bStop = 1;
  Release();  // a thread still waiting for its start sees the stop at once
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::int32_t StreamOwner::Join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

Bytes StreamOwner::TakeBlock(std::uint32_t waitMs) {
  const std::uint32_t until = platform::GetTickCount() + waitMs;
  for (;;) {
    // The thread sets the read slot when it starts: read it under the ring mutex.
    ringMutex_.Wait();
    const int slot = link_.m_nReadSlot;
    ringMutex_.Release();
    // A nonzero byte count marks a slot the thread has filled; the count is atomic, so it is read
    // outside the mutex.
    const std::int32_t n = link_.m_nSlotBytes[slot].load();
    if (n > 0) {
      Bytes block(link_.m_pSlot[slot], link_.m_pSlot[slot] + n);
      ringMutex_.Wait();
      // Zeroing the count hands the slot back; the read slot wraps, e.g. kIqSlots-1 becomes 0.
      link_.m_nSlotBytes[slot] = 0;
      link_.m_nReadSlot = (slot + 1) % kIqSlots;
      ringMutex_.Release();
      return block;
    }
    const std::uint32_t now = platform::GetTickCount();
    // The signed difference survives tick wraparound: until 10 and now 4294967290 give 16, still
    // time left.
    if (static_cast<std::int32_t>(until - now) <= 0) return {};
    // Waits at most 50 ms per pass, so a missed event only delays the next poll.
    block_.Wait(until - now < 50 ? until - now : 50);
  }
}

std::vector<Bytes> StreamOwner::HeldBlocks() {
  std::vector<Bytes> out;
  ringMutex_.Wait();
  const int readSlot = link_.m_nReadSlot;
  ringMutex_.Release();
  for (int k = 0; k < kIqSlots; ++k) {
    const int slot = (readSlot + k) % kIqSlots;
    const std::int32_t n = link_.m_nSlotBytes[slot].load();
    // Stops at the first empty slot, so blocks after a gap are not returned.
    if (n == 0) break;
    out.emplace_back(link_.m_pSlot[slot], link_.m_pSlot[slot] + n);
  }
  return out;
}

Bytes StreamBytes(const decsim::StreamConfig& config, std::size_t count) {
  decsim::IqStreamSource source(config);
  return source.Take(count);
}

bool WaitUntil(const std::function<bool()>& done, std::uint32_t waitMs, std::uint32_t sliceMs) {
  const std::uint32_t until = platform::GetTickCount() + waitMs;
  // done is checked before the deadline, so a condition already true returns true even with waitMs
  // 0.
  while (!done()) {
    if (platform::MillisecondsLeft(until) == 0) return false;
    platform::Sleep(sliceMs);
  }
  return true;
}

}  // namespace iqtest
