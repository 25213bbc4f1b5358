#include "Application.h"
#include "Startup.h"
#include "StopSignalWatch.h"
#include "UnitMain.h"

#include <QTimer>

int main(int argc, char** argv) {
  platform::Application app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ZT9300Updater"));
  // The main window ends the run when it closes, whatever else is shown.
  QApplication::setQuitOnLastWindowClosed(false);
  // Before the windows: a signal during start-up already ends the run
  // through the message loop, never in the middle of a step.
  updater::StopSignalWatch stopSignals;
  updater::CreateWindows();
  int rc = 0;
  if (FormMain != nullptr) {
    FormMain->show();
    // A quit that start-up asked for is taken by the message loop.
    if (updater::QuitRequested()) QTimer::singleShot(0, &app, [] { platform::EndMessageLoop(0); });
    rc = platform::Application::Exec();
  }
  updater::DestroyWindows();
  return rc;
}
