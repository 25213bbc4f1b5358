#include "Application.h"
#include "Startup.h"
#include "UnitMain.h"

int main(int argc, char** argv) {
  platform::Application app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ZT9300Updater"));
  updater::CreateWindows();
  int rc = 0;
  if (FormMain != nullptr) {
    FormMain->show();
    rc = app.exec();
  }
  updater::DestroyWindows();
  return rc;
}
