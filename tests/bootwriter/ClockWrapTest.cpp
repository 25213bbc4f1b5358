// Board writes while the 32-bit tick count wraps: a write that crosses the
// wrap completes, and its time limits still fire when they should.
#include "BoardColors.h"
#include "BootRig.h"
#include "Clock.h"
#include "CommX.h"
#include "Controls.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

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
  std::int32_t waitState;  // the state whose steps test the limit
  // Whether the wait's start tick is taken next: asked at every state the
  // write enters (atStep false) and at the start of every step (atStep true).
  bool (*startsNext)(std::int32_t state, bool atStep, const sim::SimReceiver& sim);
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ClockWrapLimit : public ClockWrap, public ::testing::WithParamInterface<LimitCase> {};

// The wrap is put in the middle of the wait just before the wait's start tick
// is taken, so that however long a loaded machine takes to reach the wait, the
// wait crosses the wrap. On time means: the box comes no earlier than the
// limit, and every step of the wait before the one that ended it ran within
// the limit, so no step found the limit passed and let it go by. Neither
// depends on how often a loaded machine lets the steps run.
TEST_P(ClockWrapLimit, FiresOnTimeAcrossTheWrap) {
  const LimitCase& c = GetParam();
  Faults faults;
  c.fault(faults);
  sim_->SetFaults(faults);
  ChooseBoard(0);
  bool wrapPlaced = false;
  std::vector<std::uint32_t> stepTicks;  // steps in the wait state since the wrap was placed
  std::uint32_t boxAt = 0, waitFrom = 0;
  auto maybePlaceWrap = [&](std::int32_t state, bool atStep) {
    if (wrapPlaced || !c.startsNext(state, atStep, *sim_)) return;
    wrapPlaced = true;
    platform::SetTickCount(0u - c.limitMs / 2);
  };
  FormSHBoot->SetStateObserver([&](std::int32_t state) { maybePlaceWrap(state, false); });
  const QMetaObject::Connection steps = QObject::connect(
      FormSHBoot, &TFormSHBoot::StatusPanelChanged, FormSHBoot, [&](int panel, const QString& text) {
        if (panel != 0 || boxAt != 0) return;
        const std::int32_t state = text.toInt();
        maybePlaceWrap(state, true);
        if (wrapPlaced && state == c.waitState) stepTicks.push_back(platform::GetTickCount());
      });
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) {
    if (boxAt != 0) return;
    boxAt = platform::GetTickCount();
    waitFrom = c.fromPhaseStart ? FormSHBoot->PhaseTick : FormSHBoot->LastTick;
  });
  const bool ended = WriteAndWait();
  platform::rig::OnMessageBoxOpened(nullptr);
  QObject::disconnect(steps);
  FormSHBoot->SetStateObserver(nullptr);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(wrapPlaced);
  ASSERT_NE(boxAt, 0u);
  EXPECT_EQ(BoxTexts(), QStringList{QString::fromLatin1(c.message)});
  // Before the wrap the tick counts are just below 2^32, after it small.
  EXPECT_GT(waitFrom, boxAt) << "the wait did not cross the wrap";
  EXPECT_GE(boxAt - waitFrom, c.limitMs);
  // The last step is the one that opened the box.
  ASSERT_FALSE(stepTicks.empty());
  const auto opener = stepTicks.end() - 1;
  const auto passed =
      std::find_if(stepTicks.begin(), opener, [&](std::uint32_t tick) { return tick - waitFrom > c.limitMs; });
  EXPECT_EQ(passed, opener) << "a step " << *passed - waitFrom << " ms into the wait let the limit pass";
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClockWrapLimit,
    ::testing::Values(
        // 10 s from the port's opening, whose last act is to enter state 10.
        LimitCase{"adjustment", [](Faults& f) { f.noAdjustAnswer = true; }, "Adjust BitRate ERROR!!", true, 10000, 12,
                  [](std::int32_t state, bool atStep, const sim::SimReceiver&) { return !atStep && state == 10; }},
        // 10 s from the send of the block that gets no answer: the step in
        // state 60 once the blocks before it are answered.
        LimitCase{"blockAnswer", [](Faults& f) { f.silentFromBlock = 3; }, "Write TIME OUT !!!", false, 10000, 64,
                  [](std::int32_t state, bool atStep, const sim::SimReceiver& sim) {
                    return atStep && state == 60 && sim.BlockOffsets().size() == 3;
                  }}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
