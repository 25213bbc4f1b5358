// The libusb side as far as a machine without the receiver can take it: the
// enumeration runs and finds no interface of the class, and the writer says
// so with its own line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>

#include "BoardFixture.h"
#include "Clock.h"
#include "DeviceIo.h"
#include "DspLink.h"
#include "Writer.h"

using namespace writertest;

namespace {

class UsbEnumeration : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::unsetenv("ZT9300K_USB_SIM");
    ::setenv("ZT9300K_FLASH_CODE", "1234567890", 1);
    if (GetParam()) ::setenv("ZT9300K_USB_ID", GetParam(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZT9300K_USB_ID");
    ::unsetenv("ZT9300K_FLASH_CODE");
  }
};

TEST_P(UsbEnumeration, NoMatchingDeviceMeansNoPathAndCanNotConnect) {
  using namespace platform::usb;
  DeviceInfoSet* set = GetClassDevs(kReceiverInterfaceClass);
  ASSERT_NE(set, nullptr);
  InterfaceData data;
  std::uint32_t index = 0;
  while (EnumDeviceInterfaces(set, kReceiverInterfaceClass, index, &data)) ++index;
  EXPECT_EQ(GetLastError(), kErrorNoMoreItems);
  DestroyDeviceInfoList(set);
  if (index > 0) GTEST_SKIP() << "a device of the receiver's class is attached";

  DspLink link;
  char path[kDevicePathSize];
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(link.FindDevicePath(kReceiverInterfaceClass, path), 0);
  EXPECT_EQ(path[0], '\0');

  ScratchDir dir;
  testing::internal::CaptureStdout();
  RunWriter("one.Z93", "two.Z93");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "I:Ver.2507A\nI:Connecting..\nE:can not connect\n");
}

// No id filter, an id nobody has, and a malformed id (which matches nothing).
INSTANTIATE_TEST_SUITE_P(Ids, UsbEnumeration, ::testing::Values(nullptr, "ffff:fffe", "not-an-id"));

TEST(UsbPaths, OpeningPathsThatNameNoDeviceFailsWithACause) {
  using namespace platform::usb;
  for (const char* path : {"usb:999:999:0", "usb:garbage", "sim:/nonexistent/board.sock", "elsewhere"}) {
    EXPECT_EQ(CreateDeviceFile(path), kInvalidHandle) << path;
    EXPECT_FALSE(LastErrorDetail().empty()) << path;
  }
}

TEST(UsbPaths, AnotherInterfaceClassHasNoInterfaces) {
  using namespace platform::usb;
  InterfaceClass other = kReceiverInterfaceClass;
  other.Data1 ^= 1;
  DeviceInfoSet* set = GetClassDevs(other);
  InterfaceData data;
  EXPECT_FALSE(EnumDeviceInterfaces(set, other, 0, &data));
  EXPECT_EQ(GetLastError(), kErrorNoMoreItems);
  DestroyDeviceInfoList(set);
}

}  // namespace

// With umockdev standing three USB devices in front of libusb
// (receiver.umockdev: 001/005, ids 1234:5678, has the bulk endpoints 0x02 and
// 0x88; 001/006 of the same ids only 0x02 and 0x81; 001/007, ids 1234:5679,
// has them only in alternate setting 1 of its interface), the real writer
// finds the receiver's interface by its endpoints and ids and opens it. The
// emulated device answers no transfers and cannot switch settings, so the
// run ends at the image files, or at the connect with a log line that says why.
namespace {

struct MockCase {
  const char* usbId;  // null: unset
  const char* opened;  // the device taken, or null for none
};

void PrintTo(const MockCase& c, std::ostream* os) { *os << (c.usbId ? c.usbId : "no id"); }

class MockedUsb : public ::testing::TestWithParam<MockCase> {};

// What one device taken means for the run.
void ExpectTaken(const std::string& device, const std::vector<std::string>& log, const std::string& console) {
  const std::string altError = "Connect:open error usb:001:007:0: can not select alternate setting 1 of interface 0 "
                               "of /dev/bus/usb/001/007: ";
  bool altLine = false;
  for (const std::string& l : log) altLine = altLine || l.rfind(altError, 0) == 0;
  if (device == "001:007") {
    EXPECT_TRUE(altLine) << "the endpoints' alternate setting was not asked for";
    EXPECT_EQ(log.back(), "E:can not connect");
  } else {
    EXPECT_FALSE(altLine);
    EXPECT_EQ(console.substr(console.rfind("E:")), "E:can not open. one.Z93\n") << "001/005 opens";
  }
}

TEST_P(MockedUsb, TheWriterPicksTheDeviceWithTheReceiversEndpoints) {
  if (std::system("command -v umockdev-run >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "umockdev-run is not installed";
  }
  ScratchDir dir;
  std::string command = std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ") +
                        "ZT9300K_FLASH_CODE=1234567890 ZT9300_CLOCK_SPEED=10 " +
                        (GetParam().usbId ? std::string("ZT9300K_USB_ID=") + GetParam().usbId + " " : "") +
                        "umockdev-run -d " ZT_WRITER_TEST_DIR "/receiver.umockdev -- " ZT_WRITER_PROGRAM
                        " one.Z93 two.Z93 >console.txt 2>&1";
  ::unsetenv("ZT9300K_USB_SIM");
  ::unsetenv("ZT9300K_USB_ID");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir.Path() + "/console.txt");
  const std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> log = dir.LogLines();
  ASSERT_FALSE(log.empty());
  for (const std::string& l : log) EXPECT_EQ(l.find("001:006"), std::string::npos) << l;
  const std::string notePrefix = "FindDevicePath: 2 USB devices match: using usb:";
  auto note = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(notePrefix, 0) == 0; });
  if (!GetParam().opened) {
    EXPECT_EQ(log.back(), "E:can not connect");
    EXPECT_EQ(note, log.end());
    return;
  }
  if (std::string(GetParam().opened) != "first") {
    EXPECT_EQ(note, log.end()) << *note;
    ExpectTaken(GetParam().opened, log, console);
    return;
  }
  // Without an id both receivers match: the first enumerated is taken, and
  // the log names it with its ids.
  ASSERT_NE(note, log.end());
  const std::string taken = note->substr(notePrefix.size(), 7);
  const std::string ids = taken == "001:005" ? "1234:5678" : "1234:5679";
  ASSERT_TRUE(taken == "001:005" || taken == "001:007") << *note;
  EXPECT_EQ(note->substr(notePrefix.size() + 7), ":0, ids " + ids + " (ZT9300K_USB_ID=vvvv:pppp chooses)");
  ExpectTaken(taken, log, console);
  const std::string other = taken == "001:005" ? "001:007" : "001:005";
  for (const std::string& l : log) EXPECT_EQ(l.find(other), std::string::npos) << l;
}

// A device node the operator may not open: the log names the cause and the
// fix, the console keeps its one line.
TEST(MockedUsbAccess, PermissionDeniedNamesTheNodeAndTheFix) {
  if (std::system("command -v umockdev-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "umockdev-run is not installed";
  // Root opens any node: run the writer as nobody then.
  std::string user;
  if (::geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "root, and no setpriv to drop it";
    user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  std::string command = user + "env ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ZT9300K_FLASH_CODE=1234567890 "
                        "ZT9300K_USB_ID=1234:5678 umockdev-run -d " ZT_WRITER_TEST_DIR "/receiver.umockdev -- sh -c "
                        "'chmod 000 \"$UMOCKDEV_DIR/dev/bus/usb/001/005\" && exec " ZT_WRITER_PROGRAM
                        " one.Z93 two.Z93' >console.txt 2>&1";
  ::unsetenv("ZT9300K_USB_SIM");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir.Path() + "/console.txt");
  const std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(console, "I:Ver.2507A\nI:Connecting..\nE:can not connect\n");
  std::vector<std::string> log = dir.LogLines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2],
            "Connect:open error usb:001:005:0: permission denied on /dev/bus/usb/001/005: add a udev rule for this "
            "device (see README, USB access)");
}

INSTANTIATE_TEST_SUITE_P(Ids, MockedUsb,
                         ::testing::Values(MockCase{nullptr, "first"}, MockCase{"1234:5678", "001:005"},
                                           MockCase{"1234:5679", "001:007"}, MockCase{"1234:9999", nullptr}),
                         [](const ::testing::TestParamInfo<MockCase>& info) {
                           return info.param.usbId ? "id_" + std::string(info.param.usbId).replace(4, 1, "_")
                                                   : std::string("no_id");
                         });

}  // namespace
