// The device-control block in termios2 terms, as pure functions so that every
// flag can be checked without a tty. Only kernel headers here: <asm/termbits.h>
// and glibc's <termios.h> cannot share a translation unit.
#pragma once

#include "Comm.h"

#include <asm/termbits.h>

namespace platform::comm {

// The termios that carries `dcb`'s line, made from `current` (what the tty has
// now; only its unrelated control characters, line discipline and HUPCL are
// kept). Raw in every mode: no echo, no line editing, no character mapping,
// receiver on, modem lines ignored for open and read. Received bytes are
// delivered as they came: no parity or framing check that would replace a bad
// byte by 0x00 (errors are counted by the driver instead), and a break inserts
// no byte. false, and `out` untouched, when Linux has no form for a setting:
// DTR/DSR handshake, DSR sensitivity, RTS toggling, error-character
// replacement, null stripping, abort on error, one and a half stop bits, mark
// or space parity, sizes outside 5 to 8, rate 0.
bool TermiosFromDcb(const DCB& dcb, const termios2& current, termios2& out);

// The fields of a block that a tty's termios holds (rate, size, parity, stop
// bits, RTS/CTS, XON/XOFF and their characters); the others keep their values.
void DcbFromTermios(const termios2& t, DCB& dcb);

// Whether the settings read back from the tty (`got`) carry everything that
// was written (`want`). A driver may round the rate to what its clock divides
// to (the kernel itself allows 2 %); a rate further off, or any other field
// that the driver dropped or changed, did not take.
bool TermiosTook(const termios2& want, const termios2& got);

}  // namespace platform::comm
