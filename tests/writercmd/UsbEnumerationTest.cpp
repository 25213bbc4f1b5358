// The libusb side as far as a machine without the receiver can take it: the
// enumeration runs and finds no interface of the class, and the writer says
// so with its own line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "Clock.h"
#include "DeviceIo.h"
#include "DspLink.h"
#include "Writer.h"

using namespace writertest;

namespace {

// A case's name from the id it sets: letters and digits kept, ':' as '_',
// any other byte as 'x' and its hexadecimal code.
std::string UsbIdName(const char* id) {
  if (!id) return "no_id";
  std::string name = "id_";
  for (const char* c = id; *c; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    if (std::isalnum(ch)) {
      name += *c;
    } else if (ch == ':') {
      name += '_';
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "x%02x", ch);
      name += code;
    }
  }
  return name;
}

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

  {
    // Gone before the run makes its own: one device object at a time.
    DspLink link;
    char path[kDevicePathSize];
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(link.FindDevicePath(kReceiverInterfaceClass, path), 0);
    EXPECT_EQ(path[0], '\0');
  }

  ScratchDir dir;
  testing::internal::CaptureStdout();
  RunWriter("one.Z93", "two.Z93");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "I:Ver.2507A\nI:Connecting..\nE:can not connect\n");
}

// No id filter, an id nobody has, and a malformed id (which matches nothing).
INSTANTIATE_TEST_SUITE_P(Ids, UsbEnumeration, ::testing::Values(nullptr, "ffff:fffe", "not-an-id"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return UsbIdName(info.param); });

// A ZT9300K_USB_ID the writer cannot read takes no USB device, and the log
// says so with the value (escaped where it does not print) and the form it
// needs; blanks around good ids are not taken away. An empty one is unset.
TEST(UsbId, AMalformedIdTakesNoDeviceAndTheLogSaysWhy) {
  struct Case {
    const char* value;
    const char* shown;  // null: a good value, no line
  };
  const Case cases[] = {
      {"1234-5678", "1234-5678"},  {"12345678", "12345678"},     {"zzzz:5678", "zzzz:5678"},
      {"1234:567", "1234:567"},    {"1234:5678:", "1234:5678:"}, {" 1234:5678", " 1234:5678"},
      {"1234:5678 ", "1234:5678 "}, {"1234:5678\n", "1234:5678\\n"}, {"\t1234:5678\r", "\\t1234:5678\\r"},
      {" ", " "},                   {"0x12:5678", "0x12:5678"},   {"+123:5678", "+123:5678"},
      {" 123:5678", " 123:5678"},   {"12\"4:5\\78", "12\\\"4:5\\\\78"}, {"1234:567\xe9", "1234:567\\xe9"},
      {"ABCD:ef01", nullptr},       {"", nullptr},
  };
  ::unsetenv("ZT9300K_USB_SIM");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown ? c.shown : c.value);
    ScratchDir dir;
    ::setenv("ZT9300K_USB_ID", c.value, 1);
    {
      DspLink link;
      char path[kDevicePathSize];
      const std::int32_t found = link.FindDevicePath(platform::usb::kReceiverInterfaceClass, path);
      if (c.shown) {
        EXPECT_EQ(found, 0);
      }
    }
    ::unsetenv("ZT9300K_USB_ID");
    std::vector<std::string> expected;
    if (c.shown) {
      expected.push_back(std::string("FindDevicePath: ZT9300K_USB_ID=\"") + c.shown +
                         "\" is not vvvv:pppp, the vendor and product ids as four hexadecimal digits each with "
                         "nothing around them: no USB device is taken");
    }
    EXPECT_EQ(dir.LogLines(), expected);
  }
}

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

// With umockdev standing four USB devices in front of libusb
// (receiver.umockdev: 001/005, ids 1234:5678, has the bulk endpoints 0x02 and
// 0x88; 001/006 of the same ids only 0x02 and 0x81; 001/007, ids 1234:5679,
// has them only in alternate setting 1 of its interface; 001/008, ids
// 1234:5679 again, has them as 001/005 does), the real writer finds the receiver's interface by its
// endpoints and ids and opens it. The emulated device answers no transfers
// and cannot switch settings, so the run ends at the image files, or at the
// connect with a log line that says why: that tells which device was taken.
namespace {

struct Taken {
  const char* device;
  const char* note;  // the log's FindDevicePath line, or null for none
};

struct MockCase {
  const char* usbId;  // null: unset
  // Which device may be taken, each with its line; the enumeration order
  // decides among several. None: nothing is taken, and `noneNote` says why.
  std::vector<Taken> taken;
  const char* noneNote = nullptr;
};

void PrintTo(const MockCase& c, std::ostream* os) { *os << (c.usbId ? c.usbId : "no id"); }

class MockedUsb : public ::testing::TestWithParam<MockCase> {};

// What one device taken means for the run.
void ExpectTaken(const std::string& device, const std::vector<std::string>& log, const std::string& console) {
  const std::string altError = "Connect:open error usb:" + device + ":0: can not select alternate setting 1 of " +
                               "interface 0 of /dev/bus/usb/" + device.substr(0, 3) + "/" + device.substr(4) + ": ";
  bool altLine = false;
  for (const std::string& l : log) altLine = altLine || l.rfind(altError, 0) == 0;
  if (device == "001:007") {
    EXPECT_TRUE(altLine) << "the endpoints' alternate setting was not asked for";
    EXPECT_EQ(log.back(), "E:can not connect");
  } else {
    EXPECT_FALSE(altLine);
    EXPECT_EQ(console.substr(console.rfind("E:")), "E:can not open. one.Z93\n") << device << " opens";
  }
}

TEST_P(MockedUsb, TheWriterPicksTheDeviceWithTheReceiversEndpointsAndSaysWhich) {
  if (std::system("command -v umockdev-run >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "umockdev-run is not installed";
  }
  ScratchDir dir;
  std::string command = std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ") +
                        "ZT9300K_FLASH_CODE=1234567890 ZT9300_CLOCK_SPEED=10 " +
                        (GetParam().usbId ? std::string("ZT9300K_USB_ID='") + GetParam().usbId + "' " : "") +
                        "umockdev-run -d " ZT_WRITER_TEST_DIR "/receiver.umockdev -- " ZT_WRITER_PROGRAM
                        " one.Z93 two.Z93 >console.txt 2>&1";
  ::unsetenv("ZT9300K_USB_SIM");
  ::unsetenv("ZT9300K_USB_ID");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir.Path() + "/console.txt");
  const std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> log = dir.LogLines();
  ASSERT_FALSE(log.empty());
  std::vector<std::string> notes;
  for (const std::string& l : log) {
    if (l.rfind("FindDevicePath: ", 0) == 0) notes.push_back(l.substr(16));
  }
  ASSERT_LE(notes.size(), 1u);  // one connect: the run ends at its first step that needs the board
  const std::vector<Taken>& taken = GetParam().taken;
  if (taken.empty()) {
    EXPECT_EQ(log.back(), "E:can not connect");
    EXPECT_EQ(notes, GetParam().noneNote ? std::vector<std::string>{GetParam().noneNote} : std::vector<std::string>{});
    return;
  }
  // The device the log names (the only one possible when there is no line).
  auto it = std::find_if(taken.begin(), taken.end(), [&](const Taken& t) {
    return t.note ? notes == std::vector<std::string>{t.note} : notes.empty();
  });
  ASSERT_NE(it, taken.end()) << (notes.empty() ? "no FindDevicePath line" : notes[0]);
  ExpectTaken(it->device, log, console);
  // The other devices are not opened, nor named.
  for (const char* other : {"001:005", "001:006", "001:007", "001:008"}) {
    if (other == std::string(it->device)) continue;
    for (const std::string& l : log) EXPECT_EQ(l.find(other), std::string::npos) << l;
  }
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

// Without an id the first device enumerated of the three with the endpoints
// is taken; with the id of two, the last one of them; the id of one takes
// that one.
INSTANTIATE_TEST_SUITE_P(
    Ids, MockedUsb,
    ::testing::Values(
        MockCase{nullptr,
                 {{"001:005", "3 USB devices match: using bus 001 address 005 (usb:001:005:0), ids 1234:5678 "
                              "(ZT9300K_USB_ID=vvvv:pppp chooses by ids)"},
                  {"001:007", "3 USB devices match: using bus 001 address 007 (usb:001:007:0), ids 1234:5679"
                              "; ZT9300K_USB_ID cannot tell devices of the same ids apart: unplug the others to choose"},
                  {"001:008", "3 USB devices match: using bus 001 address 008 (usb:001:008:0), ids 1234:5679"
                              "; ZT9300K_USB_ID cannot tell devices of the same ids apart: unplug the others to choose"}}},
        MockCase{"1234:5678", {{"001:005", nullptr}}},
        MockCase{"1234:5679",
                 {{"001:007", "2 USB devices match ZT9300K_USB_ID=1234:5679: using the last found, bus 001 address 007 "
                              "(usb:001:007:0), ids 1234:5679"
                              "; ZT9300K_USB_ID cannot tell devices of the same ids apart: unplug the others to choose"},
                  {"001:008", "2 USB devices match ZT9300K_USB_ID=1234:5679: using the last found, bus 001 address 008 "
                              "(usb:001:008:0), ids 1234:5679"
                              "; ZT9300K_USB_ID cannot tell devices of the same ids apart: unplug the others to choose"}}},
        MockCase{"1234:9999", {}},
        MockCase{"1234-5678", {},
                 "ZT9300K_USB_ID=\"1234-5678\" is not vvvv:pppp, the vendor and product ids as four hexadecimal "
                 "digits each with nothing around them: no USB device is taken"}),
    [](const ::testing::TestParamInfo<MockCase>& info) { return UsbIdName(info.param.usbId); });

}  // namespace
