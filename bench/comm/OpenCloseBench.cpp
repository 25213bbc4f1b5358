// What a long session of opening and closing the port leaves behind: the
// process's threads and open descriptors before and after many open/close
// cycles of one TCommX on a pseudo-terminal, every other opening sending a
// line that the far end reads. The component's fixed pauses make one cycle
// 400 ms of the platform clock; the clock runs faster (second argument,
// default 50) so that 1000 cycles take seconds, and the counts do not depend
// on it. Run by hand: bin/bench_comm_openclose [cycles] [clock speed].
#include "Clock.h"
#include "CommX.h"
#include "ProcessCounts.h"
#include "PtyPair.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double speed = argc > 2 ? std::atof(argv[2]) : 50.0;
  platform::SetClockSpeed(speed);
  PtyPair pty;
  TCommX comm;
  comm.SetPortNo(pty.PortNumber());
  comm.SetBitRate(115200);
  comm.SetFlowCtrl(cfcNone);
  int done = 0;
  auto cycle = [&](int i) {
    comm.PortOpen();
    if (i % 2 == 1) {
      comm.TransString("ping\r");
      pty.Read(5, 5000);
    }
    comm.PortClose();
    QCoreApplication::processEvents();
  };
  cycle(0);  // what the first opening makes for the whole run
  const ProcessCounts before = ProcessCounts::Now();
  try {
    for (; done < cycles; ++done) cycle(done);
  } catch (const ECommError& e) {
    std::cout << "cycle " << done + 1 << " failed: " << e.what() << "\n";
  }
  const ProcessCounts after = ProcessCounts::Now();
  platform::Sleep(1000);
  const ProcessCounts later = ProcessCounts::Now();
  std::cout << "open/close cycles of one TCommX on a pseudo-terminal: " << done << "\n"
            << "before:                  " << before << "\n"
            << "after the last close:    " << after << "\n"
            << "1000 clock ms later:     " << later << "\n";
  return after == before ? 0 : 1;
}
