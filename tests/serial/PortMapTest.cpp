/*
 * Checks how Linux tty device names map to COM port numbers. Fixed ranges are given per name
 * prefix, and unknown prefixes get numbers above all of them. The tests also cover a listing built
 * from a folder of tty entries, filtered by a device subfolder and a UART type file. Entries
 * parsed from an environment string of COMn=path pairs are appended after the folder's entries and
 * replace any entry with the same number. Tree tests build a fresh folder per test under the temp
 * directory. The environment test sets ZT9300_COMPORTS and puts it back afterwards.
 */
#include "PortMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace platform::comm;

namespace {

// Worked values: ttyS0 gives 1, ttyUSB12 gives 1013 and ttyACM999 gives 3000. An index above 999,
// a missing index, a name without a prefix and an empty name give no number.
TEST(PortMap, NumbersFollowTheDeviceName) {
  struct Case {
    const char* name;
    std::optional<int> number;
  } cases[] = {
      {"ttyS0", 1},          {"ttyS3", 4},         {"ttyS999", 1000},  {"ttyUSB0", 1001}, {"ttyUSB12", 1013},
      {"ttyACM0", 2001},     {"ttyACM999", 3000},  {"ttyAMA1", 3002},  {"rfcomm0", 8001}, {"ttyS1000", std::nullopt},
      {"ttyUSB", std::nullopt}, {"0", std::nullopt}, {"tty-x1", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PortNumberForTtyName(c.name), c.number) << c.name;

  // Other prefixes get a number of their own above every known range, stable
  // and different per index.
  std::optional<int> a0 = PortNumberForTtyName("ttyXYZ0"), a1 = PortNumberForTtyName("ttyXYZ1");
  ASSERT_TRUE(a0 && a1);
  EXPECT_GT(*a0, 10000);
  EXPECT_EQ(*a1, *a0 + 1);
  EXPECT_EQ(PortNumberForTtyName("ttyXYZ0"), a0);
  // The number must print as eight decimal digits at most.
  EXPECT_LE(std::to_string(*a0).size(), 8u);
}

class PortMapTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep folders apart between runs and between tests.
    root = fs::temp_directory_path() / ("zt-tty-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // A device subfolder marks a tty as backed by hardware. A type file is written only when
  // uartType is 0 or more.
  void Tty(const std::string& name, bool device, int uartType = -1) {
    fs::create_directories(root / name);
    if (device) fs::create_directories(root / name / "device");
    if (uartType >= 0) std::ofstream(root / name / "type") << uartType << "\n";
  }

  // Entries become "path COMn" strings in a set, so the listing's order is not checked here.
  std::set<std::string> Listed(const char* env) {
    std::set<std::string> out;
    for (const SerialPortEntry& e : ListSerialPortsIn(root.string(), env)) out.insert(e.valueName + " " + e.data);
    return out;
  }

  fs::path root;
};

// ttyS1's type 0 keeps it out, while ttyUSB0 and ttyACM2 need no type file. tty1 and console have
// no device folder and are left out.
TEST_F(PortMapTree, ListsTtysWithADeviceAndUartsOfKnownType) {
  Tty("ttyS0", true, 4);
  Tty("ttyS1", true, 0);  // no UART behind it
  Tty("ttyUSB0", true);
  Tty("ttyACM2", true);
  Tty("tty1", false);
  Tty("console", false);
  EXPECT_EQ(Listed(nullptr), (std::set<std::string>{"/dev/ttyS0 COM1", "/dev/ttyUSB0 COM1001", "/dev/ttyACM2 COM2003"}));
}

TEST_F(PortMapTree, EnvironmentEntriesComeLastAndWin) {
  Tty("ttyS0", true, 4);
  Tty("ttyUSB0", true);
  // Entries without '=', without digits, with an empty path or with an over-long number are
  // dropped. COM07 reads as 7. COM1001 takes the place of ttyUSB0's entry, and of the two COM9
  // entries only the later remains.
  std::vector<SerialPortEntry> list =
      ListSerialPortsIn(root.string(), "COM1001=/dev/pts/7;bad;COM=x;COMX=/dev/a;COM5=;COM123456789=/dev/b;COM9=/dev/pts/9;"
                                       "COM07=/dev/pts/3;COM9=/dev/pts/10");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].valueName, "/dev/ttyS0");
  EXPECT_EQ(list[0].data, "COM1");
  EXPECT_EQ(list[1].valueName, "/dev/pts/7");
  EXPECT_EQ(list[1].data, "COM1001");
  EXPECT_EQ(list[2].valueName, "/dev/pts/3");
  EXPECT_EQ(list[2].data, "COM7");
  EXPECT_EQ(list[3].valueName, "/dev/pts/10");  // the later entry of a number wins
  EXPECT_EQ(list[3].data, "COM9");
}

TEST_F(PortMapTree, AFolderThatCannotBeOpenedIsToldFromAnEmptyOne) {
  std::ofstream(root / "file") << "not a folder\n";
  struct Case {
    fs::path folder;
    bool opened;
  } cases[] = {{root, true}, {root / "file", false}, {root / "missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    // Starts opposite to the expected answer, so the call must write it.
    bool opened = !c.opened;
    std::vector<SerialPortEntry> list = ListSerialPortsIn(c.folder.string(), "COM5=/dev/pts/5", &opened);
    EXPECT_EQ(opened, c.opened);
    ASSERT_EQ(list.size(), 1u);  // the environment's entries whatever the folder
    EXPECT_EQ(list[0].data, "COM5");
  }
}

TEST(PortMapEnv, PathsComeFromTheEnvironmentFirst) {
  // Copied into keep because a later setenv may overwrite the string getenv points to.
  const char* saved = std::getenv("ZT9300_COMPORTS");
  std::string keep = saved ? saved : "";
  setenv("ZT9300_COMPORTS", "COM1=/dev/pts/90;COM77=/dev/pts/91;COM77=/dev/pts/92", 1);
  EXPECT_EQ(SerialPortPath(1), "/dev/pts/90");
  EXPECT_EQ(SerialPortPath(77), "/dev/pts/92");
  EXPECT_EQ(SerialPortPath(99999999), std::nullopt);
  std::vector<SerialPortEntry> all = ListSerialPorts();
  ASSERT_GE(all.size(), 2u);
  // Environment entries come after whatever the machine itself lists, so they are counted from the
  // end. The two COM77 entries leave one, with the later path.
  EXPECT_EQ(all[all.size() - 2].data, "COM1");
  EXPECT_EQ(all.back().valueName, "/dev/pts/92");
  if (saved) setenv("ZT9300_COMPORTS", keep.c_str(), 1); else unsetenv("ZT9300_COMPORTS");
}

}  // namespace
