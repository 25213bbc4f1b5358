/*
 * Lists this machine's serial ports with a stable COM number for each, and finds the device path
 * for a COM number. Discover scans a sysfs tty folder and keeps names that have a device behind
 * them. PortNumberForTtyName numbers each name, and the first name to reach a number keeps it.
 * ParseEnv reads the ZT9300_COMPORTS entries. ListSerialPortsIn lists discovered ports no entry
 * claims, then the entries; SerialPortPath looks in the entries before discovery. The folder
 * scanned is shared state under a mutex, and only test-hook builds can change it.
 */
#include "PortMap.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace platform::comm {
namespace {

constexpr int kMaxDigits = 8;
// Each hashed prefix owns a block of 1000 numbers, which fits indexes of at most three digits (0
// to 999).
constexpr int kRange = 1000;

struct Prefix {
  const char* name;
  int base;
};

constexpr Prefix kKnown[] = {
    {"ttyS", 1},        {"ttyUSB", 1001}, {"ttyACM", 2001}, {"ttyAMA", 3001}, {"ttySAC", 4001},
    {"ttymxc", 5001},   {"ttyTHS", 6001}, {"ttyXRUSB", 7001}, {"rfcomm", 8001},
};

// 32-bit FNV-1a with its standard offset basis and prime, so a prefix hashes the same on every
// run.
std::uint32_t Fnv1a(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// "COM0042" strips to "42" and gives 42, and "COM000" gives 0. The eight-digit limit is checked
// before atoi, so the result cannot overflow an int; a non-digit such as in "COM12a" is still
// refused by the loop.
std::optional<int> ParseComName(const std::string& s) {
  if (s.size() < 4 || s.compare(0, 3, "COM") != 0) return std::nullopt;
  std::string digits = s.substr(3);
  std::size_t first = digits.find_first_not_of('0');
  std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  if (significant.size() > kMaxDigits) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::atoi(significant.c_str());
}

struct EnvEntry {
  int number;
  std::string path;
};

// Entries of ZT9300_COMPORTS; a later entry of a number replaces an earlier one.
std::vector<EnvEntry> ParseEnv(const char* text) {
  std::vector<EnvEntry> all;
  if (text == nullptr) return all;
  std::string s(text);
  std::size_t pos = 0;
  // The test uses <= so a last item with no ';' is still read. Empty text yields one empty item,
  // which is skipped.
  while (pos <= s.size()) {
    std::size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    pos = end + 1;
    std::size_t eq = item.find('=');
    // Needs an '=' and a non-empty path after it.
    if (eq == std::string::npos || eq + 1 >= item.size()) continue;
    std::optional<int> n = ParseComName(item.substr(0, eq));
    if (!n) continue;
    all.push_back({*n, item.substr(eq + 1)});
  }
  std::vector<EnvEntry> kept;
  // Keeps only the last entry of each number in its original order: "COM1=/a;COM2=/b;COM1=/c"
  // keeps COM2=/b, then COM1=/c.
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool replacedLater = false;
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (all[j].number == all[i].number) replacedLater = true;
    }
    if (!replacedLater) kept.push_back(all[i]);
  }
  return kept;
}

bool ReadInt(const std::string& path, long& value) {
  std::ifstream in(path);
  if (!in) return false;
  in >> value;
  return static_cast<bool>(in);
}

bool HasDevice(const std::string& ttyDir, const std::string& name) {
  struct stat st {};
  if (stat((ttyDir + "/" + name + "/device").c_str(), &st) != 0) return false;
  // Only ttyS followed by a digit is checked; a missing or unreadable type file counts like type
  // 0.
  if (name.compare(0, 4, "ttyS") == 0 && name.size() > 4 && name[4] >= '0' && name[4] <= '9') {
    long type = 0;
    if (!ReadInt(ttyDir + "/" + name + "/type", type) || type == 0) return false;
  }
  return true;
}

std::vector<std::pair<int, std::string>> Discover(const std::string& ttyDir, bool* opened = nullptr) {
  std::vector<std::pair<int, std::string>> found;
  DIR* dir = opendir(ttyDir.c_str());
  if (opened != nullptr) *opened = dir != nullptr;
  if (dir == nullptr) return found;
  std::set<int> taken;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::optional<int> n = PortNumberForTtyName(name);
    // A number already taken, for instance by another prefix with the same hash, skips this name
    // in readdir order.
    if (!n || taken.count(*n) != 0) continue;
    if (!HasDevice(ttyDir, name)) continue;
    taken.insert(*n);
    // The path is built under /dev even when a test folder was scanned.
    found.emplace_back(*n, "/dev/" + name);
  }
  closedir(dir);
  return found;
}

std::mutex& FolderLock() {
  static std::mutex lock;
  return lock;
}

std::string& FolderSlot() {
  static std::string folder;
  return folder;
}

std::string SysClassTty() {
  std::lock_guard<std::mutex> guard(FolderLock());
  return FolderSlot().empty() ? std::string("/sys/class/tty") : FolderSlot();
}

}  // namespace

void SetSysClassTtyFolder(const std::string& sysClassTty) {
#ifdef ZT9300_TEST_HOOKS
  std::lock_guard<std::mutex> guard(FolderLock());
  FolderSlot() = sysClassTty;
#else
  (void)sysClassTty;
#endif
}

// "ttyUSB12" splits into "ttyUSB" and "12" and gives 1001 + 12 = 1013.
std::optional<int> PortNumberForTtyName(const std::string& name) {
  std::size_t split = name.size();
  while (split > 0 && name[split - 1] >= '0' && name[split - 1] <= '9') --split;
  std::string prefix = name.substr(0, split);
  std::string digits = name.substr(split);
  if (prefix.empty()) return std::nullopt;
  for (char c : prefix) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) return std::nullopt;
  }
  // More than three digits would spill into the next block of 1000.
  if (digits.size() > 3) return std::nullopt;
  int k = digits.empty() ? 0 : std::atoi(digits.c_str());
  for (const Prefix& p : kKnown) {
    if (prefix == p.name) {
      // A known prefix needs an index, but an unknown one without digits takes k = 0.
      if (digits.empty()) return std::nullopt;
      return p.base + k;
    }
  }
  // A hash mod 9000 of 5 with k = 3 gives 10001 + 5000 + 3 = 15004. The largest value, about nine
  // million, fits an int.
  return 10001 + kRange * static_cast<int>(Fnv1a(prefix) % 9000u) + k;
}

std::vector<SerialPortEntry> ListSerialPortsIn(const std::string& sysClassTty, const char* comPortsEnv,
                                               bool* folderOpened) {
  std::vector<EnvEntry> env = ParseEnv(comPortsEnv);
  std::set<int> fromEnv;
  for (const EnvEntry& e : env) fromEnv.insert(e.number);
  std::vector<SerialPortEntry> list;
  for (const auto& [n, path] : Discover(sysClassTty, folderOpened)) {
    // A discovered port gives way to an environment entry of the same number.
    if (fromEnv.count(n) == 0) list.push_back({path, "COM" + std::to_string(n)});
  }
  for (const EnvEntry& e : env) list.push_back({e.path, "COM" + std::to_string(e.number)});
  return list;
}

std::vector<SerialPortEntry> ListSerialPorts(bool* folderOpened) {
  return ListSerialPortsIn(SysClassTty(), std::getenv("ZT9300_COMPORTS"), folderOpened);
}

std::optional<std::string> SerialPortPath(int portNumber) {
  // Entries are searched first because they win over discovered ports.
  for (const EnvEntry& e : ParseEnv(std::getenv("ZT9300_COMPORTS"))) {
    if (e.number == portNumber) return e.path;
  }
  for (const auto& [n, path] : Discover(SysClassTty())) {
    if (n == portNumber) return path;
  }
  return std::nullopt;
}

}  // namespace platform::comm
