/*
 * Wraps Qt's application so that an exception thrown through Qt's dispatch is shown instead of
 * leaving the loop. It also counts the Exec loops that run, which lets EndMessageLoop exit only
 * while one is running.
 */
#include "Application.h"

#include "MessageBox.h"

#include <QCoreApplication>

namespace platform {
namespace {

// Number of Exec calls now on the stack.
int execDepth = 0;

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

// After an error is shown, the event counts as not handled.
bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowException(std::runtime_error("Unknown error"));
  }
  return false;
}

int Application::Exec() {
  ++execDepth;
  // The destructor lowers the depth even when exec leaves by an exception.
  struct Left {
    ~Left() { --execDepth; }
  } left;
  return QApplication::exec();
}

bool Application::MessageLoopRunning() { return execDepth > 0; }

void EndMessageLoop(int code) {
  if (Application::MessageLoopRunning()) QCoreApplication::exit(code);
}

void ShowException(const std::exception& error) {
  MessageBox(nullptr, QString::fromUtf8(error.what()), QCoreApplication::applicationName(), MB_OK | MB_ICONERROR);
}

bool RunGuarded(const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowException(std::runtime_error("Unknown error"));
  }
  return false;
}

void ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace platform
