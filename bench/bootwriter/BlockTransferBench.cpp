// A full main-board write of a 256 KiB image in which every block holds data,
// against the simulated receiver on a pseudo-terminal, at the real clock.
//   build-test/bin/zt_bench_boot_transfer
// 1. Without pacing: the host's time per block (receive, step, block build,
//    send, and the simulator's turn-around), from 0xAB to the completion.
// 2. With pacing at the line rates: the measured time against the wire time of
//    everything exchanged; goal at most 1.02 times. For the whole write the
//    floor adds the sequence's own fixed waits (2 s).
// 3. A raw termios client that makes the same stop-and-wait exchange (boot
//    phase, 0xAB, 2048 blocks of 133 bytes, each awaiting its answer) against
//    the same paced simulator in one loop: what the line and the simulator
//    cost without the updater. Both overheads beyond the wire time and their
//    ratio are printed (goal: the updater's at most 1.5 times the raw client's).
//   zt_bench_boot_transfer [runs]   (paced runs, alternating; medians printed)
// Measure a Release build without sanitizers for meaningful numbers.
#include "Application.h"
#include "BootRig.h"
#include "LineSettings.h"
#include "MessageBox.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <QDateTime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <algorithm>

namespace {

// The stamp of the last log line equal to (or starting with) `text`, in ms.
qint64 StampOf(const QString& text) {
  for (auto it = GeneralLog.crbegin(); it != GeneralLog.crend(); ++it) {
    if (it->mid(24).startsWith(text)) {
      return QDateTime::fromString(it->left(23), QStringLiteral("yyyy/MM/dd hh:mm:ss.zzz")).toMSecsSinceEpoch();
    }
  }
  return -1;
}

double CharMs(int rate) { return 10.0 * 1000.0 / rate; }

struct Result {
  bool ok = false;
  double blockPhaseMs = 0;
  double wholeMs = 0;
};

// The image every run writes: every block holds data, so none is skipped.
std::vector<std::uint8_t> Image() {
  std::vector<std::uint8_t> image(0x40000);
  for (std::uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 7 + (i >> 7)) % 255);
  return image;
}

// The boot stream as the writer sends it, for the raw client.
std::vector<std::uint8_t> BootStreamBytes;

Result Run(bool pacing) {
  Result result;
  BootWorld world;
  QString failed = world.Start(1.0);
  if (!failed.isEmpty()) {
    std::fprintf(stderr, "set-up failed: %s\n", qPrintable(failed));
    return result;
  }
  world.sim_->SetPacing(pacing);
  world.ChooseBoard(0);
  BootStreamBytes = FormSHBoot->BootStream->Bytes();
  // Every block holds data: no block is skipped.
  TMemoryStream& image = *FormSHBoot->FirmStream;
  image.Clear();
  for (std::uint8_t b : Image()) image.WriteByte(b);
  result.ok = world.WriteAndWait(600000) && world.sim_->BlockOffsets().size() == 2048 &&
              world.sim_->Flash() == image.Bytes();
  result.blockPhaseMs = static_cast<double>(StampOf(QStringLiteral("Writing complete.")) -
                                            StampOf(QStringLiteral("Changed the BitRate to 115kbps")));
  result.wholeMs = static_cast<double>(StampOf(QStringLiteral("COMM port close")) -
                                       StampOf(QStringLiteral("[WRITE](FormSHBoot) Clicked")));
  world.Stop();
  return result;
}

// The same exchange without the updater: write, poll, read on the slave in
// one loop. Times are taken like the updater's log stamps: the block phase
// from before 0xAB to the last block's answer, the whole from the first 0x00.
class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  Result Run(const std::vector<std::uint8_t>& bootStream) {
    Result result;
    PtyPair pty;
    sim::SimReceiver sim(pty.MasterFd());
    sim.SetMode(sim::SimReceiver::Mode::Boot);
    sim.SetBootRate(19200);
    sim.SetPacing(true);
    fd_ = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0 || !SetRate(19200)) return result;
    auto start = Clock::now();
    // The adjustment: 0x00 until answered 0x00 (500 ms apart, like the writer).
    bool adjusted = false;
    for (int tries = 0; tries < 20 && !adjusted; ++tries) adjusted = Exchange("\x00", 1, 0x00, 500);
    bool ok = adjusted && Exchange("\x55", 1, 0xAA, 10000);
    if (ok) {
      // The boot program in one write; its echo, then 0xAA.
      ok = WriteAll(bootStream.data(), bootStream.size());
      std::vector<std::uint8_t> echo;
      ok = ok && ReadCount(bootStream.size() + 1, echo, 8000) && std::equal(bootStream.begin(), bootStream.end(), echo.begin()) &&
           echo.back() == 0xAA;
    }
    ok = ok && SetRate(115200);
    auto blocks = Clock::now();
    ok = ok && Exchange("\xAB", 1, 0xCD, 10000);
    std::vector<std::uint8_t> image = Image();
    for (std::uint32_t pos = 0; ok && pos < image.size(); pos += 128) {
      std::uint8_t block[133];
      block[0] = static_cast<std::uint8_t>(pos >> 16);
      block[1] = static_cast<std::uint8_t>(pos >> 8);
      block[2] = static_cast<std::uint8_t>(pos);
      std::copy(image.begin() + pos, image.begin() + pos + 128, block + 3);
      std::uint32_t sum = 0;
      for (int i = 0; i < 131; ++i) sum += block[i];
      std::uint32_t check = (0x10000u - sum) & 0xFFFFu;
      block[131] = static_cast<std::uint8_t>(check >> 8);
      block[132] = static_cast<std::uint8_t>(check);
      ok = Exchange(reinterpret_cast<const char*>(block), sizeof block, 0xAA, 10000);
    }
    auto end = Clock::now();
    close(fd_);
    result.ok = ok && sim.BlockOffsets().size() == 2048 && sim.Flash() == image;
    result.blockPhaseMs = std::chrono::duration<double, std::milli>(end - blocks).count();
    result.wholeMs = std::chrono::duration<double, std::milli>(end - start).count();
    return result;
  }

 private:
  bool SetRate(std::uint32_t rate) {
    platform::comm::LineSettings s;
    s.rate = rate;
    return platform::comm::WriteLineSettings(fd_, s);
  }
  bool WriteAll(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      ssize_t n = write(fd_, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool ReadCount(std::size_t count, std::vector<std::uint8_t>& out, int timeoutMs) {
    auto limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t buf[4096];
    while (out.size() < count) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      ssize_t n = read(fd_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) return false;
      out.insert(out.end(), buf, buf + n);
    }
    return true;
  }
  // Sends `size` bytes and waits for the one answer byte.
  bool Exchange(const char* data, std::size_t size, std::uint8_t answer, int timeoutMs) {
    std::vector<std::uint8_t> got;
    return WriteAll(data, size) && ReadCount(1, got, timeoutMs) && got[0] == answer;
  }

  int fd_ = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  platform::Application app(argc, argv);
  platform::rig::RecordMessageBoxes();

  // Wire floor: the boot phase at 19200 bit/s (0x00 and its answer, 0x55 and
  // 0xAA, the 2,806-byte stream with its echo one character behind, 0xAA),
  // then 0xAB and 0xCD and 2048 blocks of 133 bytes with their answer at
  // 115200 bit/s. Each exchange waits for its answer, so they add up.
  const double bootWire = (2 + 2 + 2806 + 1 + 1) * CharMs(19200);
  const double blockWire = (2 + 2048.0 * 134) * CharMs(115200);
  const double fixedWaits = 2000;  // 500 ms opening, 500 ms after the boot program, 2 x 500 ms rate change

  Result fast = Run(false);
  if (!fast.ok) {
    std::fprintf(stderr, "unpaced write failed\n");
    return 1;
  }
  std::printf("unpaced: block phase %.0f ms, %.1f us per block (host path and simulator turn-around)\n",
              fast.blockPhaseMs, fast.blockPhaseMs * 1000.0 / 2048);

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<double> productBlock, productWhole, rawBlock, rawWhole;
  for (int run = 0; run < runs; ++run) {
    Result paced = Run(true);
    if (!paced.ok) {
      std::fprintf(stderr, "paced write failed\n");
      return 1;
    }
    Result raw = RawClient().Run(BootStreamBytes);
    if (!raw.ok) {
      std::fprintf(stderr, "raw client's write failed\n");
      return 1;
    }
    std::printf("run %d: updater block phase %.0f ms (%.4f), whole %.0f ms; raw client block phase %.0f ms (%.4f), whole %.0f ms\n",
                run + 1, paced.blockPhaseMs, paced.blockPhaseMs / blockWire, paced.wholeMs, raw.blockPhaseMs,
                raw.blockPhaseMs / blockWire, raw.wholeMs);
    std::fflush(stdout);
    productBlock.push_back(paced.blockPhaseMs);
    productWhole.push_back(paced.wholeMs);
    rawBlock.push_back(raw.blockPhaseMs);
    rawWhole.push_back(raw.wholeMs);
  }
  const double pb = Median(productBlock), pw = Median(productWhole), rb = Median(rawBlock), rw = Median(rawWhole);
  const double wholeFloor = bootWire + blockWire + fixedWaits;
  std::printf("medians of %d paced run(s):\n", runs);
  std::printf("updater: block phase %.0f ms against %.0f ms on the wire: %.4f (goal <= 1.02)\n", pb, blockWire, pb / blockWire);
  std::printf("updater: whole write %.0f ms against %.0f ms wire + %.0f ms fixed waits: %.4f\n", pw, bootWire + blockWire,
              fixedWaits, pw / wholeFloor);
  std::printf("raw:     block phase %.0f ms: %.4f; whole exchange %.0f ms against %.0f ms wire: %.4f\n", rb, rb / blockWire, rw,
              bootWire + blockWire, rw / (bootWire + blockWire));
  const double productOver = (pb - blockWire) * 1000.0 / 2048, rawOver = (rb - blockWire) * 1000.0 / 2048;
  std::printf("overhead beyond the wire per block: updater %.1f us, raw client %.1f us, ratio %.2f (goal <= 1.5)\n",
              productOver, rawOver, rawOver > 0 ? productOver / rawOver : 0.0);
  return pb <= 1.02 * blockWire ? 0 : 2;
}
