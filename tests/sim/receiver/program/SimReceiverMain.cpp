// zt_sim_receiver: the simulated receiver as a program, on a pseudo-terminal
// of its own, for trying the updater by hand without a receiver.
//
//   zt_sim_receiver [options]
//
// Prints one line "zt_sim_receiver: COM<n>=<slave path>" when ready: put that
// text into the updater's ZT9300_COMPORTS and the port appears as COM<n>.
// Normal mode answers the version check; SIGUSR1 plays the DIP switches and the
// power switch: it toggles normal and boot mode and starts the boot exchange
// afresh (each change is printed). Runs until SIGTERM or SIGINT, then writes
// the flash when asked and exits 0 (2 for a bad command line, 1 when it cannot
// make its pseudo-terminal or write the flash).
#include "CommandMode.h"
#include "SimReceiver.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <string>

namespace {

const char kUsage[] =
    "usage: zt_sim_receiver [options]\n"
    "  --port=N          the COM number to print (default 9001)\n"
    "  --boot            start in boot mode (default: normal mode)\n"
    "  --boot-rate=BPS   the boot rate the chip locks onto: 9600, 19200 or 0 for either (default 0)\n"
    "  --model=TEXT      model text of the version reply (default ZT9300K)\n"
    "  --main=VER --decoder=VER --panel=VER\n"
    "                    board versions of the reply (default 403A, 3N5A, 603A)\n"
    "  --flash-out=FILE  write the flash image (256 KiB) here on exit\n"
    "SIGUSR1 toggles normal and boot mode; SIGTERM or SIGINT ends it.\n";

struct Options {
  int port = 9001;
  bool boot = false;
  int bootRate = 0;
  sim::CommandMode::Config replies;
  std::string flashOut;
};

bool ParseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > 99999999) return false;
  out = static_cast<int>(v);
  return true;
}

bool ParseOption(const std::string& arg, Options& o) {
  const auto eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  const bool hasValue = eq != std::string::npos;
  const std::string value = hasValue ? arg.substr(eq + 1) : "";
  if (name == "--boot" && !hasValue) return o.boot = true;
  if (!hasValue) return false;
  if (name == "--port") return ParseInt(value, o.port) && o.port > 0;
  if (name == "--boot-rate") return ParseInt(value, o.bootRate) && (o.bootRate == 0 || o.bootRate == 9600 || o.bootRate == 19200);
  if (name == "--model") return !(o.replies.model = value).empty();
  if (name == "--main") return !(o.replies.mainVersion = value).empty();
  if (name == "--decoder") return !(o.replies.decoderVersion = value).empty();
  if (name == "--panel") return !(o.replies.panelVersion = value).empty();
  if (name == "--flash-out") return !(o.flashOut = value).empty();
  return false;
}

const char* ModeName(sim::SimReceiver::Mode m) { return m == sim::SimReceiver::Mode::Boot ? "boot" : "normal"; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!ParseOption(argv[i], options)) {
      std::fprintf(stderr, "zt_sim_receiver: bad option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Taken by sigwait below, never by the simulator's thread.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* slaveName = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
  if (slaveName == nullptr) {
    std::fprintf(stderr, "zt_sim_receiver: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string slavePath = slaveName;
  // Held open so that the line does not hang up while the updater has the
  // port closed, as a real line would not.
  const int slaveKeeper = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveKeeper < 0) {
    std::fprintf(stderr, "zt_sim_receiver: cannot open %s: %s\n", slavePath.c_str(), std::strerror(errno));
    return 1;
  }

  sim::CommandMode commands(options.replies);
  sim::SimReceiver receiver(master);
  receiver.SetCommandHandler(commands.Handler());
  receiver.SetBootRate(options.bootRate);
  receiver.SetPacing(true);
  sim::SimReceiver::Mode mode = options.boot ? sim::SimReceiver::Mode::Boot : sim::SimReceiver::Mode::Normal;
  receiver.SetMode(mode);

  std::printf("zt_sim_receiver: COM%d=%s\n", options.port, slavePath.c_str());
  std::printf("zt_sim_receiver: %s mode\n", ModeName(mode));
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    mode = mode == sim::SimReceiver::Mode::Boot ? sim::SimReceiver::Mode::Normal : sim::SimReceiver::Mode::Boot;
    receiver.SetMode(mode);
    receiver.PowerCycle();
    std::printf("zt_sim_receiver: %s mode\n", ModeName(mode));
    std::fflush(stdout);
  }

  int rc = 0;
  if (!options.flashOut.empty()) {
    const std::vector<std::uint8_t> flash = receiver.Flash();
    std::ofstream out(options.flashOut, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if (!out) {
      std::fprintf(stderr, "zt_sim_receiver: cannot write %s\n", options.flashOut.c_str());
      rc = 1;
    }
  }
  std::printf("zt_sim_receiver: %d version requests, %d erases\n", commands.Requests(), receiver.EraseCount());
  std::fflush(stdout);
  ::close(slaveKeeper);
  return rc;
}
