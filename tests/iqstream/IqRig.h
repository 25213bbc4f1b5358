// What the I/Q tests share: a simulated decoder board on the simulator link
// that the device object connects to, and an owner of the stream thread that
// puts the start object, the block event and the two mutexes in place, runs
// the thread and stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "DecoderServer.h"
#include "DspLink.h"
#include "Sync.h"

namespace iqtest {

using Bytes = std::vector<std::uint8_t>;

// A board serving the stream of `config` on a socket in the scratch folder;
// ZT9300K_USB_SIM names it while the board lives, and no real USB device
// takes part.
class BoardOnLink {
 public:
  explicit BoardOnLink(const decsim::StreamConfig& config, const std::string& dir);
  ~BoardOnLink();
  decsim::DecoderServer& Server() { return *server_; }

 private:
  std::unique_ptr<decsim::DecoderServer> server_;
};

class StreamOwner {
 public:
  explicit StreamOwner(DspLink& link);
  ~StreamOwner();  // stops and joins a thread still running

  void Start();         // starts the thread and releases it at once
  void Launch();        // starts the thread, which then waits for Release()
  void Release() { start_.Set(); }
  // Sets the stop request and waits for the thread to end; its result.
  std::int32_t Stop();
  // Waits (clock milliseconds) for the thread to end by itself; its result.
  std::int32_t Join();

  // The next block of the ring, in order, once one is there (waits at most
  // `waitMs` clock milliseconds); empty when none came. The slot is released.
  Bytes TakeBlock(std::uint32_t waitMs = 3000);
  // The bytes of the slots that hold a block, from the read slot on.
  std::vector<Bytes> HeldBlocks();

  platform::sync::Mutex& ReadMutex() { return readMutex_; }
  platform::sync::Mutex& RingMutex() { return ringMutex_; }
  platform::sync::Event& BlockEvent() { return block_; }
  // The device object was destroyed under the thread: the owner only joins it.
  void LinkDestroyed() { linkGone_ = true; }

 private:
  DspLink& link_;
  platform::sync::Event start_{true, false};
  platform::sync::Event block_;
  platform::sync::Mutex readMutex_;
  platform::sync::Mutex ringMutex_;
  std::thread thread_;
  std::int32_t result_ = -1;
  bool linkGone_ = false;
};

// `count` bytes of the board's stream, as a stream file would record them.
Bytes StreamBytes(const decsim::StreamConfig& config, std::size_t count);

// Polls `done` every `sliceMs` until it holds or `waitMs` clock milliseconds
// have passed; whether it held. A bound against a hang, not a measurement.
bool WaitUntil(const std::function<bool()>& done, std::uint32_t waitMs = 20000, std::uint32_t sliceMs = 5);

}  // namespace iqtest
