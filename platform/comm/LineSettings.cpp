// Only kernel headers here: <asm/termbits.h> and glibc's <termios.h> cannot
// share a translation unit.
#include "LineSettings.h"

#include "DcbTermios.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

// Declared by hand because this file includes only kernel headers, and none of them declares
// ioctl.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace platform::comm {
namespace {

// Pairs a rate in bit/s with the termios speed code that stands for it in the CBAUD bits of
// c_cflag.
struct RateCode {
  std::uint32_t rate;
  unsigned code;
};

// The rates that have a code of their own. A rate not listed here is written as BOTHER, with the
// number itself in c_ospeed and c_ispeed.
constexpr RateCode kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Retries when a signal interrupts the call. Returns false when TCGETS2 fails, as it does on a
// descriptor that is no tty.
bool Get(int fd, termios2& t) {
  int r;
  do r = ioctl(fd, TCGETS2, &t);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

bool Set(int fd, const termios2& t) {
  int r;
  do r = ioctl(fd, TCSETS2, &t);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

// Clears input mapping, break and parity marking, output processing, echo, canonical mode and
// signals, and sets VMIN 1 with VTIME 0. It leaves the rate, size, parity, stop bits and
// IXON/IXOFF as they were; callers set or clear those themselves.
void Raw(termios2& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IGNPAR | IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

}  // namespace

bool ReadLineSettings(int fd, LineSettings& out) {
  termios2 t{};
  if (!Get(fd, t)) return false;
  LineSettings s;
  // c_ospeed is the answer for BOTHER and for any code missing from kRates; a listed code replaces
  // it, e.g. CBAUD == B9600 gives 9600.
  s.rate = t.c_ospeed;
  if ((t.c_cflag & CBAUD) != BOTHER) {
    for (const RateCode& rc : kRates) {
      if ((t.c_cflag & CBAUD) == rc.code) s.rate = rc.rate;
    }
  }
  switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    // CS8 falls here too: CSIZE holds only four values.
    default: s.dataBits = 8; break;
  }
  s.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  s.parityCheck = (t.c_iflag & INPCK) != 0;
  s.rtsCts = (t.c_cflag & CRTSCTS) != 0;
  s.xonOut = (t.c_iflag & IXON) != 0;
  s.xonIn = (t.c_iflag & IXOFF) != 0;
  s.xonChar = t.c_cc[VSTART];
  s.xoffChar = t.c_cc[VSTOP];
  out = s;
  return true;
}

bool WriteLineSettings(int fd, const LineSettings& in) {
  // Checked before the tty is read, so refused settings leave the tty unchanged.
  if (in.rate == 0 || in.dataBits < 5 || in.dataBits > 8 || (in.stopBits != 1 && in.stopBits != 2)) return false;
  if (in.parity != 'N' && in.parity != 'O' && in.parity != 'E') return false;
  termios2 t{};
  if (!Get(fd, t)) return false;
  Raw(t);
  // Cleared first so that earlier values of these flags do not survive when the new settings turn
  // them off.
  t.c_iflag &= ~(INPCK | IXON | IXOFF);
  if (in.parityCheck) t.c_iflag |= INPCK;
  if (in.xonOut) t.c_iflag |= IXON;
  if (in.xonIn) t.c_iflag |= IXOFF;
  // Also clears the input speed code (CBAUD shifted by IBSHIFT), so no earlier input code remains
  // beside the new output code.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  static constexpr unsigned kSizes[] = {CS5, CS6, CS7, CS8};
  // The index is dataBits - 5, e.g. 7 gives index 2, CS7; the range check above keeps it within 0
  // to 3.
  t.c_cflag |= kSizes[in.dataBits - 5];
  if (in.parity != 'N') t.c_cflag |= PARENB;
  if (in.parity == 'O') t.c_cflag |= PARODD;
  if (in.stopBits == 2) t.c_cflag |= CSTOPB;
  if (in.rtsCts) t.c_cflag |= CRTSCTS;
  // 115200 finds B115200; a rate such as 250000 finds no entry and stays BOTHER, carried by the
  // two speed fields below.
  unsigned code = BOTHER;
  for (const RateCode& rc : kRates) {
    if (rc.rate == in.rate) code = rc.code;
  }
  t.c_cflag |= code;
  t.c_ospeed = in.rate;
  t.c_ispeed = in.rate;
  t.c_cc[VSTART] = in.xonChar;
  t.c_cc[VSTOP] = in.xoffChar;
  return Set(fd, t);
}

bool MakeRaw(int fd) {
  termios2 t{};
  if (!Get(fd, t)) return false;
  Raw(t);
  // Software flow control is turned off as well, because Raw leaves IXON and IXOFF untouched.
  t.c_iflag &= ~(IXON | IXOFF);
  return Set(fd, t);
}

namespace {

unsigned RateCodeFor(std::uint32_t rate) {
  for (const RateCode& rc : kRates) {
    if (rc.rate == rate) return rc.code;
  }
  return BOTHER;
}

// Gives the table's rate for a listed code, otherwise c_ospeed.
std::uint32_t RateOf(const termios2& t) {
  if ((t.c_cflag & CBAUD) == BOTHER) return t.c_ospeed;
  for (const RateCode& rc : kRates) {
    if ((t.c_cflag & CBAUD) == rc.code) return rc.rate;
  }
  return t.c_ospeed;
}

// Within the kernel's own 2 % of fuzz when it encodes a rate.
bool SameRate(std::uint32_t want, std::uint32_t got) {
  // Compared in 64 bits so that diff * 50 cannot overflow. For example, want 115200 and got 117000
  // give diff 1800, and 90000 <= 115200 holds; got 118000 gives 140000, which is too far.
  std::uint64_t diff = want > got ? want - got : got - want;
  return diff * 50 <= want;
}

}  // namespace

bool TermiosFromDcb(const DCB& dcb, const termios2& current, termios2& out) {
  std::uint32_t f = dcb.Flags;
  // Each of these flags has no termios form, so the block is refused before `out` is touched.
  if (f & (DCB_OUTX_DSR_FLOW | DCB_DSR_SENSITIVITY | DCB_ERROR_CHAR | DCB_NULL_STRIP | DCB_ABORT_ON_ERROR)) return false;
  if ((f & DCB_DTR_CONTROL_MASK) == DTR_CONTROL_HANDSHAKE || (f & DCB_DTR_CONTROL_MASK) == 0x30) return false;
  if ((f & DCB_RTS_CONTROL_MASK) == RTS_CONTROL_TOGGLE) return false;
  if (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS) return false;
  // Any parity value beyond EVENPARITY is refused.
  if (dcb.Parity > EVENPARITY) return false;
  if (dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.BaudRate == 0) return false;

  // Copying `current` keeps its control characters and line discipline; the flag words are rebuilt
  // below.
  termios2 t = current;
  // IGNBRK: a break is counted by the driver and reported from the counters;
  // without it the line discipline would put a 0x00 into the data. Parity
  // checking (DCB_PARITY_CHECK) likewise lives in the counters only: INPCK
  // without PARMRK would turn every bad byte into 0x00.
  t.c_iflag = IGNBRK;
  if (f & DCB_OUTX) t.c_iflag |= IXON;
  if (f & DCB_INX) t.c_iflag |= IXOFF;
  t.c_oflag = 0;
  t.c_lflag = 0;
  static constexpr unsigned kSizes[] = {CS5, CS6, CS7, CS8};
  // HUPCL is the only bit taken from the current c_cflag.
  t.c_cflag = (current.c_cflag & HUPCL) | CREAD | CLOCAL | kSizes[dcb.ByteSize - 5];
  if (dcb.Parity != NOPARITY) t.c_cflag |= PARENB;
  if (dcb.Parity == ODDPARITY) t.c_cflag |= PARODD;
  if (dcb.StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
  // CTS output flow and an RTS handshake both map to CRTSCTS, which covers both directions at
  // once.
  if ((f & DCB_OUTX_CTS_FLOW) || (f & DCB_RTS_CONTROL_MASK) == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
  t.c_cflag |= RateCodeFor(dcb.BaudRate);
  t.c_ospeed = dcb.BaudRate;
  t.c_ispeed = dcb.BaudRate;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  out = t;
  return true;
}

void DcbFromTermios(const termios2& t, DCB& dcb) {
  dcb.BaudRate = RateOf(t);
  switch (t.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
  }
  dcb.Parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY) : NOPARITY;
  dcb.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  // Only the flags that termios expresses are rebuilt; every other bit of dcb.Flags keeps its
  // value.
  std::uint32_t flags = dcb.Flags & ~(DCB_OUTX_CTS_FLOW | DCB_OUTX | DCB_INX);
  if (t.c_cflag & CRTSCTS) {
    flags = (flags & ~DCB_RTS_CONTROL_MASK) | DCB_OUTX_CTS_FLOW | RTS_CONTROL_HANDSHAKE;
  } else if ((flags & DCB_RTS_CONTROL_MASK) == RTS_CONTROL_HANDSHAKE) {
    flags = (flags & ~DCB_RTS_CONTROL_MASK) | RTS_CONTROL_ENABLE;
  }
  if (t.c_iflag & IXON) flags |= DCB_OUTX;
  if (t.c_iflag & IXOFF) flags |= DCB_INX;
  dcb.Flags = flags;
  dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

bool TermiosTook(const termios2& want, const termios2& got) {
  // Only the bits under these masks are compared; the driver may change other bits without failing
  // the check.
  constexpr unsigned kIflags = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                               IXON | IXANY | IXOFF;
  constexpr unsigned kOflags = OPOST;
  constexpr unsigned kLflags = ISIG | ICANON | ECHO | ECHONL | IEXTEN;
  constexpr unsigned kCflags = CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL | CMSPAR | CRTSCTS;
  if ((want.c_iflag ^ got.c_iflag) & kIflags) return false;
  if ((want.c_oflag ^ got.c_oflag) & kOflags) return false;
  if ((want.c_lflag ^ got.c_lflag) & kLflags) return false;
  if ((want.c_cflag ^ got.c_cflag) & kCflags) return false;
  // These four control characters must read back exactly as written.
  for (int cc : {VSTART, VSTOP, VMIN, VTIME}) {
    if (want.c_cc[cc] != got.c_cc[cc]) return false;
  }
  // The kernel fills in both speeds on every read, whatever the rate codes.
  return SameRate(want.c_ospeed, got.c_ospeed) && SameRate(want.c_ospeed, got.c_ispeed);
}

bool WriteDcb(int fd, const DCB& dcb) {
  termios2 current{};
  if (!Get(fd, current)) return false;
  termios2 want{};
  if (!TermiosFromDcb(dcb, current, want)) return false;
  // The write can succeed while the driver still changes what it was given, so the settings are
  // read back and compared.
  if (!Set(fd, want)) return false;
  // A driver may accept the call and still run the line otherwise (a rate it
  // clamps or ignores, a size it cannot do): only what reads back has taken.
  termios2 got{};
  return Get(fd, got) && TermiosTook(want, got);
}

bool ReadDcb(int fd, DCB& dcb) {
  termios2 t{};
  if (!Get(fd, t)) return false;
  // Fields that the termios does not hold stay as the caller passed them in.
  DcbFromTermios(t, dcb);
  return true;
}

}  // namespace platform::comm
