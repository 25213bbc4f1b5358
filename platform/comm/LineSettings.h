// The line settings of a tty as this layer uses them, read and written with
// termios2 so that any rate the kernel takes can be set (BOTHER). Kept apart
// from <termios.h>, whose struct clashes with the kernel's.
#pragma once

#include "Comm.h"

#include <cstdint>

namespace platform::comm {

struct LineSettings {
  std::uint32_t rate = 9600;  // bit/s
  int dataBits = 8;           // 5 to 8
  char parity = 'N';          // 'N', 'O' or 'E'
  int stopBits = 1;           // 1 or 2
  bool parityCheck = false;   // INPCK
  bool rtsCts = false;        // CRTSCTS
  bool xonOut = false;        // IXON: our output obeys XON/XOFF
  bool xonIn = false;         // IXOFF: we send XON/XOFF
  std::uint8_t xonChar = 0x11;
  std::uint8_t xoffChar = 0x13;
};

// Reads the settings of the tty `fd` (on a pseudo-terminal master: of its
// slave). false when the descriptor is no tty.
bool ReadLineSettings(int fd, LineSettings& out);

// Writes them in raw mode (no echo, no line editing, no character mapping,
// receiver on, modem lines ignored for open and read). false when the kernel
// refuses them.
bool WriteLineSettings(int fd, const LineSettings& in);

// Writes a device-control block's line to the tty `fd` (DcbTermios.h) and reads
// it back: false when the kernel refuses it, when Linux has no form for one of
// its settings, or when the driver did not take all of it.
bool WriteDcb(int fd, const DCB& dcb);
// Fills the fields of `dcb` that the tty's settings hold; false when `fd` is no tty.
bool ReadDcb(int fd, DCB& dcb);

// Puts the tty in raw mode, keeping its rate, size, parity and stop bits.
bool MakeRaw(int fd);

}  // namespace platform::comm
