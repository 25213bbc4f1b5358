// A full main-board write of a 256 KiB image in which every block holds data,
// against the simulated receiver on a pseudo-terminal, at the real clock.
//   build-test/bin/zt_bench_boot_transfer
// 1. Without pacing: the host's time per block (receive, step, block build,
//    send, and the simulator's turn-around), from 0xAB to the completion.
// 2. With pacing at the line rates: the measured time against the wire time of
//    everything exchanged; goal at most 1.02 times. For the whole write the
//    floor adds the sequence's own fixed waits (2 s).
// Measure a build without sanitizers for meaningful numbers.
#include "Application.h"
#include "BootRig.h"
#include "MessageBox.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <QDateTime>

#include <cstdio>
#include <cstdlib>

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
  // Every block holds data: no block is skipped.
  TMemoryStream& image = *FormSHBoot->FirmStream;
  image.Clear();
  for (std::uint32_t i = 0; i < 0x40000; ++i) image.WriteByte(static_cast<std::uint8_t>((i * 7 + (i >> 7)) % 255));
  result.ok = world.WriteAndWait(600000) && world.sim_->BlockOffsets().size() == 2048 &&
              world.sim_->Flash() == image.Bytes();
  result.blockPhaseMs = static_cast<double>(StampOf(QStringLiteral("Writing complete.")) -
                                            StampOf(QStringLiteral("Changed the BitRate to 115kbps")));
  result.wholeMs = static_cast<double>(StampOf(QStringLiteral("COMM port close")) -
                                       StampOf(QStringLiteral("[WRITE](FormSHBoot) Clicked")));
  world.Stop();
  return result;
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

  Result paced = Run(true);
  if (!paced.ok) {
    std::fprintf(stderr, "paced write failed\n");
    return 1;
  }
  std::printf("paced:   block phase %.0f ms against %.0f ms on the wire: %.4f (goal <= 1.02)\n", paced.blockPhaseMs,
              blockWire, paced.blockPhaseMs / blockWire);
  std::printf("paced:   whole write %.0f ms against %.0f ms wire + %.0f ms fixed waits: %.4f\n", paced.wholeMs,
              bootWire + blockWire, fixedWaits, paced.wholeMs / (bootWire + blockWire + fixedWaits));
  return paced.blockPhaseMs <= 1.02 * blockWire ? 0 : 2;
}
