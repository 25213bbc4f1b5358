#include "StopSignalWatch.h"

#include "MessageBox.h"
#include "Startup.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <cstdio>

namespace updater {
namespace {

// A box that nobody answers: what it would have told goes into the log, at
// once, so that a failure's message is there even where the step that shows
// it logs nothing of its own.
void NoteUnansweredBox(const QString& text) {
  const QString line = QStringLiteral("Unanswered box (closing on a signal): ") + text;
  if (FormMain == nullptr) {
    // The end of the run, after the main window: only the console is left.
    std::fprintf(stderr, "ZT9300Updater: %s\n", line.toLocal8Bit().constData());
    return;
  }
  FormMain->LogFileAdd(line);
  FormMain->LogFileSave(3);
}

}  // namespace

StopSignalWatch::StopSignalWatch()
    : notifier_([this](int signo) { OnSignal(signo); }), closeTimer_(nullptr, 100) {
  closeTimer_.OnTimer = [this] { CloseOnceWritten(); };
}

StopSignalWatch::~StopSignalWatch() { platform::AnswerBoxesUnattended(nullptr); }

void StopSignalWatch::OnSignal(int signo) {
  if (FormMain == nullptr) {
    // Start-up, before the main window exists: the message loop takes the
    // request when it starts.
    platform::AnswerBoxesUnattended(NoteUnansweredBox);
    RequestQuit();
    return;
  }
  const QString name = platform::SignalName(signo);
  const bool writing = BoardWriteRunning();
  if (!writing) {
    FormMain->LogFileAdd(name + QStringLiteral(" received: ZT9300Updater closes."));
  } else if (!closePending_) {
    FormMain->LogFileAdd(name + QStringLiteral(" received while a board is being written: "
                                               "ZT9300Updater closes once the write has ended."));
  } else {
    // A second Ctrl+C is no reason to give up a board either.
    FormMain->LogFileAdd(name + QStringLiteral(" received again: the board write goes on; "
                                               "ZT9300Updater closes once it has ended."));
  }
  FormMain->LogFileSave(3);
  // After the signal's line: a box open now (an error step's) is told after it.
  platform::AnswerBoxesUnattended(NoteUnansweredBox);
  if (writing) {
    closePending_ = true;
    closeTimer_.SetEnabled(true);
    return;
  }
  FormMain->close();
}

void StopSignalWatch::CloseOnceWritten() {
  if (FormMain == nullptr) {
    closeTimer_.SetEnabled(false);
    return;
  }
  if (FormSHBoot != nullptr && FormSHBoot->WaitsForAbortAfterAFailedOpening()) {
    // Nobody is there to press Abort, and nothing has reached the board yet.
    FormMain->LogFileAdd(QStringLiteral("The write's port did not open: aborted for the close."));
    FormSHBoot->AbortButtonClick();
  }
  if (BoardWriteRunning()) return;
  closeTimer_.SetEnabled(false);
  // A close refused all the same (a write started meanwhile) is tried again.
  if (!FormMain->close()) closeTimer_.SetEnabled(true);
}

}  // namespace updater
