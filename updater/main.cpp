#include "Application.h"
#include "Startup.h"
#include "UnitMain.h"

#include <QTimer>

int main(int argc, char** argv) {
  platform::Application app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ZT9300Updater"));
  // The main window ends the run when it closes, whatever else is shown.
  QApplication::setQuitOnLastWindowClosed(false);
  updater::CreateWindows();
  int rc = 0;
  if (FormMain != nullptr) {
    FormMain->show();
    // A quit that start-up asked for is taken by the message loop.
    if (updater::QuitRequested()) QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
    rc = app.exec();
  }
  updater::DestroyWindows();
  return rc;
}
