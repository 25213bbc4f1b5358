#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "BoardFixture.h"
#include "DspLink.h"

using namespace writertest;

namespace {

std::string ReadLog(const ScratchDir& dir) {
  std::ifstream in(dir.Path() + "/log.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "yyyy/mm/dd Www hh:mm:ss: " with an English weekday.
constexpr std::size_t kStampLength = 25;
bool IsStamp(const std::string& line) {
  if (line.size() < kStampLength) return false;
  const std::string shape = "dddd/dd/dd www dd:dd:dd: ";
  for (std::size_t i = 0; i < kStampLength; ++i) {
    char c = line[i];
    if (shape[i] == 'd' && !std::isdigit(static_cast<unsigned char>(c))) return false;
    if (shape[i] != 'd' && shape[i] != 'w' && shape[i] != c) return false;
  }
  std::string day = line.substr(11, 3);
  return std::string("SunMonTueWedThuFriSat").find(day) % 3 == 0 &&
         std::string("SunMonTueWedThuFriSat").find(day) != std::string::npos;
}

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
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(text.find("\n\r\n"), std::string::npos);  // no empty lines
}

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
  EXPECT_EQ(s.str(), "kept\n");
}

}  // namespace
