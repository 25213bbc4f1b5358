#include "LogNotice.h"

#include "Controls.h"
#include "MessageBox.h"
#include "Startup.h"
#include "UnitMain.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

namespace updater {
namespace {

// How often a queued notice looks again whether the updater is free (real
// time: it only decides when a box appears, not how the windows run).
constexpr int kRetryMs = 100;

struct Notices {
  QStringList queued;
  bool showable = false;
  bool scheduled = false;
  bool showing = false;  // a notice's box is open
};

Notices& State() {
  static Notices notices;
  return notices;
}

// A board write, a version check or a decoder-board run holds the port or
// follows the writer's log: a box now would run their timers underneath it.
// A write's error step counts until its last action, also once its box's loop
// has run the closing step.
bool Busy() {
  if (BoardWriteRunning()) return true;
  return FormMain != nullptr && Tag(FormMain->ConnectTestBitBtn) != 0;
}

void Schedule();

void ShowWhenFree() {
  Notices& n = State();
  n.scheduled = false;
  if (n.queued.isEmpty()) return;
  if (!n.showable || n.showing || Busy()) {
    Schedule();
    return;
  }
  // One box at a time; the next waits until this one is closed and the
  // updater is still free.
  const QString text = n.queued.takeFirst();
  n.showing = true;
  platform::ShowMessage(text);
  n.showing = false;
  if (!n.queued.isEmpty()) Schedule();
}

void Schedule() {
  Notices& n = State();
  if (n.scheduled || QCoreApplication::instance() == nullptr) return;
  n.scheduled = true;
  QTimer::singleShot(kRetryMs, QCoreApplication::instance(), [] { ShowWhenFree(); });
}

}  // namespace

void QueueLogNotice(const QString& text) {
  State().queued.append(text);
  Schedule();
}

bool LogNoticePending() { return !State().queued.isEmpty(); }

void SetLogNoticesShowable(bool on) {
  State().showable = on;
  if (on && LogNoticePending()) Schedule();
}

void ShowPendingLogNotices() {
  while (LogNoticePending()) platform::ShowMessage(State().queued.takeFirst());
}

void ClearLogNotices() { State().queued.clear(); }

}  // namespace updater
