// The boot writer's time limits, measured on the platform clock from the
// moment each wait began, and a port that goes away in the middle of a write.
#include "BoardColors.h"
#include "BootRig.h"
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"

namespace {

using Faults = sim::SimReceiver::Faults;
using BootLimitsTest = BootRig;

struct LimitCase {
  const char* name;
  void (*fault)(Faults&);
  const char* message;
  bool fromPhaseStart;  // measured from PhaseTick (else from LastTick)
  std::uint32_t limitMs;
  int waitState;  // the BootState of the wait measured
};

// Each wait ends in its error only once its limit has passed, and soon after:
// the step that tests it runs at least every 100 ms.
TEST_F(BootLimitsTest, EachWaitEndsJustAfterItsLimit) {
  const LimitCase cases[] = {
      {"bit-rate adjustment", [](Faults& f) { f.noAdjustAnswer = true; }, "Adjust BitRate ERROR!!", true, 10000, 12},
      {"erase", [](Faults& f) { f.eraseSilent = true; }, "Erase TIME OUT !!!", true, 10000, 16},
      {"echo of the boot program", [](Faults& f) { f.echoStopsAt = 1500; }, "Transmit the boot program TIME OUT !!!",
       false, 8000, 24},
      {"0xAA after the boot program", [](Faults& f) { f.noBootAck = true; },
       "Incomplete transmitting the boot program !!!", false, 5000, 26},
      {"0xCD after 0xAB", [](Faults& f) { f.noStartAnswer = true; }, "Incomplete preparing the Firmware !!!", false,
       10000, 52},
      {"answer to a block", [](Faults& f) { f.silentFromBlock = 2; }, "Write TIME OUT !!!", false, 10000, 64},
  };
  // Generous for a loaded machine, far below any other limit's distance.
  constexpr std::uint32_t kLateMs = 2000;
  // The phases before the wait measured run at real time, so that their own
  // limits cannot run out first on a loaded machine; the clock is sped up
  // only once the write is in the wait measured.
  constexpr double kEarlierSpeed = 1;
  ChooseBoard(0);
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Faults faults;
    c.fault(faults);
    sim_->SetFaults(faults);
    sim_->PowerCycle();
    platform::rig::ClearMessageBoxes();
    platform::SetClockSpeed(kEarlierSpeed);
    std::int64_t waited = -1;
    platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
      const std::uint32_t from = c.fromPhaseStart ? FormSHBoot->PhaseTick : FormSHBoot->LastTick;
      waited = static_cast<std::int64_t>(platform::GetTickCount() - from);
    });
    FormSHBoot->WriteButtonClick();
    bool spedUp = false;
    ASSERT_TRUE(platform::rig::WaitUntil(
        [&] {
          if (!spedUp && FormSHBoot->BootState == c.waitState) {
            platform::SetClockSpeed(kClockSpeed);
            // The step timer takes the new pace at its restart.
            FormSHBoot->Timer1->SetEnabled(true);
            spedUp = true;
          }
          return FormSHBoot->BootState == 0 && platform::rig::OpenMessageBoxCount() == 0;
        },
        60000));
    EXPECT_TRUE(spedUp);
    platform::rig::OnMessageBoxOpened(nullptr);
    EXPECT_EQ(BoxTexts(), QStringList{QString::fromLatin1(c.message)});
    EXPECT_GT(waited, static_cast<std::int64_t>(c.limitMs));
    EXPECT_LT(waited, static_cast<std::int64_t>(c.limitMs + kLateMs));
  }
}

// The receiver's line goes away while blocks are being written (a cable or a
// USB adapter pulled): the write ends by its time limit, red, with the port
// given back, and a later WRITE START on a port that is gone is an ordinary
// open error.
TEST_F(BootLimitsTest, PortThatVanishesMidWriteEndsInTheBlockTimeOut) {
  ChooseBoard(0);
  FormSHBoot->WriteButtonClick();
  ASSERT_TRUE(platform::rig::WaitUntil([this] { return sim_->BlockOffsets().size() >= 10; }, 30000));
  sim_.reset();
  pty_->CloseMaster();
  ASSERT_TRUE(platform::rig::WaitUntil(
      [] { return FormSHBoot->BootState == 0 && platform::rig::OpenMessageBoxCount() == 0; }, 30000));
  EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Write TIME OUT !!!")});
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
  EXPECT_FALSE(FormMain->CommX1->IsOpen());
  EXPECT_EQ(FormMain->CommX1->Tag, 0);
  EXPECT_TRUE(FormSHBoot->WriteButton->isEnabled());
  EXPECT_TRUE(FormTerminal->OpenButton->isEnabled());
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
  const QStringList log = LogFrom(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  ASSERT_GE(log.size(), 2);
  EXPECT_EQ(log.mid(log.size() - 2), (QStringList{"COMM port close", "[Abort](FormSHBoot) clicked"}));
}

}  // namespace
