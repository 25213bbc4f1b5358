// The windows' fonts: their places are laid out for Tahoma. Where the system
// has none, Debian's fonts-wine carries one of the same metrics, outside the
// folders the system's font list searches; other sans fonts come after it.
#pragma once

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace updater {

inline constexpr const char* kWineFontFolder = "/usr/share/wine/fonts";

// Makes the Tahoma of fonts-wine known to the application when the system
// has no Tahoma of its own. Once per run; needs the application object.
inline void RegisterTahoma() {
  static const bool registered = [] {
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive)) return false;
    bool any = false;
    for (const char* file : {"tahoma.ttf", "tahomabd.ttf"}) {
      const QString path = QLatin1String(kWineFontFolder) + QLatin1Char('/') + QLatin1String(file);
      any |= QFontDatabase::addApplicationFont(path) >= 0;
    }
    return any;
  }();
  (void)registered;
}

inline QFont TahomaFont(int pixelSize) {
  RegisterTahoma();
  QFont font;
  // Fallbacks of about Tahoma's width before the wider DejaVu Sans.
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace updater
