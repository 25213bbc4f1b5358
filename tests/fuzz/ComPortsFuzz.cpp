// Fuzzes the ZT9300_COMPORTS parser and the tty-name rule with the input as
// the variable's text (and, cut at its first NUL, as a tty name). Every entry
// listed is "COM<n>" with n of 1 to 8 digits and a path, no number is listed
// twice, and nothing may read or write out of bounds.
#include <cstdint>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "PortMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // No sysfs folder: only the environment's entries are listed.
  std::set<std::string> seen;
  for (const platform::comm::SerialPortEntry& e : platform::comm::ListSerialPortsIn("/nonexistent", text.c_str())) {
    const std::string& name = e.data;
    FuzzCheck(name.size() >= 4 && name.size() <= 11 && name.compare(0, 3, "COM") == 0,
              "an entry not named COM and 1 to 8 characters");
    FuzzCheck(name.find_first_not_of("0123456789", 3) == std::string::npos, "an entry's number not all digits");
    FuzzCheck(!e.valueName.empty(), "an entry without a path");
    FuzzCheck(seen.insert(name).second, "a number listed twice");
  }
  if (std::optional<int> n = platform::comm::PortNumberForTtyName(text.c_str())) {
    FuzzCheck(*n >= 1, "a tty name read as a port number below 1");
  }
  return 0;
}
