// The stop signals (SIGINT from Ctrl+C in the terminal that started the
// program, SIGTERM, SIGHUP when that terminal goes) taken through the message
// loop instead of ending the program where it stands. The handler only wakes
// the loop through a pipe of its own; what a signal does is decided in the
// window thread, between two events, like any other event.
#pragma once

#include <QObject>

#include <signal.h>
#include <functional>

class QSocketNotifier;

namespace platform {

class SignalNotifier : public QObject {
 public:
  // From now on SIGINT, SIGTERM and SIGHUP reach `onSignal` (with the
  // signal's number) in this thread's message loop, once each time they
  // come. Only one notifier may exist at a time.
  explicit SignalNotifier(std::function<void(int)> onSignal, QObject* parent = nullptr);
  // The three signals get back what they did before.
  ~SignalNotifier() override;

  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  void Drain();

  std::function<void(int)> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction before_[3] = {};
};

// "SIGINT", "SIGTERM", "SIGHUP" and the like; "signal <n>" for a number without a name.
QString SignalName(int signo);

}  // namespace platform
