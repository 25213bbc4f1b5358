// The device-control block in termios terms: every data size, parity, stop
// bit count and flow-control word, the input flags that keep received bytes
// as they came, and the read-back check that tells a setting the driver did
// not take.
#include "DcbTermios.h"
#include "LineSettings.h"
#include "PtyPair.h"

#include <asm/ioctls.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

using namespace platform::comm;

namespace {

// A block as the component writes it: one setting changed from its defaults.
DCB Block(std::uint32_t flags = 0x1013, std::uint32_t rate = 9600, std::uint8_t size = 8,
          std::uint8_t parity = NOPARITY, std::uint8_t stop = ONESTOPBIT) {
  DCB d;
  d.DCBlength = sizeof(DCB);
  d.BaudRate = rate;
  d.Flags = flags;
  d.ByteSize = size;
  d.Parity = parity;
  d.StopBits = stop;
  d.XonLim = d.XoffLim = 512;
  d.XonChar = 17;
  d.XoffChar = 19;
  return d;
}

// A tty in cooked mode with everything on that would change received bytes.
termios2 Cooked() {
  termios2 t{};
  t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT | INPCK | PARMRK | ISTRIP | IGNPAR | INLCR | IGNCR;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  t.c_cflag = B38400 | CS7 | PARENB | CREAD | HUPCL | CMSPAR;
  t.c_ispeed = t.c_ospeed = 38400;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  t.c_cc[VINTR] = 3;
  return t;
}

struct TranslationCase {
  const char* name;
  DCB dcb;
  bool accepted;
  unsigned cflag;  // the line's bits (size, parity, stop, RTS/CTS, rate code)
  unsigned iflag;
};

// Lets gtest name a row by its name in failure messages instead of printing the DCB's bytes.
void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

// The c_cflag bits the block decides. CREAD, CLOCAL and HUPCL are checked on their own, and no
// other c_cflag bits are checked.
constexpr unsigned kLineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD;

class DcbTranslation : public ::testing::TestWithParam<TranslationCase> {};

// Each accepted row is translated from a cooked tty and checked as a raw line. The row must then
// count as taken against itself, and DcbFromTermios must give back the block's line fields.
TEST_P(DcbTranslation, GivesARawLineThatKeepsEveryByte) {
  const TranslationCase& c = GetParam();
  termios2 before = Cooked();
  termios2 out = before;
  // A marker: a refused block must leave out as it was, so the 7 survives. An accepted block must
  // copy c_line from before, which is 0 because Cooked value-initialises it.
  out.c_line = 7;
  ASSERT_EQ(TermiosFromDcb(c.dcb, before, out), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(out.c_line, 7) << "a refused block leaves the result untouched";
    return;
  }
  EXPECT_EQ(out.c_cflag & kLineBits, c.cflag);
  EXPECT_EQ(out.c_cflag & (CREAD | CLOCAL | HUPCL), CREAD | CLOCAL | HUPCL);
  // Both speed fields hold the block's number even where the rate code is BOTHER, as in the 250000
  // row.
  EXPECT_EQ(out.c_ospeed, c.dcb.BaudRate);
  EXPECT_EQ(out.c_ispeed, c.dcb.BaudRate);
  // No parity check that turns a bad byte into 0x00, no byte for a break, no
  // mapping, stripping or marking, whatever the block's parity-check bit.
  EXPECT_EQ(out.c_iflag, c.iflag);
  EXPECT_EQ(out.c_oflag, 0u);
  EXPECT_EQ(out.c_lflag, 0u);
  // Non-canonical read that returns as soon as one byte is there, with no inter-byte timer.
  EXPECT_EQ(out.c_cc[VMIN], 1);
  EXPECT_EQ(out.c_cc[VTIME], 0);
  EXPECT_EQ(out.c_cc[VSTART], static_cast<cc_t>(c.dcb.XonChar));
  EXPECT_EQ(out.c_cc[VSTOP], static_cast<cc_t>(c.dcb.XoffChar));
  EXPECT_EQ(out.c_cc[VINTR], 3) << "characters of no meaning in raw mode are kept";
  EXPECT_EQ(out.c_line, before.c_line);
  // A setting compared with itself must count as taken.
  EXPECT_TRUE(TermiosTook(out, out));

  // Back from the termios: the fields it holds, the rest as they were.
  DCB back = Block(c.dcb.Flags, 1, 8, NOPARITY, ONESTOPBIT);
  back.XonChar = back.XoffChar = 0;
  DcbFromTermios(out, back);
  EXPECT_EQ(back.BaudRate, c.dcb.BaudRate);
  EXPECT_EQ(back.ByteSize, c.dcb.ByteSize);
  EXPECT_EQ(back.Parity, c.dcb.Parity);
  EXPECT_EQ(back.StopBits, c.dcb.StopBits);
  EXPECT_EQ(back.XonChar, c.dcb.XonChar);
  EXPECT_EQ(back.XoffChar, c.dcb.XoffChar);
  EXPECT_EQ(back.Flags, c.dcb.Flags);
  // Not held by the termios, so it keeps the 512 that Block set.
  EXPECT_EQ(back.XonLim, 512);
}

// The only input flag a raw line keeps; the XON/XOFF row adds IXON and IXOFF to it.
constexpr unsigned kRaw = IGNBRK;

// Only sizes 5 to 8, no, odd or even parity, one or two stop bits and a non-zero rate are
// accepted, along with the flag words of the accepted rows. A rate with no B-code, such as 250000,
// becomes BOTHER with the number in the speed fields.
INSTANTIATE_TEST_SUITE_P(
    Table, DcbTranslation,
    ::testing::Values(
        TranslationCase{"fiveBits", Block(0x1013, 9600, 5), true, CS5 | B9600, kRaw},
        TranslationCase{"sixBits", Block(0x1013, 9600, 6), true, CS6 | B9600, kRaw},
        TranslationCase{"sevenBits", Block(0x1013, 9600, 7), true, CS7 | B9600, kRaw},
        TranslationCase{"eightBits", Block(0x1013, 9600, 8), true, CS8 | B9600, kRaw},
        TranslationCase{"fourBits", Block(0x1013, 9600, 4), false, 0, 0},
        TranslationCase{"nineBits", Block(0x1013, 9600, 9), false, 0, 0},
        TranslationCase{"oddParity", Block(0x1013, 19200, 8, ODDPARITY), true, CS8 | PARENB | PARODD | B19200, kRaw},
        TranslationCase{"evenParity", Block(0x1013, 19200, 8, EVENPARITY), true, CS8 | PARENB | B19200, kRaw},
        TranslationCase{"markParity", Block(0x1013, 9600, 8, 3), false, 0, 0},
        TranslationCase{"spaceParity", Block(0x1013, 9600, 8, 4), false, 0, 0},
        TranslationCase{"twoStopBits", Block(0x1013, 1200, 8, NOPARITY, TWOSTOPBITS), true, CS8 | CSTOPB | B1200, kRaw},
        TranslationCase{"oneAndAHalfStopBits", Block(0x1013, 9600, 8, NOPARITY, ONE5STOPBITS), false, 0, 0},
        TranslationCase{"rtsCts", Block(0x2017, 115200), true, CS8 | CRTSCTS | B115200, kRaw},
        TranslationCase{"dtrDsr", Block(0x102B), false, 0, 0},
        TranslationCase{"xonXoff", Block(0x1313, 38400), true, CS8 | B38400, kRaw | IXON | IXOFF},
        TranslationCase{"halfHigh", Block(0x0013), true, CS8 | B9600, kRaw},
        TranslationCase{"halfLowAndNone", Block(0x1013), true, CS8 | B9600, kRaw},
        TranslationCase{"noParityCheckBit", Block(0x1011), true, CS8 | B9600, kRaw},
        TranslationCase{"rtsToggle", Block(0x3013), false, 0, 0},
        TranslationCase{"errorCharReplacement", Block(0x1413), false, 0, 0},
        TranslationCase{"nullStripping", Block(0x1813), false, 0, 0},
        TranslationCase{"abortOnError", Block(0x5013), false, 0, 0},
        TranslationCase{"dsrSensitivity", Block(0x1053), false, 0, 0},
        TranslationCase{"nonStandardRate", Block(0x1013, 250000), true, CS8 | BOTHER, kRaw},
        TranslationCase{"rateZero", Block(0x1013, 0), false, 0, 0}),
    [](const ::testing::TestParamInfo<TranslationCase>& info) { return std::string(info.param.name); });

// change edits a copy of the wanted setting into what a driver might report back.
struct ReadBackCase {
  const char* name;
  void (*change)(termios2&);  // what the driver made of the settings
  bool took;
};

void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

class DcbReadBack : public ::testing::TestWithParam<ReadBackCase> {};

// 250000 7E2 with RTS/CTS sets a bit for every line check to lose, and it puts the rate in BOTHER
// form.
TEST_P(DcbReadBack, TellsWhatTheDriverDidNotTake) {
  termios2 want{};
  ASSERT_TRUE(TermiosFromDcb(Block(0x2017, 250000, 7, EVENPARITY, TWOSTOPBITS), Cooked(), want));
  termios2 got = want;
  GetParam().change(got);
  EXPECT_EQ(TermiosTook(want, got), GetParam().took);
}

// 247500 is exactly 1% below 250000 and still counts as taken, while 230400 is about 8% below and
// does not. A changed input speed alone is enough to fail. VSTART counts, but VINTR, which means
// nothing on a raw line, does not.
INSTANTIATE_TEST_SUITE_P(
    Table, DcbReadBack,
    ::testing::Values(
        ReadBackCase{"unchanged", [](termios2&) {}, true},
        ReadBackCase{"rateRoundedByOnePercent", [](termios2& t) { t.c_ospeed = t.c_ispeed = 247500; }, true},
        ReadBackCase{"rateClampedToTheUartsFastest", [](termios2& t) { t.c_ospeed = t.c_ispeed = 230400; }, false},
        ReadBackCase{"rateIgnored", [](termios2& t) { t.c_ospeed = t.c_ispeed = 9600; }, false},
        ReadBackCase{"inputRateOnlyIgnored", [](termios2& t) { t.c_ispeed = 9600; }, false},
        ReadBackCase{"sizeForcedToEight", [](termios2& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS8; }, false},
        ReadBackCase{"parityDropped", [](termios2& t) { t.c_cflag &= ~PARENB; }, false},
        ReadBackCase{"stopBitsDropped", [](termios2& t) { t.c_cflag &= ~CSTOPB; }, false},
        ReadBackCase{"handshakeDropped", [](termios2& t) { t.c_cflag &= ~CRTSCTS; }, false},
        ReadBackCase{"breakByteBack", [](termios2& t) { t.c_iflag &= ~IGNBRK; }, false},
        ReadBackCase{"xonCharChanged", [](termios2& t) { t.c_cc[VSTART] = 0; }, false},
        ReadBackCase{"unrelatedCharChanged", [](termios2& t) { t.c_cc[VINTR] = 0; }, true}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) { return std::string(info.param.name); });

// What a pseudo-terminal keeps: the input flags reach the line, and 7 data
// bits (which the kernel's pseudo-terminals turn back into 8) are refused
// rather than taken as set.
TEST(DcbOnPty, InputFlagsReachTheLineAndASizeThePtyDropsIsRefused) {
  // Settings are made through the slave side and read back through the master's file descriptor
  // with TCGETS2, which shows what the kernel kept.
  PtyPair pty;
  std::shared_ptr<CommPort> port = OpenDevice(pty.SlavePath());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetCommState(Block(0x1313, 57600)));
  termios2 t{};
  ASSERT_EQ(ioctl(pty.MasterFd(), TCGETS2, &t), 0) << errno;
  EXPECT_EQ(t.c_iflag, kRaw | IXON | IXOFF);
  EXPECT_EQ(t.c_ospeed, 57600u);
  // Starting at rate 1 makes equality prove that GetCommState filled the block from the line.
  DCB read = Block(0x1313, 1);
  ASSERT_TRUE(port->GetCommState(read));
  EXPECT_EQ(read, Block(0x1313, 57600));

  // The pty reports 7 bits and even parity differently from what was asked, so SetCommState must
  // say false. Two stop bits read back as set and are accepted.
  EXPECT_FALSE(port->SetCommState(Block(0x1013, 9600, 7)));
  EXPECT_FALSE(port->SetCommState(Block(0x1013, 9600, 8, EVENPARITY)));
  EXPECT_TRUE(port->SetCommState(Block(0x1013, 9600, 8, NOPARITY, TWOSTOPBITS)));
  port->Close();
}

}  // namespace
