// Notices about log files that cannot be read or written. The log operations
// are called from inside every step of a board write and of the version check,
// which count on them returning at once: a box there would run a nested event
// loop in which the caller's own timer and step messages run again underneath
// it. So a log operation only queues its notice; the notice is shown later,
// from the event loop, once nothing holds the port or runs the decoder-board
// writer.
#pragma once

#include <QString>

namespace updater {

// Queues `text` to be shown when the updater is free. Never shows anything
// and never handles events itself.
void QueueLogNotice(const QString& text);

// Whether a queued notice still waits to be shown.
bool LogNoticePending();

// Start-up and the end of the run: while the windows are being created or
// destroyed nothing is shown from the event loop.
void SetLogNoticesShowable(bool on);

// Shows every queued notice now (the end of the run, after the windows are
// gone, so that no event can reach a window from inside the box).
void ShowPendingLogNotices();

// Forgets what is queued (a new run).
void ClearLogNotices();

}  // namespace updater
