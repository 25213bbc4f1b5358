// The I/Q side's bench program: each measurement runs beside its reference in
// the same run and prints both with their ratio and the goal. Every source of
// this folder registers its own measurements with IQ_BENCH.
#pragma once

#include <functional>
#include <string>

namespace iqbench {

// One line of the report: times per `unit` (lower is better); the goal is
// met when ours / reference is at most maxRatio (0: no goal, figures only).
struct Comparison {
  std::string what;
  std::string unit;
  double oursNs;
  std::string referenceName;
  double referenceNs;
  double maxRatio;
};

void Report(const Comparison& c);

// The median over `samples` runs of prepare() (untimed) then run() (timed),
// in nanoseconds per run divided by perRun.
double MedianNs(const std::function<void()>& prepare, const std::function<void()>& run, double perRun,
                int samples = 31);

// Keeps the compiler from dropping a computation whose result is not used.
void KeepAlive(const void* p);

struct Registration {
  Registration(const char* name, void (*run)());
};

}  // namespace iqbench

#define IQ_BENCH(name)                                                     \
  static void name();                                                      \
  static const iqbench::Registration name##Registration(#name, &name);     \
  static void name()
