// The windows' fonts: Tahoma where it is installed, a sans font otherwise.
#pragma once

#include <QFont>
#include <QStringList>

namespace updater {

inline QFont TahomaFont(int pixelSize) {
  QFont font;
  // Fallbacks of about Tahoma's width before the wider DejaVu Sans.
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace updater
