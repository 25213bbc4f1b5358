// The rig of the end-to-end tests and the writer benchmark: the real
// ZT9300KWriterCmd of this build, run as a process in a folder of its own
// against a simulated decoder board.
#pragma once

#include "DecoderServer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using decsim::Bytes;

// The folder of this build's programs.
fs::path BinDir();

// One plain segment of an image: bank and data.
struct Segment {
  int bank = 0;
  Bytes data;
};

// Deterministic segment content that differs from bank to bank and from one
// image to the other (salt), with no long runs that would hide a shifted block.
Bytes SegmentData(std::size_t length, std::uint32_t salt);

// The flash a board should hold after these images' segments were written, in
// order, over `before`: each segment's sectors erased, then its bytes written.
Bytes FlashAfter(const Bytes& before, const std::vector<Segment>& segments);

struct RunResult {
  int exitCode = -1;      // -1 when the writer had to be killed (it ran two minutes)
  double realSeconds = 0;
  double cpuSeconds = 0;  // user and system time of the writer process
  std::string console;    // standard output
  std::string errors;     // standard error
  std::optional<Bytes> log;  // log.txt as bytes, when it exists
};

class WriterRig {
 public:
  WriterRig();
  ~WriterRig();

  const fs::path& Dir() const { return dir_; }
  std::string SocketPath() const { return (dir_ / "board.sock").string(); }

  // Packs the segments into `name` inside the folder with this build's encoder
  // (throws when the encoder fails).
  void PackImage(const std::string& name, const std::vector<Segment>& segments);

  // Runs the writer in the folder with these arguments and environment
  // additions (an empty value removes the variable). `program` defaults to the
  // writer of this build.
  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const fs::path& program = {});

 private:
  fs::path dir_;
};

}  // namespace e2e
