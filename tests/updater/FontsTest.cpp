// The windows' fonts: their places are laid out for Tahoma, which the
// windows get from fonts-wine where the system has none of its own.
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UnitVariVur.h"
#include "UpdaterRig.h"
#include "WindowFonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>

namespace {

class Fonts : public UpdaterRig {};

TEST_F(Fonts, WindowsUseTahomaAndLabelsEndBeforeTheirNeighbours) {
  if (!QFile::exists(QLatin1String(updater::kWineFontFolder) + "/tahoma.ttf") &&
      !QFontDatabase::families().contains("Tahoma", Qt::CaseInsensitive)) {
    GTEST_SKIP() << "neither the system nor fonts-wine has Tahoma";
  }
  PrepareUnpackedFiles();
  StartUpdater();
  const std::pair<const char*, QWidget*> windows[] = {
      {"main window", FormMain},           {"serial number", FormMain->SerialNumberEdit},
      {"version label", FormMain->MainVerLabel}, {"terminal", FormTerminal},
      {"boot writer", FormSHBoot},         {"decoder-board update", FormVariVur}};
  for (const auto& [name, widget] : windows) {
    SCOPED_TRACE(name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(QFontInfo(widget->font()).family(), "Tahoma");
  }
  // Labels that take the width of their text.
  EXPECT_LT(FormMain->Step02Label->geometry().right(), FormMain->SerialNumberEdit->x());
  EXPECT_LT(FormMain->Label1->geometry().right(), FormMain->ComPortComboBox->x());
}

}  // namespace
