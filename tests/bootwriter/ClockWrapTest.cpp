// Board writes while the 32-bit tick count wraps: a write that crosses the
// wrap completes, and its time limits still fire when they should.
#include "BoardColors.h"
#include "BootRig.h"
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <ostream>
#include <string>

namespace {

using Faults = sim::SimReceiver::Faults;
using ClockWrap = BootRig;

TEST_F(ClockWrap, AWriteWhoseTicksCrossTheWrapCompletes) {
  ChooseBoard(0);
  // Port opening, adjustment, erase and boot program take a few seconds: the
  // wrap falls in the middle of the write.
  platform::SetTickCount(0xFFFFFFFFu - 3000);
  const std::uint32_t start = platform::GetTickCount();
  ASSERT_TRUE(WriteAndWait());
  const std::uint32_t end = platform::GetTickCount();
  EXPECT_LT(end, start) << "the write did not cross the wrap";
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Blue());
  EXPECT_TRUE(BoxTexts().isEmpty()) << BoxTexts().join('|').toStdString();
  const auto& image = FormSHBoot->FirmStream->Bytes();
  EXPECT_TRUE(sim_->Flash() == std::vector<std::uint8_t>(image.begin(), image.begin() + 0x40000));
}

struct LimitCase {
  const char* name;
  void (*fault)(Faults&);
  const char* message;
  bool fromPhaseStart;  // the limit runs from PhaseTick (else from LastTick, the last send)
  std::uint32_t limitMs;
  std::uint32_t wrapAfterMs;  // the wrap, this long after WRITE START: inside the wait on an idle machine
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ClockWrapLimit : public ClockWrap, public ::testing::WithParamInterface<LimitCase> {};

// Each limit is timed from where it is defined to start, so that neither the
// steps before that wait nor a loaded machine count against its slack. A
// loaded machine may also reach the wait only after the wrap: that write is
// repeated with the wrap moved into the wait it saw.
TEST_P(ClockWrapLimit, FiresOnTimeAcrossTheWrap) {
  const LimitCase& c = GetParam();
  // The step that tests a limit runs at least every 100 ms; generous for a
  // loaded machine, far below any other limit's distance.
  constexpr std::uint32_t kLateMs = 2000;
  Faults faults;
  c.fault(faults);
  sim_->SetFaults(faults);
  ChooseBoard(0);
  std::uint32_t boxAt = 0, waitFrom = 0;
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
    if (boxAt != 0) return;
    boxAt = platform::GetTickCount();
    waitFrom = c.fromPhaseStart ? FormSHBoot->PhaseTick : FormSHBoot->LastTick;
  });
  std::uint32_t wrapAfter = c.wrapAfterMs;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    sim_->PowerCycle();
    platform::rig::ClearMessageBoxes();
    boxAt = 0;
    const std::uint32_t start = 0u - wrapAfter;
    platform::SetTickCount(start);
    ASSERT_TRUE(WriteAndWait());
    ASSERT_NE(boxAt, 0u);
    // Before the wrap the tick counts are just below 2^32, after it small.
    if (waitFrom > boxAt) break;
    wrapAfter = waitFrom - start + c.limitMs / 2;
  }
  platform::rig::OnMessageBoxOpened(nullptr);
  EXPECT_EQ(BoxTexts(), QStringList{QString::fromLatin1(c.message)});
  EXPECT_GT(waitFrom, boxAt) << "the wait did not cross the wrap";
  EXPECT_GE(boxAt - waitFrom, c.limitMs);
  EXPECT_LE(boxAt - waitFrom, c.limitMs + kLateMs);
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClockWrapLimit,
    ::testing::Values(
        // 10 s from the port's opening, within a second of WRITE START.
        LimitCase{"adjustment", [](Faults& f) { f.noAdjustAnswer = true; }, "Adjust BitRate ERROR!!", true, 10000, 2000},
        // 10 s from the send of the block that gets no answer, about 4 s
        // after WRITE START on an idle machine.
        LimitCase{"blockAnswer", [](Faults& f) { f.silentFromBlock = 3; }, "Write TIME OUT !!!", false, 10000, 7000}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
