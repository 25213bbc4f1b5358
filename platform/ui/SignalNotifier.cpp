#include "SignalNotifier.h"

#include "Errors.h"

#include <QList>
#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// One pipe for the whole process, made with the first notifier and never
// closed: a handler that runs on a port thread while a notifier goes away
// must never write into a descriptor that has been closed, and perhaps
// opened again for a file meanwhile. -1 until it is made.
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> notifierExists{false};

extern "C" void WakeOnSignal(int signo) {
  const int saved = errno;
  const int fd = wakeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signo);
    // A full pipe loses the byte: signals are already waiting there.
    [[maybe_unused]] ssize_t n = ::write(fd, &number, 1);
  }
  errno = saved;
}

void MakeWakePipe() {
  if (wakeRead.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Exception(std::string("Cannot make the signal pipe: ") + std::strerror(errno));
  }
  wakeRead.store(fds[0]);
  wakeWrite.store(fds[1]);
}

// Reads what waits in the pipe (the numbers of the signals that came).
QList<int> TakeWaitingSignals() {
  unsigned char numbers[64];
  ssize_t n = 0;
  QList<int> came;
  while ((n = ::read(wakeRead.load(), numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < n; ++i) came.append(numbers[i]);
  }
  return came;
}

}  // namespace

SignalNotifier::SignalNotifier(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (notifierExists.exchange(true)) throw Exception("Only one signal notifier may exist at a time");
  try {
    MakeWakePipe();
  } catch (...) {
    notifierExists.store(false);
    throw;
  }
  // A signal that came for a notifier before this one is not this one's.
  TakeWaitingSignals();
  notifier_ = new QSocketNotifier(wakeRead.load(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Drain(); });

  struct sigaction wake {};
  wake.sa_handler = WakeOnSignal;
  sigemptyset(&wake.sa_mask);
  for (int signo : kStopSignals) sigaddset(&wake.sa_mask, signo);
  // The port threads' waits and reads go on where a signal breaks in.
  wake.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &wake, &before_[i]);
}

SignalNotifier::~SignalNotifier() {
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &before_[i], nullptr);
  delete notifier_;
  notifierExists.store(false);
}

void SignalNotifier::Drain() {
  // Every signal that has come, before any is acted on: acting may run a
  // nested loop in which this notifier fires again.
  for (int signo : TakeWaitingSignals()) onSignal_(signo);
}

QString SignalName(int signo) {
  const char* name = ::sigabbrev_np(signo);
  return name != nullptr ? QStringLiteral("SIG") + QLatin1String(name) : QStringLiteral("signal %1").arg(signo);
}

}  // namespace platform
