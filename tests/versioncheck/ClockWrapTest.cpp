// The version check while the 32-bit tick count wraps: its requests still go
// out 3 s apart and it still gives up at the fourth tick, and a receiver that
// answers a resend after the wrap completes it.
#include "UpdaterRig.h"

#include "BoardColors.h"
#include "Clock.h"
#include "CommandMode.h"
#include "CommX.h"
#include "Controls.h"
#include "PtyPair.h"
#include "SimReceiver.h"
#include "UnitMain.h"

#include <memory>
#include <vector>

namespace {

using platform::rig::WaitUntil;

constexpr int kWaitMs = 30000;

class VersionCheckClockWrap : public UpdaterRig {
 protected:
  void SetUp() override {
    UpdaterRig::SetUp();
    pair_ = std::make_unique<PtyPair>();
    sim_ = std::make_unique<sim::SimReceiver>(pair_->MasterFd());
    sim_->SetMode(sim::SimReceiver::Mode::Normal);
    sim_->SetCommandHandler(mode_.Handler());
  }
  void TearDown() override {
    UpdaterRig::TearDown();
    sim_.reset();
    pair_.reset();
    platform::SetClockSpeed(1);
  }

  void Start(double clockSpeed, const sim::CommandMode::Config& receiver) {
    mode_.SetConfig(receiver);
    platform::SetClockSpeed(clockSpeed);
    PrepareUnpackedFiles();
    StartUpdater();
    ASSERT_EQ(FormMain->CommX1->PortNo(), pair_->PortNumber());
  }

  // Clicks "VersionCheck" `wrapAfterMs` before the wrap and waits for the end;
  // returns the tick of each request as the receiver heard it (on its own
  // thread, not when a poll of this one came round to it).
  std::vector<std::uint32_t> CheckAcrossTheWrap(std::uint32_t wrapAfterMs) {
    platform::SetTickCount(0u - wrapAfterMs);
    start_ = platform::GetTickCount();
    FormMain->ConnectTestBitBtnClick();
    bool ended = WaitUntil([&] { return Tag(FormMain->ConnectTestBitBtn) == 0; }, kWaitMs);
    end_ = platform::GetTickCount();
    EXPECT_TRUE(ended);
    EXPECT_LT(end_, start_) << "the check did not cross the wrap";
    return mode_.RequestTicks();
  }

  sim::CommandMode mode_;
  std::unique_ptr<PtyPair> pair_;
  std::unique_ptr<sim::SimReceiver> sim_;
  std::uint32_t start_ = 0, end_ = 0;
};

TEST_F(VersionCheckClockWrap, ResendsEveryThreeSecondsAndGivesUpAtTheFourthTick) {
  Start(10, {.silent = true});
  std::vector<std::uint32_t> requests = CheckAcrossTheWrap(5000);
  EXPECT_EQ(FontColor(FormMain->ConnectTestBitBtn), boardcolor::Red());
  ASSERT_EQ(requests.size(), 4u);
  // Heard at a sped-up clock on a loaded machine: generous either way, but a
  // limit confused by the wrap fires at once or never.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i] - requests[i - 1], 2000u) << i;
    EXPECT_LE(requests[i] - requests[i - 1], 6000u) << i;
  }
  EXPECT_GE(end_ - start_, 12500u);  // the 500 ms after opening, then four ticks
  EXPECT_LE(end_ - start_, 24000u);
  EXPECT_EQ(FormMain->BlockVersion, 0);
}

TEST_F(VersionCheckClockWrap, AResendAnsweredAfterTheWrapCompletesTheCheck) {
  Start(2, {.silentRequests = 2});
  std::vector<std::uint32_t> requests = CheckAcrossTheWrap(4000);
  EXPECT_EQ(FontColor(FormMain->ConnectTestBitBtn), boardcolor::Green());
  EXPECT_EQ(mode_.Requests(), 3);
}

}  // namespace
