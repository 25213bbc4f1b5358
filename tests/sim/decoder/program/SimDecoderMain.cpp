// zt_sim_decoder: the simulated decoder board as a program, for rigs that run
// the writer (or the updater that starts it) as a separate process.
//
//   zt_sim_decoder SOCKET [options]
//
// Serves the simulator link on the Unix stream socket SOCKET (point the writer's
// ZT9300K_USB_SIM at it) until SIGTERM or SIGINT. Prints one line
// "zt_sim_decoder: listening on SOCKET" when ready; the socket path exists only
// from then on. On exit it writes the flash when asked, lists on stderr every
// request a correct writer would not have made, and exits 3 when there was any,
// 0 otherwise (2 for a bad command line, 1 when it cannot listen). Plain reads
// get the I/Q stream of the stream options; every control request received is
// listed on stdout on exit ("zt_sim_decoder: control 228008 byte 01").
#include "DecoderServer.h"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const char kUsage[] =
    "usage: zt_sim_decoder SOCKET [options]\n"
    "  --board=CODE           board code of the open reply: OK (default), 01, 02 or any other\n"
    "  --code=DIGITS          flash-write access code expected after $FSO\n"
    "                         (default: ZT9300K_FLASH_CODE; without either, any ten digits)\n"
    "  --erase-fail=N[@S]     the first N erases of sector S (of any sector without @S) fail\n"
    "  --refuse-privilege[=K] refuse the K-th $FSO and every later one (K defaults to 1)\n"
    "  --compare-errors=K     one read-back byte differs in each of the first K write attempts\n"
    "  --silent=CMD[@N]       the reply to the N-th command CMD (e.g. FRE, $FSO) never comes\n"
    "  --drop=CMD[@N]         drop the link when the N-th command CMD arrives\n"
    "  --flash-in=FILE        start with these flash contents (up to 30 x 64 KB)\n"
    "  --flash-out=FILE       write the flash contents (30 x 64 KB) here on exit\n"
    "  --rate=HZ              I/Q pairs per second of the stream (default 48000)\n"
    "  --tone=HZ              frequency of the stream's complex tone (default 1000)\n"
    "  --amplitude=A          its peak sample value (default 1e8, at most 536870911)\n"
    "  --noise=S              Gaussian noise of this deviation on every sample\n"
    "  --walking-ones         the walking-ones pattern instead of the tone\n"
    "  --chunk=MIN-MAX        bytes per stream answer (made even, not multiples of 8)\n"
    "  --seed=N               seed of the chunk sizes and the noise\n";

bool ParseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

bool ParseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return *end == '\0' && std::isfinite(out);
}

bool ParseTrigger(const std::string& s, decsim::CommandTrigger& t) {
  auto at = s.find('@');
  t.command = s.substr(0, at);
  if (t.command.empty()) return false;
  // Appended rather than inserted in front: GCC 12 at -O3 reports a false
  // overlap (-Wrestrict) for a short insert at 0.
  if (t.command[0] != '$') t.command = std::string(1, '$').append(t.command);
  t.occurrence = 1;
  return at == std::string::npos || (ParseInt(s.substr(at + 1), t.occurrence) && t.occurrence > 0);
}

bool ParseOption(const std::string& arg, decsim::BoardConfig& c, std::string& flashIn, std::string& flashOut) {
  auto eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  const bool hasValue = eq != std::string::npos;
  const std::string value = hasValue ? arg.substr(eq + 1) : "";
  decsim::Faults& f = c.faults;
  if (name == "--board" && hasValue) {
    c.boardCode = value;
    return value.size() <= 2;
  }
  if (name == "--code" && hasValue) {
    c.accessCode = value;
    return true;
  }
  if (name == "--erase-fail" && hasValue) {
    auto at = value.find('@');
    if (!ParseInt(value.substr(0, at), f.eraseFailures)) return false;
    return at == std::string::npos || ParseInt(value.substr(at + 1), f.eraseFailSector);
  }
  if (name == "--refuse-privilege") {
    f.refusePrivilegeFrom = 1;
    return !hasValue || (ParseInt(value, f.refusePrivilegeFrom) && f.refusePrivilegeFrom > 0);
  }
  if (name == "--compare-errors" && hasValue) return ParseInt(value, f.compareErrorAttempts);
  if (name == "--silent" && hasValue) return ParseTrigger(value, f.silentReply.emplace());
  if (name == "--drop" && hasValue) return ParseTrigger(value, f.dropLink.emplace());
  decsim::StreamConfig& st = c.stream;
  if (name == "--rate" && hasValue) return ParseDouble(value, st.sampleRate) && st.sampleRate > 0;
  if (name == "--tone" && hasValue) return ParseDouble(value, st.toneHz);
  if (name == "--amplitude" && hasValue)
    return ParseDouble(value, st.amplitude) && st.amplitude >= 0 && st.amplitude <= 536870911.0;
  if (name == "--noise" && hasValue) return ParseDouble(value, st.noise) && st.noise >= 0;
  if (name == "--walking-ones" && !hasValue) return st.walkingOnes = true;
  if (name == "--seed" && hasValue) {
    int seed = 0;
    if (!ParseInt(value, seed)) return false;
    st.seed = static_cast<std::uint32_t>(seed);
    return true;
  }
  if (name == "--chunk" && hasValue) {
    auto dash = value.find('-');
    double lo = 0, hi = 0;
    if (dash == std::string::npos || !ParseDouble(value.substr(0, dash), lo) ||
        !ParseDouble(value.substr(dash + 1), hi) || lo < 2 || hi < lo || hi > 4294967295.0)
      return false;
    st.minChunk = static_cast<std::uint32_t>(lo);
    st.maxChunk = static_cast<std::uint32_t>(hi);
    return true;
  }
  if (name == "--flash-in" && hasValue) {
    flashIn = value;
    return !value.empty();
  }
  if (name == "--flash-out" && hasValue) {
    flashOut = value;
    return !value.empty();
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  decsim::BoardConfig config;
  if (const char* code = std::getenv("ZT9300K_FLASH_CODE")) config.accessCode = code;
  std::string flashIn, flashOut;
  for (int i = 2; i < argc; ++i) {
    if (!ParseOption(argv[i], config, flashIn, flashOut)) {
      std::fprintf(stderr, "zt_sim_decoder: bad option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Signals are taken by sigwait below, never by the serving thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  decsim::DecoderServer server(argv[1], config);
  if (!flashIn.empty()) {
    std::ifstream in(flashIn, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zt_sim_decoder: cannot read %s\n", flashIn.c_str());
      return 1;
    }
    decsim::Bytes contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    server.WithBoard([&](decsim::DecoderBoard& b) { b.LoadFlash(contents); });
  }
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "zt_sim_decoder: %s\n", error.c_str());
    return 1;
  }
  std::printf("zt_sim_decoder: listening on %s\n", argv[1]);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();

  int rc = 0;
  if (!flashOut.empty()) {
    decsim::Bytes flash = server.Flash();
    std::ofstream out(flashOut, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if (!out) {
      std::fprintf(stderr, "zt_sim_decoder: cannot write %s\n", flashOut.c_str());
      rc = 1;
    }
  }
  for (const decsim::ControlRequest& r : server.ControlRequests()) {
    std::printf("zt_sim_decoder: control %06X byte %02X\n", static_cast<unsigned>(r.code), r.byte);
  }
  std::fflush(stdout);
  for (const std::string& e : server.Errors()) {
    std::fprintf(stderr, "zt_sim_decoder: %s\n", e.c_str());
    rc = 3;
  }
  return rc;
}
