// The output side of a tty as the Linux comm layer drives it: handing bytes to
// the driver, waiting until they have left the line, discarding what is still
// queued, and the modem lines. A pseudo-terminal's queue empties at once and it
// has no modem lines, so test rigs put a stand-in in front of one to play a
// UART whose queue and FIFO take time to empty and whose RTS can be watched.
#pragma once

#include <cstddef>
#include <memory>

#include <sys/types.h>

namespace platform::comm {

class TtyOutput {
 public:
  virtual ~TtyOutput() = default;
  // write(2): the count taken, or -1 with errno.
  virtual ssize_t Write(int fd, const void* data, std::size_t size);
  // tcdrain: returns once every byte handed over has left the line, or early
  // when the output is discarded; 0, or -1 with errno.
  virtual int Drain(int fd);
  // tcflush of the output side.
  virtual void Discard(int fd);
  // TIOCMBIS (on) or TIOCMBIC of the modem line bits `lines`: 0, or -1 with errno.
  virtual int SetModemLines(int fd, int lines, bool on);
};

// The system's calls.
std::shared_ptr<TtyOutput> SystemTtyOutput();

// Test rigs only: the output side of ports opened from now on (null: the
// system's). In a build without test hooks the call is accepted and ignored.
void SetTtyOutput(std::shared_ptr<TtyOutput> output);

}  // namespace platform::comm
