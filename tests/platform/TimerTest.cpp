/*
 * Runs platform::Timer against the platform clock: with the clock sped up, timer periods pass
 * faster in real time, and a timer fires only while it is enabled.
 */
#include "Clock.h"
#include "MessageBox.h"
#include "Timer.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

TEST(TimerTest, FiresOnTheSpedUpClockAndStopsWhenDisabled) {
  platform::SetClockSpeed(100.0);
  // 2007 ms of platform time; at speed 100 that is about 20 ms of real time per period.
  platform::Timer timer(nullptr, 2007);
  int fired = 0;
  timer.OnTimer = [&] {
    if (++fired == 3) timer.SetEnabled(false);
  };
  QElapsedTimer real;
  real.start();
  timer.SetEnabled(true);
  EXPECT_TRUE(platform::rig::WaitUntil([&] { return fired >= 3; }, 5000));
  EXPECT_LT(real.elapsed(), 2007) << "three 2007 ms periods took less than one in real time";
  EXPECT_FALSE(timer.Enabled());
  // A predicate that is never true just waits 100 ms, giving a disabled timer time to fire if it
  // were going to.
  platform::rig::WaitUntil([] { return false; }, 100);
  EXPECT_EQ(fired, 3);
  platform::SetClockSpeed(1.0);
}

TEST(TimerTest, DisabledTimerNeverFires) {
  // Never enabled, so even a 1 ms period must not fire.
  platform::Timer timer(nullptr, 1);
  int fired = 0;
  timer.OnTimer = [&] { ++fired; };
  platform::rig::WaitUntil([] { return false; }, 30);
  EXPECT_EQ(fired, 0);
}

}  // namespace
