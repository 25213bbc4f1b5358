// The simulated receiver as a program, as the README has an operator start it:
// the line it prints names the port, the version check is answered in normal
// mode, SIGUSR1 turns it to boot mode, SIGTERM ends it with its flash written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads from `fd` until `done` holds for what came, or `ms` real ms passed.
template <typename Done>
std::string ReadUntil(int fd, int ms, Done done) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void SetRaw(int fd, speed_t speed) {
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, speed);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
}

TEST(SimReceiverProgram, NamesItsPortAnswersTheVersionCheckAndTurnsToBootMode) {
  const fs::path flashOut = fs::temp_directory_path() / ("zt_sim_receiver_flash_" + std::to_string(::getpid()));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string program = std::string(ZT_TEST_BIN_DIR) + "/zt_sim_receiver";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "--port=9007", "--main=402A", ("--flash-out=" + flashOut.string()).c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);

  std::string printed = ReadUntil(out[0], 20000, [](const std::string& s) { return s.find(" mode\n") != std::string::npos; });
  const std::string prefix = "zt_sim_receiver: COM9007=";
  ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
  const std::string slave = printed.substr(prefix.size(), printed.find('\n') - prefix.size());
  EXPECT_NE(printed.find("normal mode"), std::string::npos) << printed;

  const int line = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(line, 0) << slave;
  SetRaw(line, B115200);
  ASSERT_EQ(::write(line, "VR\r", 3), 3);
  const std::string reply = ReadUntil(line, 20000, [](const std::string& s) { return s.find("\r\n") != std::string::npos; });
  EXPECT_EQ(reply, "VER-CZT9300K_Main_402A D3N5A OK\r\n");

  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  printed = ReadUntil(out[0], 20000, [](const std::string& s) { return s.find("boot mode\n") != std::string::npos; });
  EXPECT_NE(printed.find("boot mode"), std::string::npos) << printed;
  SetRaw(line, B9600);
  const std::uint8_t adjust = 0x00;
  // The chip answers a 0x00 of the bit-rate adjustment once it has locked on;
  // as the updater does, the 0x00 goes again until it does.
  std::string answer;
  for (int i = 0; i < 40 && answer.empty(); ++i) {
    ASSERT_EQ(::write(line, &adjust, 1), 1);
    answer = ReadUntil(line, 500, [](const std::string& s) { return !s.empty(); });
  }
  EXPECT_EQ(answer, std::string(1, '\0'));
  ::close(line);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(flashOut), 0x40000u);
  fs::remove(flashOut);
  ::close(out[0]);
}

}  // namespace
