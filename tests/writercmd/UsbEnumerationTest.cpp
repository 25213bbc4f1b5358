// The libusb side as far as a machine without the receiver can take it: the
// enumeration runs and finds no interface of the class, and the writer says
// so with its own line.
#include <gtest/gtest.h>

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
