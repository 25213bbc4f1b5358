// The stream side's host cost: DecodeIqWords on a 2 MiB block against memcpy
// of the 2 MiB it reads and of the bytes it writes, and the stream thread's throughput over the simulator
// link against a raw read loop on the same board's socket. The board is the
// zt_sim_decoder program of this build, started in a scratch folder.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "DspLink.h"
#include "IqBench.h"
#include "Sync.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The decoder reads 2 MiB and writes two doubles per 8-byte pair, twice as
// many bytes: memory bandwidth for both is its floor. A memcpy of the 2 MiB
// read is shown for scale; the goal is to be no slower than a memcpy of the
// bytes written.
IQ_BENCH(DecodeIqWordsAgainstMemcpy) {
  DspLink link;
  std::vector<std::uint8_t> block(kIqBlockBytes);
  link.FillWalkingOnes(block.data(), kIqBlockBytes);  // whole pairs from an I word on
  std::vector<double> i(kIqBlockBytes / 8 + 1), q(kIqBlockBytes / 8 + 1);
  std::int32_t pairs = 0;
  const double ours = iqbench::MedianNs(
      [] {},
      [&] {
        pairs = link.DecodeIqWords(block.data(), kIqBlockBytes, i.data(), q.data());
        iqbench::KeepAlive(i.data());
        iqbench::KeepAlive(q.data());
      },
      1, 101);
  const auto memcpyNs = [](std::size_t bytes) {
    std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes);
    return iqbench::MedianNs(
        [] {},
        [&] {
          std::memcpy(to.data(), from.data(), bytes);
          iqbench::KeepAlive(to.data());
        },
        1, 101);
  };
  const std::size_t written = 2 * sizeof(double) * static_cast<std::size_t>(pairs);
  iqbench::Report({"DecodeIqWords 2 MiB", "block", ours, "memcpy read", memcpyNs(kIqBlockBytes), 0});
  iqbench::Report({"DecodeIqWords 2 MiB", "block", ours, "memcpy write", memcpyNs(written), 1.0});
}

// The board program, listening on a socket in a scratch folder.
class Board {
 public:
  Board() {
    dir_ = fs::temp_directory_path() / ("zt-iqbench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socket_ = (dir_ / "board.sock").string();
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "zt_sim_decoder").string();
    std::vector<std::string> args = {program, socket_, "--chunk=1500002-2097152", "--noise=0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int k = 0; k < 500 && pid_ > 0 && !fs::exists(socket_); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Board() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Ready() const { return pid_ > 0 && fs::exists(socket_); }
  const std::string& Socket() const { return socket_; }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Plain reads of 2 MiB, one after another, straight on the socket: the bytes
// per second the link and the board can give.
double RawBytesPerSecond(const std::string& socketPath, std::uint64_t total) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  std::vector<std::uint8_t> buffer(kIqBlockBytes);
  std::uint8_t request[16] = {};
  std::memcpy(request + 12, &kIqBlockBytes, 4);  // little-endian host
  std::uint64_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  while (got < total) {
    std::uint8_t head[8];
    if (::send(fd, request, sizeof request, 0) != 16 || !RecvAll(fd, head, 8)) break;
    std::uint32_t m = 0;
    std::memcpy(&m, head + 4, 4);
    if (!RecvAll(fd, buffer.data(), m)) break;
    got += m;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return got / s;
}

// The stream thread on the link, with a consumer that releases every block
// as soon as it is there.
double StreamBytesPerSecond(std::uint64_t total) {
  DspLink link;
  if (!link.Connect()) return 0;
  platform::sync::Event start(true, false), block;
  platform::sync::Mutex readMutex, ringMutex;
  link.m_hStartEvent = &start;
  link.m_hBlockEvent = &block;
  link.m_hReadMutex = &readMutex;
  link.m_hRingMutex = &ringMutex;
  std::thread thread([&] { IqStreamThread(&link); });
  start.Set();
  platform::Sleep(100);  // the thread's own start-up pause is not streaming
  std::uint64_t got = 0;
  const auto begin = std::chrono::steady_clock::now();
  while (got < total && !link.m_bThreadDone) {
    block.Wait(1000);
    for (;;) {
      const int slot = link.m_nReadSlot;
      const std::int32_t n = link.m_nSlotBytes[slot].load();
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
      ringMutex.Wait();
      link.m_nSlotBytes[slot] = 0;
      ringMutex.Release();
      link.m_nReadSlot = (slot + 1) % kIqSlots;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  link.m_bStop = 1;
  thread.join();
  link.Disconnect();
  if (link.m_nDroppedBlocks) std::printf("  (%u blocks dropped)\n", link.m_nDroppedBlocks.load());
  return got / s;
}

IQ_BENCH(StreamThreadAgainstRawReads) {
  Board board;
  if (!board.Ready()) {
    std::printf("StreamThreadAgainstRawReads: zt_sim_decoder did not start\n");
    return;
  }
  const fs::path old = fs::current_path();
  fs::current_path(board.Dir());  // log.txt of the device object goes there
  ::setenv("ZT9300K_USB_SIM", board.Socket().c_str(), 1);
  ::setenv("ZT9300K_USB_ID", "ffff:fffe", 1);
  constexpr std::uint64_t kTotal = 1ull << 30;
  const double raw = RawBytesPerSecond(board.Socket(), kTotal);
  const double stream = StreamBytesPerSecond(kTotal);
  fs::current_path(old);
  // Reported as time per MiB, so that the ratio reads like the others: the
  // goal of 80 % of the raw throughput is a ratio of at most 1.25.
  const double mib = 1048576.0;
  iqbench::Report({"IqStreamThread over the link", "MiB", 1e9 * mib / stream, "raw reads", 1e9 * mib / raw, 1.25});
  std::printf("  stream thread %.0f MiB/s, raw read loop %.0f MiB/s: %.0f %%\n", stream / mib, raw / mib,
              100.0 * stream / raw);
}

}  // namespace
