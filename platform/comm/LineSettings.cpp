// Only kernel headers here: <asm/termbits.h> and glibc's <termios.h> cannot
// share a translation unit.
#include "LineSettings.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace platform::comm {
namespace {

struct RateCode {
  std::uint32_t rate;
  unsigned code;
};

constexpr RateCode kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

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
  if (in.rate == 0 || in.dataBits < 5 || in.dataBits > 8 || (in.stopBits != 1 && in.stopBits != 2)) return false;
  if (in.parity != 'N' && in.parity != 'O' && in.parity != 'E') return false;
  termios2 t{};
  if (!Get(fd, t)) return false;
  Raw(t);
  t.c_iflag &= ~(INPCK | IXON | IXOFF);
  if (in.parityCheck) t.c_iflag |= INPCK;
  if (in.xonOut) t.c_iflag |= IXON;
  if (in.xonIn) t.c_iflag |= IXOFF;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  static constexpr unsigned kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[in.dataBits - 5];
  if (in.parity != 'N') t.c_cflag |= PARENB;
  if (in.parity == 'O') t.c_cflag |= PARODD;
  if (in.stopBits == 2) t.c_cflag |= CSTOPB;
  if (in.rtsCts) t.c_cflag |= CRTSCTS;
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
  t.c_iflag &= ~(IXON | IXOFF);
  return Set(fd, t);
}

}  // namespace platform::comm
