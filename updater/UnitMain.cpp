#include "UnitMain.h"

TFormMain* FormMain = nullptr;

TFormMain::TFormMain(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("ZT9300Updater  (Mar. 2026)"));
  resize(503, 418);
}
