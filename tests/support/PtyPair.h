// A pseudo-terminal pair for tests: the component (or any program under test)
// opens the slave side as "COM<n>" through ZT9300_COMPORTS, and the test or a
// simulator plays the far end of the line on the master side.
//
// The pair keeps a descriptor of its own on the slave, so the master never sees
// a hang-up while the port under test is closed and opened again, and bytes
// written to the master while the port is closed wait in the slave's input
// queue as they would on a real line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PtyPair {
 public:
  // Opens a new pair and appends "COM<portNumber>=<slave path>" to
  // ZT9300_COMPORTS (setenv in this process). portNumber 0 picks a number not
  // used by another pair of this process (from 9001 on).
  explicit PtyPair(int portNumber = 0);
  // Closes both sides and takes the entry off ZT9300_COMPORTS again.
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int PortNumber() const { return portNumber_; }
  const std::string& SlavePath() const { return slavePath_; }
  int MasterFd() const { return master_; }

  // The line settings the slave side has now (tcgetattr on the master gives
  // the slave's settings on Linux). rate 0 when they cannot be read. The
  // kernel's pseudo-terminals force 8 data bits and no parity whatever was
  // set, so dataBits and parity always read 8 and 'N'.
  struct LineSettings {
    std::uint32_t rate = 0;
    int dataBits = 0;
    char parity = 'N';  // 'N', 'O', 'E'
    int stopBits = 0;
    bool rtsCts = false;
    bool xonXoff = false;  // output or input XON/XOFF
  };
  LineSettings SlaveSettings() const;

  // The far end: writes all of `data` to the master. False on a write error.
  bool Write(const void* data, std::size_t size);
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }

  // Reads from the master until `count` bytes have come or `realTimeoutMs`
  // real milliseconds have passed; returns what came.
  std::vector<std::uint8_t> Read(std::size_t count, int realTimeoutMs);
  // Reads whatever arrives within `realTimeoutMs` real milliseconds.
  std::vector<std::uint8_t> ReadFor(int realTimeoutMs);

  // The far end goes away: closes the master and the pair's own slave
  // descriptor, so the port under test sees a hang-up. The entry stays on
  // ZT9300_COMPORTS until destruction.
  void CloseMaster();

 private:
  int portNumber_ = 0;
  int master_ = -1;
  int slaveKeeper_ = -1;
  std::string slavePath_;
};
