// What the updater does on SIGINT (Ctrl+C in the terminal that started it),
// SIGTERM and SIGHUP (that terminal closed). With no board being written the
// main window closes as a close would, with the usual close line. During a
// board write the signal is logged and saved at once and the write goes on:
// ending it where it stands leaves a board that no longer boots. The main
// window then closes by itself as soon as the write has ended, whatever its
// outcome. From the first signal on no box waits for an answer (nobody may
// be there to give one); the text of each box goes into the log instead.
// SIGKILL and a lost display connection cannot be held.
#pragma once

#include "SignalNotifier.h"
#include "Timer.h"

namespace updater {

class StopSignalWatch {
 public:
  // From now on the three signals are taken through the message loop.
  StopSignalWatch();
  ~StopSignalWatch();

  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  void OnSignal(int signo);
  void CloseOnceWritten();

  platform::SignalNotifier notifier_;
  // Looks every 100 ms whether the write has ended.
  platform::Timer closeTimer_;
  bool closePending_ = false;
};

}  // namespace updater
