/*
 * Gives a test a pseudo-terminal whose slave side a program under test can find as a COM port. The
 * constructor opens the master, opens a descriptor of its own on the slave and appends
 * "COM<n>=<slave path>" to the semicolon-separated list in ZT9300_COMPORTS. The destructor closes
 * both descriptors and takes the same entry off that list. Write, Read and ReadFor play the far
 * end of the line on the master, and SlaveSettings reads back what the port under test set. After
 * CloseMaster, reads return nothing and SlaveSettings reports rate 0.
 */
#include "PtyPair.h"

#include "LineSettings.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

// fetch_add returns the value before the add, so the first automatic pair gets 9001 and the next
// 9002. It is atomic, so pairs made on different threads still get distinct numbers.
std::atomic<int> nextPortNumber{9001};

const char* kEnv = "ZT9300_COMPORTS";

// Rebuilds the list without every item equal to `entry`, duplicates included, and drops empty
// items as it goes. For example "COM9001=/dev/pts/3;;COM9002=/dev/pts/4" without the first entry
// becomes "COM9002=/dev/pts/4". An unset variable is left unset.
void RemoveEntry(const std::string& entry) {
  const char* current = std::getenv(kEnv);
  if (current == nullptr) return;
  std::string s(current), kept;
  std::size_t pos = 0;
  // The `<=` reads the item after the last ';' as well; a list ending in ';' gives a final empty
  // item, which is skipped.
  while (pos <= s.size()) {
    std::size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    if (!item.empty() && item != entry) kept += (kept.empty() ? "" : ";") + item;
    pos = end + 1;
  }
  setenv(kEnv, kept.c_str(), 1);
}

}  // namespace

PtyPair::PtyPair(int portNumber) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no pseudo-terminal name");
  slavePath_ = name;
  slaveKeeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slaveKeeper_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave");
  platform::comm::MakeRaw(slaveKeeper_);
  // A number given by the caller is used as it is, even if another pair already has it.
  portNumber_ = portNumber != 0 ? portNumber : nextPortNumber.fetch_add(1);
  std::string entry = "COM" + std::to_string(portNumber_) + "=" + slavePath_;
  const char* current = std::getenv(kEnv);
  // An unset or empty variable gets the entry alone, with no leading ';'.
  std::string list = current && *current ? std::string(current) + ";" + entry : entry;
  setenv(kEnv, list.c_str(), 1);
}

PtyPair::~PtyPair() {
  CloseMaster();
  // The same string the constructor appended, because neither the port number nor the slave path
  // changes after construction.
  RemoveEntry("COM" + std::to_string(portNumber_) + "=" + slavePath_);
}

PtyPair::LineSettings PtyPair::SlaveSettings() const {
  LineSettings out;
  platform::comm::LineSettings s;
  // After CloseMaster, or when the settings cannot be read, the default settings come back with
  // rate 0.
  if (master_ < 0 || !platform::comm::ReadLineSettings(master_, s)) return out;
  out.rate = s.rate;
  out.dataBits = s.dataBits;
  out.parity = s.parity;
  out.stopBits = s.stopBits;
  out.rtsCts = s.rtsCts;
  out.xonXoff = s.xonOut || s.xonIn;
  return out;
}

bool PtyPair::Write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(master_, p, size);
    // An interrupted write is retried; a partial write moves on past the bytes written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> PtyPair::Read(std::size_t count, int realTimeoutMs) {
  std::vector<std::uint8_t> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
  while (got.size() < count && master_ >= 0) {
    // The time left is worked out again on every round, so several polls together stay within the
    // timeout: with 100 ms, if 60 ms went by in the first poll, the next one waits at most 40 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // A hang-up or error without readable data ends the read.
    if (!(p.revents & POLLIN)) break;
    std::uint8_t buf[4096];
    // Never asks for more than is still wanted, so the result is at most `count` bytes.
    std::size_t want = std::min(sizeof buf, count - got.size());
    ssize_t n = read(master_, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// With the largest possible count, only the timeout, a hang-up or an error ends the read.
std::vector<std::uint8_t> PtyPair::ReadFor(int realTimeoutMs) { return Read(static_cast<std::size_t>(-1), realTimeoutMs); }

void PtyPair::CloseMaster() {
  if (slaveKeeper_ >= 0) close(slaveKeeper_);
  slaveKeeper_ = -1;
  if (master_ >= 0) close(master_);
  // Both descriptors go to -1, so the destructor's own call after an explicit CloseMaster closes
  // nothing a second time.
  master_ = -1;
}
