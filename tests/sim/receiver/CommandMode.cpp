/*
 * Collects incoming bytes into command lines, records each one, and answers "VR" and "VRP" with
 * version lines built from the current Config. OnByte does all of its bookkeeping under one mutex,
 * takes a copy of the config, and then replies outside the lock. AnswerFor decides between
 * silence, "not ready" and versions from how many "VR" requests have arrived. Reply prefixes the
 * noise and can split the text into timed chunks. The accessors return copies of the recorded
 * state, taken under the same mutex.
 */
#include "CommandMode.h"

#include "Clock.h"

#include <chrono>
#include <thread>

namespace sim {

namespace {
// Kept short: the updater never sends a long command, and a stray flood must
// not make the simulator hold megabytes.
constexpr std::size_t kMaxCommandLine = 256;
const std::string kCRLF = "\r\n";
}  // namespace

void CommandMode::SetConfig(const Config& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

CommandMode::Config CommandMode::GetConfig() const {
  std::lock_guard lock(mutex_);
  return config_;
}

int CommandMode::Requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(requestTicks_.size());
}

std::vector<std::uint32_t> CommandMode::RequestTicks() const {
  std::lock_guard lock(mutex_);
  return requestTicks_;
}

std::vector<std::string> CommandMode::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::string CommandMode::VrReply(const Config& c) {
  if (!c.vrLine.empty()) return c.vrLine + kCRLF;
  return "VER-C" + c.model + "_Main_" + c.mainVersion + " D" + c.decoderVersion + " OK" + kCRLF;
}

std::string CommandMode::VrpReply(const Config& c) {
  if (!c.vrpLine.empty()) return c.vrpLine + kCRLF;
  return "VER-P: " + c.panelVersion + kCRLF;
}

// Request numbers count from 1. With silentRequests 2 and notReadyRequests 1, requests 1 and 2 get
// None, request 3 gets NotReady, and request 4 onward gets Versions.
CommandMode::Answer CommandMode::AnswerFor(int request) const {
  if (config_.silent || request <= 0 || request <= config_.silentRequests) return Answer::None;
  if (request <= config_.silentRequests + config_.notReadyRequests) return Answer::NotReady;
  return Answer::Versions;
}

void CommandMode::Reply(const std::string& line, const Config& c, const Send& send) const {
  const std::string text = c.noise + line;
  if (c.chunkSize == 0) {
    send(text);
    return;
  }
  // A 10-byte text with chunkSize 4 goes out as 4, 4 and 2 bytes. The gap is slept only before the
  // second and third pieces.
  for (std::size_t at = 0; at < text.size(); at += c.chunkSize) {
    if (at > 0 && c.chunkGapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.chunkGapMs));
    send(text.substr(at, c.chunkSize));
  }
}

void CommandMode::OnByte(std::uint8_t byte, const Send& send) {
  std::string command;
  Config config;
  Answer answer = Answer::None;
  {
    std::lock_guard lock(mutex_);
    if (byte != '\r' && byte != '\n') {
      // Bytes past the limit are dropped, so an overlong line is recorded truncated rather than
      // split into two commands.
      if (line_.size() < kMaxCommandLine) line_.push_back(char(byte));
      return;
    }
    // The swap leaves line_ empty for the next command. With CR LF framing, the LF produces an
    // empty line, which the next check ignores.
    command.swap(line_);
    if (command.empty()) return;
    commands_.push_back(command);
    if (command == "VR") requestTicks_.push_back(platform::GetTickCount());
    // A "VRP" is judged by the number of "VR" requests so far, so a "VRP" before any "VR" gets no
    // answer. A "VRP" during the not-ready window still gets the panel line, because only the "VR"
    // branch uses NotReady.
    if (command == "VR" || command == "VRP") answer = AnswerFor(static_cast<int>(requestTicks_.size()));
    // The copy lets the reply be built without the lock and stay consistent even if SetConfig runs
    // meanwhile.
    config = config_;
  }
  // Sent outside the lock: pacing and chunk gaps must not hold up the rig.
  if (answer == Answer::None) return;
  if (command == "VR")
    Reply(answer == Answer::NotReady ? "Can not FIND" + kCRLF : VrReply(config), config, send);
  else
    Reply(VrpReply(config), config, send);
}

std::function<void(std::uint8_t, const CommandMode::Send&)> CommandMode::Handler() {
  // The lambda captures this, so calls made after the object is destroyed reach freed memory.
  return [this](std::uint8_t byte, const Send& send) { OnByte(byte, send); };
}

}  // namespace sim
