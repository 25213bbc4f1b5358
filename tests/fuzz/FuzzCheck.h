// The fuzz targets' own checks. A failed one names what broke on stderr before
// it aborts, so that the run's log says why and not only where: libFuzzer then
// prints the stack and keeps the input as usual.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void FuzzFail(const std::string& why) {
  std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
  std::abort();
}

inline void FuzzCheck(bool ok, const char* why) {
  if (!ok) FuzzFail(why);
}
