// Fuzzes the ZT9300_COMPORTS parser and the tty-name rule with the input as
// the variable's text (and, cut at its first NUL, as a tty name). Every entry
// listed is "COM<n>" with n of 1 to 8 digits and a path, no number is listed
// twice, and nothing may read or write out of bounds.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "PortMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // No sysfs folder: only the environment's entries are listed.
  std::set<std::string> seen;
  for (const platform::comm::SerialPortEntry& e : platform::comm::ListSerialPortsIn("/nonexistent", text.c_str())) {
    const std::string& name = e.data;
    if (name.size() < 4 || name.size() > 11 || name.compare(0, 3, "COM") != 0) std::abort();
    if (name.find_first_not_of("0123456789", 3) != std::string::npos) std::abort();
    if (e.valueName.empty()) std::abort();
    if (!seen.insert(name).second) std::abort();
  }
  if (std::optional<int> n = platform::comm::PortNumberForTtyName(text.c_str())) {
    if (*n < 1) std::abort();
  }
  return 0;
}
