#include "Clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Restores real time after each test so that suites do not see each other's speed.
class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetClockSpeed(1.0); }
};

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
  std::uint32_t fast = platform::GetTickCount();
  platform::SetClockSpeed(1.0);
  std::uint32_t slow = platform::GetTickCount();
  EXPECT_GE(static_cast<std::int32_t>(slow - fast), 0) << "time never runs backwards";
  EXPECT_LT(slow - fast, 50u);
}

TEST_F(ClockTest, TickCountStartedJustBelowTheWrapRunsOnThroughIt) {
  platform::SetClockSpeed(100.0);
  platform::SetTickCount(0xFFFFFFFFu - 500);
  std::uint32_t before = platform::GetTickCount();
  EXPECT_GE(before, 0xFFFFFFFFu - 500);
  platform::Sleep(1000);
  std::uint32_t after = platform::GetTickCount();
  EXPECT_LT(after, 5000u) << "wrapped past 0";
  EXPECT_GE(after - before, 1000u);
  EXPECT_LT(after - before, 5000u);
  platform::SetTickCount(0);
}

TEST_F(ClockTest, SpeedBelowRealTimeIsNotAccepted) {
  platform::SetClockSpeed(0.1);
  EXPECT_DOUBLE_EQ(platform::ClockSpeed(), 1.0);
}

}  // namespace
