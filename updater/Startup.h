// The updater's start-up and end of run, shared by the program and the tests
// that drive the whole updater.
#pragma once

namespace updater {

// Creates the four windows in their fixed order; an error in one window's
// creation is shown and start-up goes on with the next window.
void CreateWindows();

// Destroys them in the reverse order, the main window last.
void DestroyWindows();

}  // namespace updater
