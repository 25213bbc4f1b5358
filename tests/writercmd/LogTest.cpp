/*
 * Tests DspLink::Log against log.txt in the scratch folder. Each message becomes one line: a
 * timestamp, the text with any trailing newline dropped, then CR LF. Lines from separate link
 * objects append to the same file. When log.txt exists but is not a regular file (a folder, a
 * symlink or a FIFO), each message is lost and one console line is printed for it. The thing in
 * log.txt's place is left as it was, and a whole writer run still finishes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "BoardFixture.h"
#include "DspLink.h"
#include "Writer.h"

using namespace writertest;

namespace {

std::string ReadLog(const ScratchDir& dir) {
  // The file is read in binary mode so the CR of each CR LF survives.
  std::ifstream in(dir.Path() + "/log.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "yyyy/mm/dd Www hh:mm:ss: " with an English weekday.
constexpr std::size_t kStampLength = 25;
// 'd' requires a digit, 'w' accepts any character, and every other shape character must match
// exactly. The weekday is the three characters at offset 11.
bool IsStamp(const std::string& line) {
  if (line.size() < kStampLength) return false;
  const std::string shape = "dddd/dd/dd www dd:dd:dd: ";
  for (std::size_t i = 0; i < kStampLength; ++i) {
    char c = line[i];
    if (shape[i] == 'd' && !std::isdigit(static_cast<unsigned char>(c))) return false;
    if (shape[i] != 'd' && shape[i] != 'w' && shape[i] != c) return false;
  }
  std::string day = line.substr(11, 3);
  // Both checks are needed. With a 64-bit size_t, npos is 2^64 - 1, which divides by 3, so a day
  // that is not found would pass the modulo test alone. "onT" is found at offset 1 and is rejected
  // by the modulo test.
  return std::string("SunMonTueWedThuFriSat").find(day) % 3 == 0 &&
         std::string("SunMonTueWedThuFriSat").find(day) != std::string::npos;
}

// A trailing "\n" is dropped rather than doubled, an empty message still makes its own line, and
// percent signs stay as literal text.
TEST(Log, EveryMessageBecomesOneStampedCrLfLine) {
  ScratchDir dir;
  DspLink link;
  link.Log("I:Connecting..\n");
  link.Log("I:Erase retry.");
  link.Log("");
  link.Log(std::string(45, '-'));
  link.Log("I:100% done %s %d");  // data, never a format
  std::string text = ReadLog(dir);
  std::vector<std::string> messages = {"I:Connecting..", "I:Erase retry.", "", std::string(45, '-'),
                                       "I:100% done %s %d"};
  std::size_t pos = 0;
  for (const std::string& m : messages) {
    std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    ASSERT_TRUE(IsStamp(line)) << line;
    EXPECT_EQ(line.substr(kStampLength), m);
    pos = end + 2;
  }
  // Nothing may follow the last CR LF.
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(text.find("\n\r\n"), std::string::npos);  // no empty lines
}

// The second link appends, so the first run's line is kept.
TEST(Log, AppendsToTheLinesOfEarlierRuns) {
  ScratchDir dir;
  { DspLink first; first.Log("run 1"); }
  { DspLink second; second.Log("run 2"); }
  EXPECT_EQ(dir.LogLines(), (std::vector<std::string>{"run 1", "run 2"}));
}

TEST(Log, AnUnopenableLogCostsTheLineAndTellsTheConsole) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir.Path() + "/log.txt").c_str(), 0755), 0);  // even root cannot open it as a file
  DspLink link;
  testing::internal::CaptureStdout();
  link.Log("I:Success\n");
  link.Log("second");
  // Each message tries the open again and fails again, so two messages give two console lines.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "E:log file open error!!\nE:log file open error!!\n");
}

TEST(Log, ALinkNamedLogTxtIsNotFollowed) {
  ScratchDir dir;
  const std::string target = dir.Path() + "/elsewhere.txt";
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(::symlink(target.c_str(), (dir.Path() + "/log.txt").c_str()), 0);
  DspLink link;
  testing::internal::CaptureStdout();
  link.Log("I:Connecting..\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "E:log file open error!!\n");
  std::ifstream in(target);
  std::stringstream s;
  s << in.rdbuf();
  // The symlink's target keeps its contents, so the write did not go through the link.
  EXPECT_EQ(s.str(), "kept\n");
}

// Something in the place of log.txt that is no file to append to. A FIFO
// holds a blocking open until a reader comes: the reader here comes only
// after a while, so that a writer that waits for it fails the test instead
// of hanging it.
struct NotAFile {
  const char* name;
  int (*make)(const char* path);
};

// Lets gtest print the case's name, not its raw bytes, in failure output.
void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }

class LogInPlaceOfAFile : public ::testing::TestWithParam<NotAFile> {};

TEST_P(LogInPlaceOfAFile, TheRunGoesOnWithAConsoleLineForEveryLostLine) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/log.txt";
  ASSERT_EQ(GetParam().make(path.c_str()), 0);
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // If the run finishes within 2 s, the reader returns without ever opening the path. Otherwise a
  // non-blocking read open gives a writer blocked on the FIFO its reader, and the thread then
  // waits for the run to end.
  std::thread reader([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets a stuck writer through
    cv.wait(lock, [&] { return done; });
    if (fd >= 0) ::close(fd);
  });
  ::unsetenv("ZT9300K_USB_SIM");
  ::setenv("ZT9300K_USB_ID", "ffff:fffe", 1);
  ::setenv("ZT9300K_FLASH_CODE", "1234567890", 1);
  testing::internal::CaptureStdout();
  // With the simulator unset and a USB id that matches no device, the run cannot connect. It logs
  // four messages, and each one fails to open the log.
  RunWriter("one.Z93", "two.Z93");
  const std::string console = testing::internal::GetCapturedStdout();
  ::unsetenv("ZT9300K_USB_ID");
  ::unsetenv("ZT9300K_FLASH_CODE");
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_all();
  reader.join();
  const std::string lost = "E:log file open error!!\n";
  EXPECT_EQ(console, lost + "I:Ver.2507A\n" + lost + "I:Connecting..\n" + lost + "E:can not connect\n" + lost);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // lstat looks at log.txt itself, not at what it points to, so a regular file put in its place
  // would be caught.
  EXPECT_FALSE(S_ISREG(st.st_mode)) << "log.txt was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogInPlaceOfAFile,
    ::testing::Values(NotAFile{"fifo", [](const char* p) { return ::mkfifo(p, 0644); }},
                      NotAFile{"folder", [](const char* p) { return ::mkdir(p, 0755); }}),
    [](const ::testing::TestParamInfo<NotAFile>& info) { return std::string(info.param.name); });

}  // namespace
