#include "Clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Restores real time after each test so that suites do not see each other's speed.
class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetClockSpeed(1.0); }
};

// The most ticks a clock of `speed` can have counted since `start`: the real
// time that passed, scaled, plus the rounding of a tick. A loaded machine may
// hold a sleeper up for a long while; only a count beyond what really passed
// is a fault.
std::uint32_t FastTicksBound(std::chrono::steady_clock::time_point start, double speed) {
  auto real = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint32_t>(static_cast<double>(real.count()) / 1000.0 * speed + speed + 2);
}

TEST_F(ClockTest, SleepAdvancesTheTickCountByAtLeastItsLength) {
  std::uint32_t before = platform::GetTickCount();
  platform::Sleep(20);
  std::uint32_t elapsed = platform::GetTickCount() - before;  // unsigned: wraps like the real counter
  EXPECT_GE(elapsed, 20u);
}

TEST_F(ClockTest, FasterClockShortensRealSleepsAndIntervals) {
  platform::SetClockSpeed(50.0);
  EXPECT_DOUBLE_EQ(platform::ClockSpeed(), 50.0);
  EXPECT_EQ(platform::RealMilliseconds(3000), 60u);
  EXPECT_EQ(platform::RealMilliseconds(10), 1u) << "a nonzero interval never becomes 0";
  EXPECT_EQ(platform::RealMilliseconds(0), 0u);

  auto start = std::chrono::steady_clock::now();
  std::uint32_t before = platform::GetTickCount();
  platform::Sleep(1000);
  auto real = std::chrono::steady_clock::now() - start;
  EXPECT_GE(platform::GetTickCount() - before, 1000u);
  EXPECT_LT(real, std::chrono::milliseconds(500));
}

TEST_F(ClockTest, TickCountStaysContinuousAcrossASpeedChange) {
  platform::SetClockSpeed(100.0);
  platform::Sleep(500);
  auto start = std::chrono::steady_clock::now();
  std::uint32_t fast = platform::GetTickCount();
  platform::SetClockSpeed(1.0);
  std::uint32_t slow = platform::GetTickCount();
  const std::uint32_t bound = FastTicksBound(start, 100.0);  // fast until the change
  EXPECT_GE(static_cast<std::int32_t>(slow - fast), 0) << "time never runs backwards";
  EXPECT_LE(slow - fast, bound) << "no jump at the change";
}

TEST_F(ClockTest, TickCountStartedJustBelowTheWrapRunsOnThroughIt) {
  platform::SetClockSpeed(100.0);
  platform::SetTickCount(0xFFFFFFFFu - 500);
  auto start = std::chrono::steady_clock::now();
  std::uint32_t before = platform::GetTickCount();
  EXPECT_GE(before, 0xFFFFFFFFu - 500);
  platform::Sleep(1000);
  std::uint32_t after = platform::GetTickCount();
  const std::uint32_t bound = FastTicksBound(start, 100.0);
  EXPECT_LT(after, before) << "wrapped past 0";
  EXPECT_GE(after - before, 1000u);
  EXPECT_LE(after - before, bound) << "the count goes on from where it wrapped, no jump";
  platform::SetTickCount(0);
}
TEST_F(ClockTest, SpeedBelowRealTimeIsNotAccepted) {
  platform::SetClockSpeed(0.1);
  EXPECT_DOUBLE_EQ(platform::ClockSpeed(), 1.0);
}

}  // namespace
