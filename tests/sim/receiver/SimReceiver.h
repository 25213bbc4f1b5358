// The simulated ZT9300K receiver, on the master side of a pseudo-terminal whose
// slave the updater opens as its COM port. It runs its own thread.
//
// Boot mode plays a board's SH microcontroller and, after the download, the
// boot program it runs:
//   at the boot rate:  0x00 -> 0x00 (bit rate adjusted), 0x55 -> erase, 0xAA
//                      (0xFF on failure), two length bytes and the program,
//                      every byte echoed, then 0xAA;
//   at 115200 bit/s:   0xAB -> 0xCD, then 133-byte blocks (3-byte offset, 128
//                      data bytes, 16-bit checksum), each answered 0xAA when the
//                      offset and checksum hold (the flash is written) or 0xFF.
// Normal mode hands every byte heard at 115200 bit/s to the command handler.
//
// Like the real chip, it hears garbage when the line runs at another rate than
// the phase expects: it reads the rate the updater set on the slave side, and
// drops (counts) bytes heard or answered at a wrong rate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class SimReceiver {
 public:
  enum class Mode { Normal, Boot };

  // Where the boot-mode exchange stands.
  enum class Phase {
    AwaitAdjust,     // waiting for 0x00 at a boot rate
    AwaitErase,      // rate locked, waiting for 0x55
    AwaitLength,     // erased, waiting for the boot program's two length bytes
    AwaitProgram,    // receiving (and echoing) the boot program
    AwaitStart,      // boot program runs at 115200, waiting for 0xAB
    Blocks,          // receiving firmware blocks
    Dead,            // a fault or a failed step ended the exchange
  };

  // Faults on request. Counts and indices are from 0.
  struct Faults {
    bool noAdjustAnswer = false;  // 0x00 never answered
    bool eraseFails = false;      // 0x55 answered 0xFF
    bool eraseSilent = false;     // 0x55 heard, never answered
    int wrongEchoAt = -1;         // echo byte k (length bytes count) sent inverted
    int echoStopsAt = -1;         // echo bytes from k on not sent
    bool noBootAck = false;       // no 0xAA after the boot program
    bool noStartAnswer = false;   // 0xAB never answered 0xCD
    int rejectBlock = -1;         // block k answered 0xFF (not written)
    int silentFromBlock = -1;     // blocks from k on neither written nor answered
  };

  using Send = std::function<void(const std::string&)>;
  using CommandHandler = std::function<void(std::uint8_t byte, const Send& send)>;

  // `masterFd` stays the caller's (a PtyPair's master); the thread starts here.
  explicit SimReceiver(int masterFd);
  ~SimReceiver();
  SimReceiver(const SimReceiver&) = delete;
  SimReceiver& operator=(const SimReceiver&) = delete;

  // As the DIP switches choose it. Changing the mode restarts the boot exchange.
  void SetMode(Mode mode);

  // The boot rate the chip locks onto (9600 or 19200); 0 accepts either.
  void SetBootRate(int bitsPerSecond);

  // Pace both directions at the line rate: a byte is heard one character time
  // after the previous one, and each answer byte takes its character time.
  // Character times follow the platform clock (a sped-up clock paces faster).
  void SetPacing(bool on);

  void SetFaults(const Faults& faults);

  // Normal mode's byte handling, called on the simulator's thread only for bytes
  // heard at 115200 bit/s. `send` writes to the line (paced when pacing is on).
  void SetCommandHandler(CommandHandler handler);

  // Power off and on: back to the start of the boot exchange; the flash stays.
  void PowerCycle();

  // What the simulator saw and holds (copies, safe from any thread).
  Phase CurrentPhase() const;
  std::vector<std::uint8_t> Flash() const;        // 0x40000 bytes, 0xFF erased
  std::vector<std::uint8_t> BootProgram() const;  // the program bytes received
  std::vector<std::uint32_t> BlockOffsets() const;  // offsets of the blocks answered 0xAA
  int AdjustBytesHeard() const;   // 0x00 bytes of the bit-rate adjustment heard
  int GarbledBytes() const;       // bytes heard or sent at a wrong rate
  int EraseCount() const;
  std::uint64_t BytesHeard() const;
  std::uint64_t BytesSent() const;

  // The rate the slave side currently runs at (0 when unknown).
  int LineRate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
