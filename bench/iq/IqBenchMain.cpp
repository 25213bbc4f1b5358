// Runs every registered measurement (or those whose name contains the first
// argument) and prints the report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "IqBench.h"

namespace iqbench {
namespace {

// A registered measurement: its name, which the command-line filter matches, and the function that
// runs it.
struct Entry {
  const char* name;
  void (*run)();
};

// A function-local static is constructed on first use, so Registration objects in other sources
// can add to it during static initialization, whatever order those sources are initialized in.
std::vector<Entry>& Entries() {
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

Registration::Registration(const char* name, void (*run)()) { Entries().push_back({name, run}); }

// The empty asm takes p and clobbers memory, so the compiler must assume the memory is read and
// cannot drop the stores into it.
void KeepAlive(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

double MedianNs(const std::function<void()>& prepare, const std::function<void()>& run, double perRun,
                int samples) {
  using Clock = std::chrono::steady_clock;
  prepare();
  run();  // warm-up: caches, plans, page faults
  std::vector<double> ns;
  for (int i = 0; i < samples; ++i) {
    prepare();
    const auto start = Clock::now();
    run();
    // Each sample is divided by perRun: for example, 8 transforms in 80,000 ns record 10,000 ns.
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / perRun);
  }
  std::sort(ns.begin(), ns.end());
  // With an even count this takes the upper of the two middle values.
  return ns[ns.size() / 2];
}

void Report(const Comparison& c) {
  const double ratio = c.oursNs / c.referenceNs;
  char goal[32] = "-";
  if (c.maxRatio > 0) std::snprintf(goal, sizeof goal, "%.2f %s", c.maxRatio, ratio <= c.maxRatio ? "met" : "MISSED");
  std::printf("%-34s %12.2f  %-12s %12.2f  %6.2f  %-12s  %s\n", c.what.c_str(), c.oursNs, c.referenceName.c_str(),
              c.referenceNs, ratio, goal, c.unit.c_str());
  std::fflush(stdout);
}

}  // namespace iqbench

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : "";
  std::printf("%-34s %12s  %-12s %12s  %6s  %-12s  %s\n", "measurement", "ours ns", "reference", "ref ns", "ratio",
              "goal", "per");
  // An empty filter is found in every name, so all measurements run, in registration order.
  for (const auto& e : iqbench::Entries())
    if (std::strstr(e.name, filter)) e.run();
  return 0;
}
