// The application object of the updater. An error that leaves an event handler,
// a timer or a queued call is caught where Qt dispatches it and shown in a
// message box; it ends only that handler, and the program goes on.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>

namespace platform {

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

  // Runs the application's message loop until EndMessageLoop.
  static int Exec();
  // Whether Exec's loop runs now (nested loops inside it included).
  static bool MessageLoopRunning();
};

// Ends the message loop of Exec with `code` when it runs, and with it every
// loop nested in it (boxes, dialogs). Without it running this does nothing:
// Qt would otherwise mark the thread as quitting, and every later box or
// dialog loop would return at once, unseen, until some exec cleared the mark.
// A caller that must still be heard records its request on its own.
void EndMessageLoop(int code);

// The default error display: a message box with the error's text.
void ShowException(const std::exception& error);

// Runs `step`; an error it raises is shown by the default error display and
// then swallowed. Returns whether the step ran to its end. Used where the
// windows are created, so that start-up goes on with the next window.
bool RunGuarded(const std::function<void()>& step);

// Lets the window thread handle its pending events once (the message pump of
// the waits that must keep the windows responsive).
void ProcessMessages();

}  // namespace platform
