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
#include <QGlyphRun>
#include <QLabel>
#include <QMessageBox>
#include <QRawFont>
#include <QTextLayout>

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

// Lays `text` out in `font` as a label draws it: every character goes to the
// font, or to the font Qt falls back to for its script. A glyph index of 0 is
// the empty square of a font that has no glyph for the character.
QString CharactersWithoutGlyph(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  while (layout.createLine().isValid()) {
  }
  layout.endLayout();
  QString missing;
  qsizetype shown = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QList<quint32> glyphs = run.glyphIndexes();
    shown += glyphs.size();
    for (quint32 g : glyphs) {
      if (g == 0) missing += QStringLiteral("[%1]").arg(run.rawFont().familyName());
    }
  }
  if (shown < text.size()) missing += QStringLiteral("(%1 of %2 characters laid out)").arg(shown).arg(text.size());
  return missing;
}

// The launcher's box when the writer cannot be started is the one text of the
// program that is not Latin: it must not come out as empty squares.
TEST_F(Fonts, TheJapaneseBoxShowsEveryCharacter) {
  PrepareUnpackedFiles();
  StartUpdater();
  QMessageBox box(FormVariVur);
  box.setWindowTitle(QStringLiteral("エラー"));
  box.setText(QStringLiteral("起動に失敗しました"));
  box.setIcon(QMessageBox::Critical);
  const QLabel* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  ASSERT_NE(label, nullptr);
  ASSERT_EQ(label->text(), QStringLiteral("起動に失敗しました"));
  EXPECT_EQ(CharactersWithoutGlyph(label->text(), label->font()), QString())
      << "no installed font has these glyphs (fc-list :lang=ja)";
}

}  // namespace
