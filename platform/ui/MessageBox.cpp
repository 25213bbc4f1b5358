/*
 * Routes each message box one of three ways. An unattended note answers at once, the recorder runs
 * a nested QEventLoop that tests or timers close, and otherwise a real QMessageBox is shown. Open
 * boxes of both kinds are kept in innermost-last lists so that AnswerBoxesUnattended and
 * CloseMessageBox can reach them while their loops run. Every path returns one of the ID values,
 * and recorder and list state are function-local statics.
 */
#include "MessageBox.h"

#include "Clock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <mutex>

namespace platform {
namespace {

// loop and result point into the stack frame of a running RecordedBoxRun; they are valid only
// until that call returns.
struct OpenRecordedBox {
  QEventLoop* loop;
  int* result;
  rig::RecordedBox box;
};

struct Recorder {
  bool active = false;
  std::vector<rig::RecordedBox> boxes;
  std::vector<OpenRecordedBox> open;  // innermost last
  int autoResult = IDOK;
  std::uint32_t autoAfterMs = 0;
  std::function<void(const rig::RecordedBox&)> onOpened;
  int beeps = 0;
};

Recorder& Rec() {
  static Recorder recorder;
  return recorder;
}

struct OpenBox {
  QPointer<QMessageBox> box;
  unsigned flags;
};

// Boxes shown for real and open now, innermost last.
std::vector<OpenBox>& OpenBoxes() {
  static std::vector<OpenBox> boxes;
  return boxes;
}

std::function<void(const QString&)>& UnattendedNote() {
  static std::function<void(const QString&)> note;
  return note;
}

// The answer of a box that nobody answers: the button that asks for nothing.
int UnattendedAnswer(unsigned flags) {
  // The low four bits choose the buttons: MB_OKCANCEL answers IDCANCEL, MB_YESNO answers IDNO,
  // anything else IDOK.
  switch (flags & 0x0Fu) {
    case MB_OKCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
  }
}

// Maps an ID answer back to the button that done() needs in order to close a real box.
QMessageBox::StandardButton ButtonOf(int answer) {
  switch (answer) {
    case IDCANCEL: return QMessageBox::Cancel;
    case IDNO: return QMessageBox::No;
    default: return QMessageBox::Ok;
  }
}

int RecordedBoxRun(const QString& text, const QString& caption, unsigned flags) {
  Recorder& r = Rec();
  rig::RecordedBox box{text, caption, flags};
  r.boxes.push_back(box);
  QEventLoop loop;
  int result = 0;
  // Listed before the loop starts, so CloseMessageBox and AnswerBoxesUnattended can reach it from
  // inside the loop.
  r.open.push_back({&loop, &result, box});
  // An autoResult of 0 turns the automatic answer off.
  if (r.autoResult != 0) {
    int answer = r.autoResult;
    QPointer<QEventLoop> guard(&loop);
    // The timer has the loop as its context, so it is dropped together with the loop; result is
    // written only while the loop still exists.
    QTimer::singleShot(static_cast<int>(RealMilliseconds(r.autoAfterMs)), &loop, [guard, answer, &result]() {
      if (guard) {
        result = answer;
        guard->quit();
      }
    });
  }
  if (r.onOpened) {
    auto cb = r.onOpened;
    // Posted to the loop, so the callback runs once the nested loop is running; cb is a copy, so
    // replacing onOpened later does not affect it.
    QTimer::singleShot(0, &loop, [cb, box]() { cb(box); });
  }
  loop.exec();
  // Found by address rather than popped, since the list may have changed while the loop ran.
  for (auto it = r.open.begin(); it != r.open.end(); ++it) {
    if (it->loop == &loop) {
      r.open.erase(it);
      break;
    }
  }
  // A loop that quit without a result (result still 0) counts as OK.
  return result == 0 ? IDOK : result;
}

}  // namespace

int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags) {
  // The unattended mode comes before the recorder and answers without showing anything.
  if (const auto& note = UnattendedNote()) {
    note(text);
    return UnattendedAnswer(flags);
  }
  if (Rec().active) return RecordedBoxRun(text, caption, flags);

  QMessageBox box(parent);
  box.setWindowTitle(caption);
  box.setText(text);
  // The high four bits choose the icon.
  switch (flags & 0xF0u) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  switch (flags & 0x0Fu) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  // The QPointer turns null if the box is destroyed while listed.
  OpenBoxes().push_back({&box, flags});
  int pressed = box.exec();
  std::erase_if(OpenBoxes(), [&box](const OpenBox& open) { return open.box == &box; });
  switch (pressed) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    // Any other button, Ok included, counts as IDOK.
    default: return IDOK;
  }
}

void ShowMessage(const QString& text) {
  MessageBox(QApplication::activeWindow(), text, QCoreApplication::applicationName(), MB_OK);
}

void AnswerBoxesUnattended(std::function<void(const QString& text)> note) {
  UnattendedNote() = std::move(note);
  // A copy, so a note that itself calls AnswerBoxesUnattended cannot destroy the function while it
  // runs.
  const auto told = UnattendedNote();
  if (!told) return;
  // Innermost first; each box's loop ends when control comes back to it.
  // Copies: what hears a text may itself open no box, but lists may change.
  const std::vector<OpenBox> shown = OpenBoxes();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    // Skips a box already destroyed.
    if (it->box == nullptr) continue;
    told(it->box->text());
    it->box->done(ButtonOf(UnattendedAnswer(it->flags)));
  }
  // The pointers in the copy stay valid: each box's RecordedBoxRun is still on the stack until its
  // loop regains control.
  const std::vector<OpenRecordedBox> recorded = Rec().open;
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    told(it->box.text);
    *it->result = UnattendedAnswer(it->box.flags);
    it->loop->quit();
  }
}

void Beep() {
  // Under the recorder, beeps are only counted.
  if (Rec().active) {
    ++Rec().beeps;
    return;
  }
  QApplication::beep();
}

namespace rig {

void RecordMessageBoxes() { Rec().active = true; }

std::vector<RecordedBox> MessageBoxes() { return Rec().boxes; }

void ClearMessageBoxes() { Rec().boxes.clear(); }

int OpenMessageBoxCount() { return static_cast<int>(Rec().open.size()); }

void CloseMessageBox(int result) {
  Recorder& r = Rec();
  // With no box open, nothing happens.
  if (r.open.empty()) return;
  const OpenRecordedBox& innermost = r.open.back();
  *innermost.result = result;
  innermost.loop->quit();
}

void SetMessageBoxAutoAnswer(int result, std::uint32_t afterClockMs) {
  Rec().autoResult = result;
  Rec().autoAfterMs = afterClockMs;
}

void OnMessageBoxOpened(std::function<void(const RecordedBox&)> callback) { Rec().onOpened = std::move(callback); }

bool WaitUntil(const std::function<bool()>& condition, int realTimeoutMs) {
  QElapsedTimer timer;
  timer.start();
  // A short heartbeat keeps WaitForMoreEvents from sleeping past the deadline
  // or past a condition that changes in another thread.
  QTimer heartbeat;
  // The timer fires every 2 ms, so the wait for more events never blocks longer than that.
  heartbeat.start(2);
  while (!condition()) {
    // The condition is tested once more at the deadline, so one that turns true just then still
    // counts.
    if (timer.elapsed() >= realTimeoutMs) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

int BeepCount() { return Rec().beeps; }

}  // namespace rig
}  // namespace platform
