// The libusb side's transfers, with umockdev standing the receiver in front of
// libusb: receiver.umockdev gives the device, and a script of USB request
// blocks (umockdev's ioctl format, one line per completed transfer as libusb reaps it: type,
// endpoint, status, flags, length, actual length, error count, bytes) gives
// its answers in order. Each case writes its script, then runs this test
// program once more inside umockdev with only the case's own half selected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Backend.h"
#include "BoardFixture.h"
#include "Clock.h"
#include "DspLink.h"

using namespace writertest;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kChildVariable = "ZT_USB_SCRIPT_CHILD";
constexpr int kOut = 0x02, kIn = 0x88;

std::string Hex(const Bytes& b) {
  std::string s;
  char h[3];
  for (std::uint8_t x : b) {
    std::snprintf(h, sizeof h, "%02X", x);
    s += h;
  }
  return s;
}

// One completed bulk transfer: for OUT what the writer must send, for IN
// what the device answers to a request of `length` bytes (status a negative
// errno for a failed one).
std::string Urb(int endpoint, std::size_t length, const Bytes& bytes, int status = 0) {
  return "USBDEVFS_REAPURBNDELAY 0 3 " + std::to_string(endpoint) + " " + std::to_string(status) + " 0 " +
         std::to_string(length) + " " + std::to_string(bytes.size()) + " 0 " + Hex(bytes) + "\n";
}

Bytes Frame(const std::string& payload) {
  // Sized once and filled in place: GCC's -O3 warns (falsely) about the
  // reallocation in an insert after the header.
  Bytes f(8 + payload.size());
  const std::uint8_t header[8] = {0x5A, 0xA5, 0, 0, 0xAA, 0xBB, 0, static_cast<std::uint8_t>(payload.size())};
  std::copy(std::begin(header), std::end(header), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  if (payload.size() & 1) f.push_back(0);
  f[3] = static_cast<std::uint8_t>(f.size() - 4);
  return f;
}

Bytes Block() {
  Bytes b(128);
  for (int i = 0; i < 128; ++i) b[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return b;
}

Bytes ReadReply() {
  Bytes data = Block();
  std::uint16_t sum = 0;
  for (std::uint8_t x : data) sum = static_cast<std::uint16_t>(sum + x);
  data.push_back(static_cast<std::uint8_t>(sum >> 8));
  data.push_back(static_cast<std::uint8_t>(sum));
  return MakeReply("FR", data, 138);
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The parent half: runs the named child case inside umockdev with the script
// as the answers of device 001/005 and returns its exit status.
int RunInUmockdev(const std::string& childCase, const std::string& script) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  ScratchDir dir;
  std::ofstream(dir.Path() + "/receiver.ioctl") << "@DEV /dev/bus/usb/001/005\n" << script;
  std::string command = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + std::string(kChildVariable) +
                        "=1 umockdev-run -d " ZT_WRITER_TEST_DIR "/receiver.umockdev -i /dev/bus/usb/001/005=" +
                        dir.Path() + "/receiver.ioctl -- " + self + " --gtest_filter=UsbScript." + childCase +
                        " >child.txt 2>&1";
  int rc = std::system(command.c_str());
  if (rc != 0) {
    std::ifstream in(dir.Path() + "/child.txt");
    std::string line;
    while (std::getline(in, line)) std::printf("child: %s\n", line.c_str());
  }
  return rc;
}

bool HaveUmockdev() { return std::system("command -v umockdev-run >/dev/null 2>&1") == 0; }

class UsbTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveUmockdev()) GTEST_SKIP() << "umockdev-run is not installed";
    ::unsetenv("ZT9300K_USB_SIM");
    ::unsetenv("ZT9300K_USB_ID");
  }
};

// The child half of each case runs only inside umockdev.
class UsbScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs inside umockdev only";
    platform::SetClockSpeed(20);
    ::setenv("ZT9300K_USB_ID", "1234:5678", 1);
  }
  void TearDown() override {
    link_.Disconnect();
    platform::SetClockSpeed(1);
  }
  ScratchDir dir_;
  DspLink link_;
};

// --- a reply that comes in several transfers --------------------------------

TEST_F(UsbTransfers, AReplyInShortPacketsIsReadUntilAllOfItHasCome) {
  const Bytes reply = ReadReply();
  std::string script = Urb(kOut, 14, Frame("$FRE\n")) + Urb(kIn, 138, Slice(reply, 0, 64)) +
                       Urb(kIn, 74, Slice(reply, 64, 64)) + Urb(kIn, 10, Slice(reply, 128, 10));
  EXPECT_EQ(RunInUmockdev("ReadFlashInPieces", script), 0);
}

TEST_F(UsbScript, ReadFlashInPieces) {
  ASSERT_TRUE(link_.Connect()) << (dir_.LogLines().empty() ? "" : dir_.LogLines().back());
  std::uint8_t block[128] = {};
  EXPECT_TRUE(link_.ReadFlash(block));
  EXPECT_EQ(Bytes(block, block + 128), Block());
  EXPECT_TRUE(dir_.LogLines().empty()) << dir_.LogLines().front();
}

// --- a failed transfer ends the link -----------------------------------------

TEST_F(UsbTransfers, AFailedTransferReleasesTheDeviceUntilTheNextConnect) {
  // The read stalls; the frame after it would be taken if it were sent.
  std::string script = Urb(kIn, 10, {}, -32) + Urb(kOut, 14, Frame("$FRE\n")) + Urb(kOut, 14, Frame("$FRE\n"));
  EXPECT_EQ(RunInUmockdev("FailedTransferEndsTheLink", script), 0);
}

TEST_F(UsbScript, FailedTransferEndsTheLink) {
  ASSERT_TRUE(link_.Connect());
  std::uint8_t reply[10];
  EXPECT_EQ(link_.Rcv(reply, 10), 10);
  EXPECT_EQ(link_.Send("$FRE\n", 5), 0);  // fails at once: the device is let go
  link_.Disconnect();
  ASSERT_TRUE(link_.Connect());  // opened afresh
  EXPECT_EQ(link_.Send("$FRE\n", 5), 5);
  std::vector<std::string> log = dir_.LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Rcv:DoBulkOut error");
  EXPECT_EQ(log[1], "Send:DoBulkOut error");
}

// --- a failed transfer brings no reply ---------------------------------------

// The USB link by itself, below the request layer: a failed transfer puts
// none of its bytes into the caller's buffer, whether the whole reply came
// before an overflow or its first bytes before a stall.
TEST_F(UsbTransfers, AFailedTransferOnTheLinkPutsNothingIntoTheBuffer) {
  const Bytes reply = MakeReply("FS", {}, 10);
  std::string script = Urb(kIn, 10, reply, -75) + Urb(kIn, 10, Slice(reply, 0, 7), -32);
  EXPECT_EQ(RunInUmockdev("FailedReadsOnTheLink", script), 0);
}

TEST_F(UsbScript, FailedReadsOnTheLink) {
  namespace usb = platform::usb;
  std::string note;
  const std::vector<std::string> paths = usb::libusb_side::ListInterfaces(&note);
  ASSERT_EQ(paths.size(), 1u) << note;
  std::unique_ptr<usb::Device> link = usb::libusb_side::Open(paths[0]);
  ASSERT_TRUE(link) << usb::LastErrorDetail();
  for (const char* name : {"overflow", "stall"}) {
    SCOPED_TRACE(name);
    const std::uint8_t control[8] = {kIn, 0, 0, 0, 10, 0, 0, 0};
    Bytes buffer(10, 0x42);
    ASSERT_TRUE(link->Start(usb::kRequestBulkRead, control, nullptr, 0, buffer.data(), 10)) << usb::LastErrorDetail();
    std::uint32_t transferred = 99;
    EXPECT_FALSE(link->Finish(platform::GetTickCount() + 60000, &transferred));
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(buffer, Bytes(10, 0x42));
  }
}

TEST_F(UsbTransfers, AReplyTransferThatFailsIsARefusalWhateverItBrought) {
  // The granting reply to the privilege request comes whole, but its
  // transfer ends in an overflow.
  std::string script = Urb(kOut, 24, Frame("$FSO0123456789\n")) + Urb(kIn, 10, MakeReply("FS", {}, 10), -75);
  EXPECT_EQ(RunInUmockdev("PrivilegeReplyOverflows", script), 0);
}

TEST_F(UsbScript, PrivilegeReplyOverflows) {
  ASSERT_TRUE(link_.Connect());
  link_.SetAccessCode("0123456789");
  EXPECT_FALSE(link_.EnableFlashWrite());
  EXPECT_EQ(dir_.LogLines(), (std::vector<std::string>{"Rcv:DoBulkOut error", "Prive error:"}));
}

}  // namespace
