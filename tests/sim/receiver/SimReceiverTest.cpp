// The simulated receiver's boot mode against a bare pseudo-terminal, driven
// byte by byte the way the boot writer drives it.
#include "SimReceiver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Any rate other than 9600 or 19200 maps to B115200, so a typo in a test rate silently runs the
// line at 115200 rather than failing.
speed_t Speed(int rate) {
  switch (rate) {
    case 9600: return B9600;
    case 19200: return B19200;
    default: return B115200;
  }
}

// The updater's end of the line: the slave side, raw, at a chosen rate.
class Line {
 public:
  // The slave is made raw so every byte, 0x00 and 0xFF included, passes unchanged with no echo or
  // line editing; the receiver then sees exactly what a test writes.
  Line() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Line() {
    ::close(slave_);
    ::close(master_);
  }
  // The master goes to the SimReceiver but stays owned here; each test declares the receiver after
  // its Line, so the receiver is destroyed before this descriptor closes.
  int master() const { return master_; }

  // Only the speed changes; the receiver reads this rate from the slave side to decide whether a
  // byte was heard at the rate its phase expects.
  void SetRate(int rate) {
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfsetspeed(&t, Speed(rate));
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  void Write(const Bytes& b) { ASSERT_EQ(::write(slave_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // What arrives until `count` bytes came or `ms` passed.
  Bytes Read(std::size_t count, int ms = 3000) {
    Bytes got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{slave_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buf[512];
      ssize_t n = ::read(slave_, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Exchange: send, then collect what the receiver answers.
  Bytes Ask(const Bytes& b, std::size_t expect, int ms = 3000) {
    Write(b);
    return Read(expect, ms);
  }

  // Exchange expecting exactly `expect`: its bytes, then a short look for more.
  Bytes AskExactly(const Bytes& b, std::size_t expect) {
    // With `expect` 0, Ask returns at once with nothing and only the 40 ms look runs. Any answer
    // that should not come then shows up as an extra byte in the comparison.
    Bytes got = Ask(b, expect);
    Bytes more = Read(1, 40);
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Three big-endian offset bytes, then 128 fill bytes, then a 16-bit check. The check makes the
// byte sum plus the check value 0 modulo 0x10000. For offset 0x3FF80 filled with 0x5A, the sum is
// 0x182 + 0x2D00 = 0x2E82, so the check is 0xD17E. A bad checksum adds 1 to the check.
Bytes Block(std::uint32_t offset, std::uint8_t fill, bool goodChecksum = true) {
  Bytes b = {static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
             static_cast<std::uint8_t>(offset)};
  b.insert(b.end(), 128, fill);
  std::uint32_t sum = 0;
  for (std::uint8_t x : b) sum += x;
  std::uint32_t check = (0x10000 - sum + (goodChecksum ? 0 : 1)) & 0xFFFF;
  b.push_back(static_cast<std::uint8_t>(check >> 8));
  b.push_back(static_cast<std::uint8_t>(check));
  return b;
}

// The two length bytes give 4, so four program bytes follow. BootProgram() keeps only those four,
// while the echo covers all six.
const Bytes kProgram = {0x00, 0x04, 0x11, 0x22, 0x33, 0x44};

TEST(SimReceiverTest, BootModeExchangeAtTheRatesOfEachPhase) {
  Line line;
  sim::SimReceiver rx(line.master());
  rx.SetBootRate(19200);

  line.SetRate(9600);
  // At boot rate 19200, this 0x00 sent at 9600 goes unanswered and counts as one garbled byte.
  EXPECT_EQ(line.Ask({0x00}, 1, 200), Bytes{}) << "the chip hears garbage at a rate it cannot lock onto";
  line.SetRate(19200);
  EXPECT_EQ(line.Ask({0x00}, 1), Bytes{0x00});
  EXPECT_EQ(rx.LineRate(), 19200);
  EXPECT_EQ(line.Ask({0x55}, 1), Bytes{0xAA});
  EXPECT_EQ(line.Ask(kProgram, 7), (Bytes{0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0xAA}));
  EXPECT_EQ(rx.BootProgram(), (Bytes{0x11, 0x22, 0x33, 0x44}));

  // The boot program listens at 115200, so 0xAB at 19200 is the second garbled byte behind the
  // check at the end.
  EXPECT_EQ(line.Ask({0xAB}, 1, 200), Bytes{}) << "the boot program runs at 115200 bit/s";
  line.SetRate(115200);
  EXPECT_EQ(line.Ask({0xAB}, 1), Bytes{0xCD});
  EXPECT_EQ(line.Ask(Block(0x100, 0x00), 1), Bytes{0xAA});
  // 0x3FF80 is the last block and fills 0x3FF80 through 0x3FFFF, the top of the 0x40000-byte
  // flash.
  EXPECT_EQ(line.Ask(Block(0x3FF80, 0x5A), 1), Bytes{0xAA});
  EXPECT_EQ(line.Ask(Block(0x200, 0x01, false), 1), Bytes{0xFF}) << "bad checksum";
  // 0x201 is not a multiple of 128, so the block is refused even though its checksum holds.
  EXPECT_EQ(line.Ask(Block(0x201, 0x01), 1), Bytes{0xFF}) << "offset not on a block";

  Bytes flash = rx.Flash();
  ASSERT_EQ(flash.size(), 0x40000u);
  EXPECT_EQ(flash[0x100], 0x00);
  EXPECT_EQ(flash[0x17F], 0x00);
  // The block at 0x100 ends at 0x17F, so 0x180 is still erased.
  EXPECT_EQ(flash[0x180], 0xFF);
  EXPECT_EQ(flash[0x3FFFF], 0x5A);
  EXPECT_EQ(flash[0x200], 0xFF) << "a refused block is not written";
  EXPECT_EQ(rx.BlockOffsets(), (std::vector<std::uint32_t>{0x100, 0x3FF80}));
  EXPECT_GE(rx.GarbledBytes(), 2);
}

struct FaultCase {
  const char* name;
  sim::SimReceiver::Faults faults;
  Bytes adjust, erase, echo, start, block0, block1;  // expected answers
};

TEST(SimReceiverTest, FaultsOnRequest) {
  using F = sim::SimReceiver::Faults;
  const Bytes echoOk = {0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0xAA};
  auto faults = [](auto set) {
    F f;
    set(f);
    return f;
  };
  // Once a step fails, every later expected answer is empty. For wrongEchoAt 3, counting the
  // length bytes from 0, byte 3 is 0x22, which is echoed inverted as 0xDD. With echoStopsAt 2,
  // only 0x00 and 0x04 come back before the 0xAA.
  const std::vector<FaultCase> cases = {
      {"none", F{}, {0x00}, {0xAA}, echoOk, {0xCD}, {0xAA}, {0xAA}},
      {"no answer to 0x00", faults([](F& f) { f.noAdjustAnswer = true; }), {}, {}, {}, {}, {}, {}},
      {"erase answered 0xFF", faults([](F& f) { f.eraseFails = true; }), {0x00}, {0xFF}, {}, {}, {}, {}},
      {"erase never answered", faults([](F& f) { f.eraseSilent = true; }), {0x00}, {}, {}, {}, {}, {}},
      {"wrong echo", faults([](F& f) { f.wrongEchoAt = 3; }), {0x00}, {0xAA},
       {0x00, 0x04, 0x11, 0xDD, 0x33, 0x44, 0xAA}, {0xCD}, {0xAA}, {0xAA}},
      {"echo stops", faults([](F& f) { f.echoStopsAt = 2; }), {0x00}, {0xAA}, {0x00, 0x04, 0xAA}, {0xCD}, {0xAA}, {0xAA}},
      {"no 0xAA after the program", faults([](F& f) { f.noBootAck = true; }), {0x00}, {0xAA},
       {0x00, 0x04, 0x11, 0x22, 0x33, 0x44}, {}, {}, {}},
      {"no 0xCD", faults([](F& f) { f.noStartAnswer = true; }), {0x00}, {0xAA}, echoOk, {}, {}, {}},
      {"block answered 0xFF", faults([](F& f) { f.rejectBlock = 1; }), {0x00}, {0xAA}, echoOk, {0xCD}, {0xAA}, {0xFF}},
      {"silent after block 0", faults([](F& f) { f.silentFromBlock = 1; }), {0x00}, {0xAA}, echoOk, {0xCD}, {0xAA}, {}},
  };
  // Each case gets a fresh line and receiver so no phase or fault carries over. The default boot
  // rate accepts 9600.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    sim::SimReceiver rx(line.master());
    rx.SetFaults(c.faults);
    line.SetRate(9600);
    EXPECT_EQ(line.AskExactly({0x00}, c.adjust.size()), c.adjust);
    EXPECT_EQ(line.AskExactly({0x55}, c.erase.size()), c.erase);
    EXPECT_EQ(line.AskExactly(kProgram, c.echo.size()), c.echo);
    line.SetRate(115200);
    EXPECT_EQ(line.AskExactly({0xAB}, c.start.size()), c.start);
    EXPECT_EQ(line.AskExactly(Block(0, 0x12), c.block0.size()), c.block0);
    EXPECT_EQ(line.AskExactly(Block(0x80, 0x34), c.block1.size()), c.block1);
  }
}

TEST(SimReceiverTest, PowerCycleRestartsTheExchangeAndKeepsTheFlash) {
  Line line;
  sim::SimReceiver rx(line.master());
  line.SetRate(9600);
  line.Ask({0x00}, 1);
  line.Ask({0x55}, 1);
  line.Ask(kProgram, 7);
  line.SetRate(115200);
  line.Ask({0xAB}, 1);
  ASSERT_EQ(line.Ask(Block(0, 0x42), 1), Bytes{0xAA});
  rx.PowerCycle();
  EXPECT_EQ(rx.CurrentPhase(), sim::SimReceiver::Phase::AwaitAdjust);
  EXPECT_EQ(rx.Flash()[0], 0x42);
  line.SetRate(9600);
  EXPECT_EQ(line.Ask({0x00}, 1), Bytes{0x00});
}

TEST(SimReceiverTest, PacingTakesTheLineTime) {
  Line line;
  sim::SimReceiver rx(line.master());
  rx.SetPacing(true);
  line.SetRate(9600);
  line.Ask({0x00}, 1);
  line.Ask({0x55}, 1);
  // The length bytes give 200 data bytes, so 202 bytes go out and 203 come back with the 0xAA. The
  // 5000 ms limit leaves room for the paced echo.
  Bytes program = {0x00, 200};
  program.insert(program.end(), 200, 0x5A);
  auto start = std::chrono::steady_clock::now();
  Bytes echo = line.Ask(program, program.size() + 1, 5000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(echo.size(), program.size() + 1);
  // 203 characters of 10 bits at 9600 bit/s.
  EXPECT_GE(took, std::chrono::milliseconds(200));
}

TEST(SimReceiverTest, NormalModeHandsBytesAt115200ToTheCommandHandler) {
  Line line;
  sim::SimReceiver rx(line.master());
  rx.SetMode(sim::SimReceiver::Mode::Normal);
  rx.SetCommandHandler([](std::uint8_t b, const sim::SimReceiver::Send& send) {
    if (b == '?') send("OK\r\n");
  });
  line.SetRate(9600);
  // In normal mode, a byte at 9600 never reaches the handler, so nothing is sent.
  EXPECT_EQ(line.Ask({'?'}, 1, 150), Bytes{});
  line.SetRate(115200);
  EXPECT_EQ(line.Ask({'?'}, 4), (Bytes{'O', 'K', '\r', '\n'}));
}

}  // namespace
