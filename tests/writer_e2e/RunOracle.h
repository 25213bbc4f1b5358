// What a run of the writer must print and log, and what the board must hold
// afterwards, worked out from the writer's documented steps against a model of
// the simulated board and its faults. It shares no code with the writer: a
// writer that strays from its steps, lines or order disagrees with it.
#pragma once

#include "WriterRig.h"

#include <string>
#include <vector>

namespace e2e {

struct ImageFile {
  std::string path;               // as passed on the command line
  std::vector<Segment> segments;  // its plain contents
  bool exists = true;
  bool illegal = false;           // first byte is not version 1 (or missing)
  int headError = 0;              // 2: the first segment's bank is above 15, 3: its length above 0xF0000
  bool cutShort = false;          // the file ends inside a segment's data
};

struct Scenario {
  std::string boardCode = "01";
  decsim::Faults faults;
  bool boardPresent = true;
  ImageFile file1, file2;
};

struct Expected {
  std::string console;             // standard output, byte for byte
  std::vector<std::string> log;    // log.txt messages, without their line end
  Bytes flash;                     // the board's flash after the run

  void Reported(const std::string& message);  // console and log
  void Logged(const std::string& message);    // log only
};

Expected Predict(const Scenario& scenario);

// The board's replies rendered as the writer's log shows them: printable
// characters as they are, every other byte as "[%02x]".
std::string Render(const Bytes& bytes);

}  // namespace e2e
