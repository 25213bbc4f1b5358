// The updater's start-up and end of run, shared by the program and the tests
// that drive the whole updater.
#pragma once

#include <QString>

namespace updater {

// Creates the four windows in their fixed order; an error in one window's
// creation is shown and start-up goes on with the next window.
void CreateWindows();

// Destroys them in the reverse order, the main window last, after
// QuiesceWindows: no timer, click, step message or received byte reaches a
// window once any window is gone, in whatever order they go.
void DestroyWindows();

// Stops every timer of the windows, cuts every handler and the port's receive
// routing, and drops the step messages already posted.
void QuiesceWindows();

// Asks the application to end. The request waits in the event queue: it is
// taken when the message loop runs after start-up, so the steps after it
// still run.
void RequestQuit();
bool QuitRequested();
// Forgets a request (a test rig that goes on after a start-up that asked).
void ClearQuitRequest();

// A board is being written: a boot-mode write (until its error step's last
// action) or the decoder-board update. Ending the run now would leave a
// board half written, or a writer that nobody follows.
bool BoardWriteRunning();

// The folder of the running program. Test builds let ZT9300_PROGRAM_DIR name
// another one.
QString ProgramFolder();

// The folder that holds the decoder-board writer, its images and its logs:
// varivurw in the program's folder, whatever the working directory.
QString WriterFolder();

}  // namespace updater
