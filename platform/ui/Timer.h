// A window timer in the shape the windows use: an interval in clock
// milliseconds, an enabled switch, a tag and one handler. The interval runs on
// the platform clock, so a sped-up test clock makes the timer fire sooner.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace platform {

class Timer : public QObject {
  Q_OBJECT
 public:
  explicit Timer(QObject* parent = nullptr, std::uint32_t intervalMs = 1000);

  std::uint32_t Interval() const { return interval_; }
  // Changing the interval of a running timer restarts its period.
  void SetInterval(std::uint32_t ms);

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);

  int Tag = 0;

  // Runs in the owning thread at every period while enabled.
  std::function<void()> OnTimer;

 private:
  void Restart();

  QTimer timer_;
  std::uint32_t interval_;
  bool enabled_ = false;
};

}  // namespace platform
