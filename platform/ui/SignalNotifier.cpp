#include "SignalNotifier.h"

#include "Errors.h"

#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end while a notifier exists. A port thread may take the
// signal as well as the window thread: the handler only writes one byte,
// which is safe in either.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void WakeOnSignal(int signo) {
  const int saved = errno;
  const int fd = wakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signo);
    // A full pipe loses the byte: signals are already waiting there.
    [[maybe_unused]] ssize_t n = ::write(fd, &number, 1);
  }
  errno = saved;
}

}  // namespace

SignalNotifier::SignalNotifier(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (wakeFd.load() >= 0) throw Exception("Only one signal notifier may exist at a time");
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Exception(std::string("Cannot make the signal pipe: ") + std::strerror(errno));
  }
  wakeFd.store(pipe_[1]);
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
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
  wakeFd.store(-1);
  delete notifier_;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void SignalNotifier::Drain() {
  // Every signal that has come, before any is acted on: acting may run a
  // nested loop in which this notifier fires again.
  unsigned char numbers[64];
  ssize_t n = 0;
  QList<int> came;
  while ((n = ::read(pipe_[0], numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < n; ++i) came.append(numbers[i]);
  }
  for (int signo : came) onSignal_(signo);
}

QString SignalName(int signo) {
  switch (signo) {
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QStringLiteral("signal %1").arg(signo);
  }
}

}  // namespace platform
