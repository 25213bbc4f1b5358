/*
 * Wraps a precise QTimer behind an enabled switch and an interval in clock milliseconds; every
 * change to either goes through Restart, which runs the timer only while it is enabled and the
 * interval is nonzero.
 */
#include "Timer.h"

#include "Clock.h"

namespace platform {

Timer::Timer(QObject* parent, std::uint32_t intervalMs) : QObject(parent), interval_(intervalMs) {
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this]() {
    if (enabled_ && OnTimer) OnTimer();
  });
}

void Timer::SetInterval(std::uint32_t ms) {
  interval_ = ms;
  Restart();
}

void Timer::SetEnabled(bool on) {
  enabled_ = on;
  Restart();
}

void Timer::Restart() {
  if (enabled_ && interval_ > 0) {
    timer_.start(static_cast<int>(RealMilliseconds(interval_)));
  } else {
    timer_.stop();
  }
}

}  // namespace platform
