// Modal message boxes of the windows. In the programs they are real modal boxes
// with a nested event loop: timers, posted messages and port notifications keep
// running while a box is open. Test rigs record the boxes instead of showing them,
// keep the nested loop, and decide when each box closes.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QWidget;

namespace platform {

// Buttons and icons, combined by OR as the windows ask for them.
enum : unsigned {
  MB_OK = 0x00,
  MB_OKCANCEL = 0x01,
  MB_YESNO = 0x04,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
};

// What a box answers.
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// Shows a modal box and returns the button pressed. `parent` may be null.
int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags = MB_OK);

// A box with only OK and the application's name as its caption.
void ShowMessage(const QString& text);

// A short beep.
void Beep();

// From now on no box waits for an answer: nobody may be there to give one
// (the program is closing on a signal, perhaps with its terminal gone). Each
// box open now closes as if its last button (OK, Cancel or No) were pressed,
// and each later box is not shown at all and answers so at once; `note`
// hears the text of each such box, so that what it told is not lost. nullptr
// shows boxes again.
void AnswerBoxesUnattended(std::function<void(const QString& text)> note);

namespace rig {

struct RecordedBox {
  QString text;
  QString caption;
  unsigned flags = 0;
};

// From now on boxes are recorded, not shown. Each recorded box still runs a
// nested event loop until it is closed: by CloseMessageBox, or by the automatic
// answer (by default IDOK, posted at once, so a box never blocks a test that
// does not care about it).
void RecordMessageBoxes();

std::vector<RecordedBox> MessageBoxes();
void ClearMessageBoxes();

// Boxes open at this moment (nested boxes count one each).
int OpenMessageBoxCount();

// Closes the innermost open box with `result`. Does nothing when none is open.
void CloseMessageBox(int result = IDOK);

// Every box opened from now on closes itself with `result` after `afterClockMs`
// clock milliseconds. A result of 0 turns the automatic answer off: boxes then
// stay open until CloseMessageBox.
void SetMessageBoxAutoAnswer(int result, std::uint32_t afterClockMs = 0);

// Called with each box as it opens (inside its nested loop), for tests that act
// while a box is open.
void OnMessageBoxOpened(std::function<void(const RecordedBox&)> callback);

// Handles events until `condition` holds or `realTimeoutMs` real milliseconds
// have passed. Returns whether the condition holds.
bool WaitUntil(const std::function<bool()>& condition, int realTimeoutMs = 10000);

// Beeps made so far (the platform beep is silent under the recorder).
int BeepCount();

}  // namespace rig
}  // namespace platform
