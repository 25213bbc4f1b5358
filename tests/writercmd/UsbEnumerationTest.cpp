// The libusb side as far as a machine without the receiver can take it: the
// enumeration runs and finds no interface of the class, and the writer says
// so with its own line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// With umockdev standing two USB devices in front of libusb (receiver.umockdev:
// 001/005 has the bulk endpoints 0x02 and 0x88, 001/006 of the same ids only
// 0x02 and 0x81), the real writer finds the receiver's interface by its
// endpoints and ids, tries to open it, and logs why it cannot (the mocked
// device answers no requests).
namespace {

struct MockCase {
  const char* usbId;  // null: unset
  bool opensReceiver;
};

class MockedUsb : public ::testing::TestWithParam<MockCase> {};

TEST_P(MockedUsb, TheWriterPicksTheDeviceWithTheReceiversEndpoints) {
  if (std::system("command -v umockdev-run >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "umockdev-run is not installed";
  }
  ScratchDir dir;
  std::string command = std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ") +
                        "ZT9300K_FLASH_CODE=1234567890 " +
                        (GetParam().usbId ? std::string("ZT9300K_USB_ID=") + GetParam().usbId + " " : "") +
                        "umockdev-run -d " ZT_WRITER_TEST_DIR "/receiver.umockdev -- " ZT_WRITER_PROGRAM
                        " one.Z93 two.Z93 >console.txt 2>&1";
  ::unsetenv("ZT9300K_USB_SIM");
  ::unsetenv("ZT9300K_USB_ID");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> log = dir.LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "E:can not connect");
  bool openLine = false;
  for (const std::string& l : log) {
    if (l.rfind("Connect:open error usb:001:005:0: ", 0) == 0) openLine = true;
    EXPECT_EQ(l.find("001:006"), std::string::npos) << l;
  }
  EXPECT_EQ(openLine, GetParam().opensReceiver);
}

INSTANTIATE_TEST_SUITE_P(Ids, MockedUsb,
                         ::testing::Values(MockCase{nullptr, true}, MockCase{"1234:5678", true},
                                           MockCase{"1234:9999", false}),
                         [](const ::testing::TestParamInfo<MockCase>& info) {
                           if (!info.param.usbId) return std::string("no_id");
                           std::string name = std::string("id_").append(info.param.usbId);
                           std::replace(name.begin(), name.end(), ':', '_');
                           return name;
                         });

}  // namespace
