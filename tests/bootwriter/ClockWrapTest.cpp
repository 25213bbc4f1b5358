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
  std::uint32_t limitMs;  // from WRITE START to the box, at the least
  std::uint32_t slackMs;  // and at the most this much later
  std::uint32_t wrapAfterMs;  // the wrap, this long after WRITE START: inside the limit's wait
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ClockWrapLimit : public ClockWrap, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ClockWrapLimit, FiresOnTimeAcrossTheWrap) {
  const LimitCase& c = GetParam();
  Faults faults;
  c.fault(faults);
  sim_->SetFaults(faults);
  ChooseBoard(0);
  std::uint32_t boxAt = 0;
  platform::rig::OnMessageBoxOpened([&boxAt](const platform::rig::RecordedBox&) {
    if (boxAt == 0) boxAt = platform::GetTickCount();
  });
  platform::SetTickCount(0u - c.wrapAfterMs);
  const std::uint32_t start = platform::GetTickCount();
  ASSERT_TRUE(WriteAndWait());
  platform::rig::OnMessageBoxOpened(nullptr);
  EXPECT_EQ(BoxTexts(), QStringList{QString::fromLatin1(c.message)});
  ASSERT_NE(boxAt, 0u);
  EXPECT_LT(boxAt, start) << "the limit ran out before the wrap";
  EXPECT_GE(boxAt - start, c.limitMs);
  EXPECT_LE(boxAt - start, c.limitMs + c.slackMs);
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Red());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClockWrapLimit,
    ::testing::Values(
        // 10 s from the port's opening, which itself takes a little.
        LimitCase{"adjustment", [](Faults& f) { f.noAdjustAnswer = true; }, "Adjust BitRate ERROR!!", 10000, 3000, 2000},
        // 10 s after the last answered block, which comes about 4 s after
        // WRITE START.
        LimitCase{"blockAnswer", [](Faults& f) { f.silentFromBlock = 3; }, "Write TIME OUT !!!", 10000, 8000, 7000}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
