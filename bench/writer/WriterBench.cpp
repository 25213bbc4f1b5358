// writer_bench [repetitions]
//
// The host's cost per block of a full write and verify of a 1 MiB image by the
// real ZT9300KWriterCmd over the simulator link, against the floor: the raw
// round trip of the very same messages, replayed on the same kind of socket to
// the same simulated board. Both block protocols are measured (board code "01"
// sends blocks as bytes, "OK" as hexadecimal text).
//
// The writer runs with its clock sped up. Its fixed pauses (500 ms after each
// connect, 1000 ms before the board query, in each open and after the
// privilege: 5.5 s of its clock in a run of one attempt) are idle time, not
// host cost, so they are taken off its time; the clock is not sped up further
// because the transfer time limit (5 s of the clock) shrinks with it, and a
// limit of a few real milliseconds would fail transfers on a loaded machine.
// Goal: the writer's cost at most 1.5 times the floor. Exits 1 when it misses.
#include "WriterRig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

const std::string kCode = "2718281828";
constexpr int kBlocks = 0x100000 / 128;
constexpr double kGoal = 1.5;
constexpr double kClockSpeed = 200;
constexpr double kFixedPausesMs = 5500;

struct Measured {
  double writerSeconds = 1e30;
  double writerCpuSeconds = 1e30;
  double rawSeconds = 1e30;
};

decsim::BoardConfig Config(const std::string& boardCode, bool record) {
  decsim::BoardConfig c;
  c.boardCode = boardCode;
  c.accessCode = kCode;
  c.recordTranscript = record;
  return c;
}

// Sends every recorded request again, one connection after another, and reads
// each answer that came the first time. Returns the real time taken.
double Replay(const std::string& socketPath, const std::vector<decsim::Exchange>& transcript,
              const std::string& boardCode) {
  decsim::DecoderServer board(socketPath, Config(boardCode, false));
  std::string error;
  if (!board.Start(&error)) throw std::runtime_error(error);
  simlink::Client client;
  int connection = 0;
  std::size_t answered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const decsim::Exchange& e : transcript) {
    if (e.connection != connection) {
      connection = e.connection;
      if (!client.Connect(socketPath)) throw std::runtime_error("replay: cannot connect");
    }
    if (!client.SendRaw(e.request)) throw std::runtime_error("replay: link lost");
    if (e.answer) {
      auto a = client.ReadAnswer();
      if (!a || a->data.size() + simlink::kAnswerHeaderSize != e.answer->size())
        throw std::runtime_error("replay: the board answered differently");
      ++answered;
    }
  }
  client.Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  board.Stop();
  if (!board.Errors().empty()) throw std::runtime_error("replay: " + board.Errors().front());
  return seconds;
}

Measured Measure(const std::string& boardCode, int repetitions) {
  e2e::WriterRig rig;
  rig.PackImage("bench.Z93", {{0, e2e::SegmentData(0xF0000, 1)}, {15, e2e::SegmentData(0x10000, 2)}});
  const std::map<std::string, std::string> env = {{"ZT9300K_USB_SIM", rig.SocketPath()},
                                                  {"ZT9300K_FLASH_CODE", kCode},
                                                  {"ZT9300_CLOCK_SPEED", std::to_string(static_cast<int>(kClockSpeed))},
                                                  {"ZT9300K_USB_ID", "ffff:fffe"}};
  Measured m;
  int failures = 0;
  for (int i = 0; i < repetitions; ++i) {
    std::vector<decsim::Exchange> transcript;
    {
      decsim::DecoderServer board(rig.SocketPath(), Config(boardCode, true));
      std::string error;
      if (!board.Start(&error)) throw std::runtime_error(error);
      std::filesystem::remove(rig.Dir() / "log.txt");
      e2e::RunResult r = rig.Run({"bench.Z93", "bench.Z93"}, env);
      board.Stop();
      if (r.exitCode != 0 || r.console.find("I:Retry") != std::string::npos ||
          !r.console.ends_with("I:Success\n") || !board.Errors().empty()) {
        // A transfer that ran into the time limit on a busy machine: measure again.
        const std::size_t tail = std::min<std::size_t>(r.console.size(), 300);
        if (++failures > 3) throw std::runtime_error("the writer did not write the image:\n" + r.console.substr(r.console.size() - tail));
        std::fprintf(stderr, "writer_bench: board %s: a run failed, measuring again\n", boardCode.c_str());
        --i;
        continue;
      }
      transcript = board.WithBoard([](decsim::DecoderBoard& b) { return b.Transcript(); });
      m.writerSeconds = std::min(m.writerSeconds, r.realSeconds - kFixedPausesMs / kClockSpeed / 1000);
      m.writerCpuSeconds = std::min(m.writerCpuSeconds, r.cpuSeconds);
    }
    m.rawSeconds = std::min(m.rawSeconds, Replay(rig.SocketPath(), transcript, boardCode));
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  bool met = true;
  std::printf("full write and verify of a 1 MiB image (%d blocks), best of %d\n", kBlocks, repetitions);
  std::printf("%-22s %14s %14s %14s %8s\n", "protocol", "writer us/blk", "writer cpu", "raw us/blk", "ratio");
  std::fflush(stdout);
  for (const char* code : {"01", "OK"}) {
    try {
      Measured m = Measure(code, repetitions);
      const double ratio = m.writerSeconds / m.rawSeconds;
      met = met && ratio <= kGoal;
      std::printf("%-22s %14.2f %14.2f %14.2f %8.2f\n",
                  std::string(code) == "OK" ? "hex text (board OK)" : "bytes (board 01)",
                  m.writerSeconds * 1e6 / kBlocks, m.writerCpuSeconds * 1e6 / kBlocks,
                  m.rawSeconds * 1e6 / kBlocks, ratio);
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writer_bench: board %s: %s\n", code, e.what());
      return 2;
    }
  }
  std::printf("goal: writer <= %.1f x raw: %s\n", kGoal, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
