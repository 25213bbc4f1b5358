// "File Send" of a 20 MB file of empty lines (CR LF only, 10 million lines):
// the time from the click to the first line on the line, and the peak memory
// the send takes until then beyond what the process held before the click
// (the file's own bytes included; "beyond_file_MB" is what remains once they
// are taken off). The send is ended after its first line the way closing the
// program ends it.
//   bin/zt_bench_terminal_send
// Measure a Release build without sanitizers for meaningful numbers: the
// sanitizers' allocator keeps freed memory and adds its own.
#include "Application.h"
#include "BootRig.h"
#include "CommX.h"
#include "MessageBox.h"
#include "Startup.h"
#include "UnitMain.h"
#include "UnitTerminal.h"

#include <QFile>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kFileBytes = 20 * 1000 * 1000;

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The peak (VmHWM) starts again from what the process holds now, once the
// allocator has given back what is free (else a run could reuse the pages of
// the run before it and seem to take nothing).
bool ResetPeak() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

bool WriteEmptyLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  QByteArray chunk;
  for (int i = 0; i < 500000; ++i) chunk += "\r\n";
  for (qint64 written = 0; written < kFileBytes; written += chunk.size()) {
    if (file.write(chunk) != chunk.size()) return false;
  }
  return true;
}

void BM_FileSendFirstLine(benchmark::State& state) {
  BootWorld world;
  // The pause after each line passes at once.
  const QString failed = world.Start(1000.0);
  const QString path = world.work_ ? world.work_->filePath(QStringLiteral("empty-lines.txt")) : QString();
  if (!failed.isEmpty() || !WriteEmptyLines(path)) {
    state.SkipWithError(failed.isEmpty() ? "cannot write the file" : qPrintable(failed));
    world.Stop();
    return;
  }
  FormTerminal->OpenButtonClick();
  FormTerminal->SendFileEdit->setText(path);

  bool shown = false;
  Clock::time_point firstLine;
  long peakKb = 0;
  // The first line is shown right after it was handed to the port.
  QObject::connect(FormTerminal->RichEdit1->document(), &QTextDocument::contentsChanged, FormTerminal, [&] {
    if (shown) return;
    shown = true;
    firstLine = Clock::now();
    peakKb = StatusKb("VmHWM");
    updater::RequestQuit();
  });

  double peakMb = 0;
  for (auto _ : state) {
    FormTerminal->ClearButtonClick();
    updater::ClearQuitRequest();
    shown = false;
    if (!ResetPeak()) {
      state.SkipWithError("cannot reset the peak memory (/proc/self/clear_refs)");
      break;
    }
    const long baseKb = StatusKb("VmRSS");
    const Clock::time_point start = Clock::now();
    FormTerminal->FileSendStartButtonClick();
    if (!shown) {
      state.SkipWithError("no line was sent");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(firstLine - start).count());
    peakMb = std::max(peakMb, (peakKb - baseKb) / 1024.0);
  }
  state.counters["peak_MB"] = peakMb;
  state.counters["beyond_file_MB"] = peakMb - kFileBytes / (1024.0 * 1024.0);
  updater::ClearQuitRequest();
  world.Stop();
}

BENCHMARK(BM_FileSendFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  benchmark::Initialize(&argc, argv);
  platform::Application app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ZT9300Updater"));
  platform::rig::RecordMessageBoxes();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
