// Round-trip cost of the serial port component against the raw line.
//
// Far end: a thread that echoes every byte it reads on the pseudo-terminal's
// master. Component: one byte sent with TransBlock, then the window thread's
// event loop runs until OnReceive has read the answer. Raw: the same exchange
// with write/poll/read on the slave in one loop. Prints both medians and
// their ratio (the goal is at most 1.5).
#include "CommX.h"
#include "LineSettings.h"
#include "PtyPair.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Echo {
 public:
  explicit Echo(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Echo() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[256];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0 && write(fd_, buf, static_cast<std::size_t>(n)) != n) return;
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The raw exchange: write, poll, read on the slave.
class RawLine {
 public:
  RawLine() : echo_(pty_.MasterFd()) {
    fd_ = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    platform::comm::LineSettings s;
    s.rate = 115200;
    platform::comm::WriteLineSettings(fd_, s);
  }
  ~RawLine() { close(fd_); }

  // One round trip in microseconds, or a negative value when it failed.
  double RoundTrip(unsigned char out) {
    unsigned char in = 0;
    auto start = Clock::now();
    if (write(fd_, &out, 1) != 1) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(fd_, &in, 1) != 1) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  PtyPair pty_;
  Echo echo_;
  int fd_ = -1;
};

// The same exchange through the component and the window thread's event loop.
class ComponentLine {
 public:
  ComponentLine() : echo_(pty_.MasterFd()) {
    comm_.SetPortNo(pty_.PortNumber());
    comm_.SetBitRate(115200);
    comm_.SetFlowCtrl(cfcNone);
    comm_.OnReceive = [this](TCustomCommX* sender, int size) {
      unsigned char buf[256];
      int n = sender->ReceiveBlock(buf, std::min(size, 256));
      if (n > 0) got_ += n;
    };
    comm_.PortOpen();
  }
  ~ComponentLine() { comm_.PortClose(); }

  double RoundTrip(unsigned char out) {
    int want = got_ + 1;
    auto start = Clock::now();
    if (!comm_.TransBlock(&out, 1)) return -1;
    auto limit = start + std::chrono::seconds(5);
    while (got_ < want && Clock::now() < limit) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (got_ < want) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  PtyPair pty_;
  Echo echo_;
  TCommX comm_;
  int got_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  RawLine rawLine;
  ComponentLine componentLine;
  std::vector<double> raw, component;
  // Alternate the two so that both see the same load on the machine; the
  // first rounds warm up and are not counted.
  for (int i = -200; i < rounds; ++i) {
    double r = rawLine.RoundTrip(static_cast<unsigned char>(i));
    double c = componentLine.RoundTrip(static_cast<unsigned char>(i));
    if (r < 0 || c < 0) {
      std::fprintf(stderr, "a round trip did not complete (round %d)\n", i);
      return 1;
    }
    if (i >= 0) {
      raw.push_back(r);
      component.push_back(c);
    }
  }
  double r = Median(raw), c = Median(component);
  std::printf("one-byte round trips on a pseudo-terminal, %d each\n", rounds);
  std::printf("raw termios median:  %8.1f us\n", r);
  std::printf("component median:    %8.1f us\n", c);
  std::printf("ratio:               %8.2f (goal <= 1.5)\n", c / r);
  return 0;
}
