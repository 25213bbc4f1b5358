// The threads and open descriptors of this process, as /proc lists them: what
// an opening of the port must give back when it is closed.
#pragma once

#include <filesystem>
#include <ostream>
#include <system_error>

struct ProcessCounts {
  int threads = 0;
  int descriptors = 0;  // the listing's own descriptor included, the same every time

  bool operator==(const ProcessCounts&) const = default;

  static ProcessCounts Now() { return {Entries("/proc/self/task"), Entries("/proc/self/fd")}; }

 private:
  static int Entries(const char* folder) {
    int n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  }
};

inline std::ostream& operator<<(std::ostream& os, const ProcessCounts& c) {
  return os << c.threads << " threads, " << c.descriptors << " descriptors";
}
