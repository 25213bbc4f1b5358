#include "MessageBox.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace platform;

namespace {

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { rig::ClearMessageBoxes(); }
  void TearDown() override {
    rig::SetMessageBoxAutoAnswer(IDOK, 0);
    rig::OnMessageBoxOpened(nullptr);
  }
};

TEST_F(MessageBoxTest, RecordsTextCaptionAndButtonsAndAnswersAutomatically) {
  int result = MessageBox(nullptr, "Can not open the COM port", "Error", MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(result, IDOK);
  auto boxes = rig::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Can not open the COM port");
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].flags, unsigned(MB_YESNO | MB_ICONQUESTION));
}

TEST_F(MessageBoxTest, OpenBoxKeepsTimersRunningUntilTheTestClosesIt) {
  // With auto answer 0 the box stays open until CloseMessageBox is called, here from the third
  // timer tick.
  rig::SetMessageBoxAutoAnswer(0);
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    if (ticks == 3) {
      EXPECT_EQ(rig::OpenMessageBoxCount(), 1);
      rig::CloseMessageBox(IDNO);
    }
  });
  timer.start(1);
  int result = MessageBox(nullptr, "text", "caption", MB_YESNO);
  EXPECT_EQ(result, IDNO);
  EXPECT_GE(ticks, 3) << "the nested loop ran the timer while the box was open";
  EXPECT_EQ(rig::OpenMessageBoxCount(), 0);
}

TEST_F(MessageBoxTest, NestedBoxesCloseInnermostFirst) {
  rig::SetMessageBoxAutoAnswer(0);
  int inner = 0;
  // The hook runs as each box opens; the outer box's hook opens the inner one, so two are open at
  // once and CloseMessageBox answers the innermost first.
  rig::OnMessageBoxOpened([&](const rig::RecordedBox& box) {
    if (box.text == "outer") {
      inner = MessageBox(nullptr, "inner", "c", MB_OK);
      rig::CloseMessageBox(IDCANCEL);
    } else {
      EXPECT_EQ(rig::OpenMessageBoxCount(), 2);
      rig::CloseMessageBox(IDOK);
    }
  });
  int outer = MessageBox(nullptr, "outer", "c", MB_OKCANCEL);
  EXPECT_EQ(inner, IDOK);
  EXPECT_EQ(outer, IDCANCEL);
  EXPECT_EQ(rig::MessageBoxes().size(), 2u);
}

}  // namespace
