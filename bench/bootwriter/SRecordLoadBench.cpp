// Loading a 740 KB firmware S-record text into the flash image (read, parse,
// dump file, as a board choice does), against srec_cat converting the same
// file to a 0xFF-filled binary as a whole process. Goal: no slower than
// srec_cat.
//   build-test/bin/zt_bench_srecord
#include "SRecordLoad.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Lets posix_spawnp hand the benchmark's own environment to srec_cat.
extern char** environ;

namespace {

// S1 and S2 records of 16 bytes over the whole flash, CR LF lines: 745 KB.
const std::string& MotFile() {
  // The file is generated once, on the first call, and both benchmarks reuse the same path; the
  // process id in the name keeps simultaneous runs from sharing a file. main deletes it after all
  // benchmarks.
  static const std::string path = [] {
    std::string p = "/tmp/zt_bench_fw_" + std::to_string(::getpid()) + ".mot";
    std::ofstream out(p, std::ios::binary);
    const char* hex = "0123456789ABCDEF";
    out << "S00600004844521B\r\n";
    for (std::uint32_t a = 0; a < 0x40000; a += 16) {
      // Addresses below 0x10000 fit in two address bytes (S1); higher ones need three (S2). The
      // count byte is 16 data bytes plus the address width plus one checksum byte: 0x13 for S1 and
      // 0x14 for S2.
      int width = a < 0x10000 ? 2 : 3;
      std::string line = width == 2 ? "S113" : "S214";
      // The sum starts with the count byte, so the address and data bytes added below complete it.
      std::uint32_t sum = 16 + width + 1;
      for (int i = width - 1; i >= 0; --i) {
        std::uint32_t b = (a >> (8 * i)) & 0xFF;
        sum += b;
        line += hex[b >> 4];
        line += hex[b & 15];
      }
      for (int i = 0; i < 16; ++i) {
        std::uint32_t b = (a * 7 + static_cast<std::uint32_t>(i) * 13) & 0xFF;
        sum += b;
        line += hex[b >> 4];
        line += hex[b & 15];
      }
      // The checksum is the one's complement of the low byte of that sum.
      std::uint32_t c = ~sum & 0xFF;
      line += hex[c >> 4];
      line += hex[c & 15];
      out << line << "\r\n";
    }
    out << "S9030000FC\r\n";
    return p;
  }();
  return path;
}

void BM_LoadFirmwareIntoImage(benchmark::State& state) {
  const std::string& path = MotFile();
  std::string dump = path + ".mem";
  // Each iteration times the whole path a board choice takes: reading the file, parsing it into a
  // fresh image of 0x40000 bytes, and writing the dump file.
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    TMemoryStream image;
    srec::LoadResult r = srec::LoadFirmwareText(text, image, 0x40000);
    // A load that stops reports its message as this benchmark's error.
    if (r.stopped) state.SkipWithError(r.message.c_str());
    std::FILE* f = std::fopen(dump.c_str(), "wb");
    std::fwrite(image.Data(), 1, image.Size(), f);
    std::fclose(f);
    benchmark::DoNotOptimize(image.Data());
  }
  // Rates are counted in S-record text bytes, so both benchmarks share the same base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
  std::remove(dump.c_str());
}
BENCHMARK(BM_LoadFirmwareIntoImage)->Unit(benchmark::kMillisecond);

void BM_SrecCatToBinary(benchmark::State& state) {
  const std::string& path = MotFile();
  std::string bin = path + ".bin";
  std::string p = path;
  // The arguments fill 0x0000 to 0x40000 with 0xFF and write a binary. The copy p supplies a
  // writable buffer for argv.
  char* argv[] = {const_cast<char*>("srec_cat"), p.data(), const_cast<char*>("-fill"), const_cast<char*>("0xFF"),
                  const_cast<char*>("0x0000"), const_cast<char*>("0x40000"), const_cast<char*>("-o"), bin.data(),
                  const_cast<char*>("-binary"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    // Start-up and exit of the process fall inside the timed loop, so srec_cat is measured as a
    // whole process.
    if (::posix_spawnp(&pid, "srec_cat", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("srec_cat (package srecord) missing");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
  std::remove(bin.c_str());
}
BENCHMARK(BM_SrecCatToBinary)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::remove(MotFile().c_str());
  return 0;
}
