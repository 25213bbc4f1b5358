#include "Startup.h"

#include "Application.h"
#include "LogNotice.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UnitVariVur.h"
#include "WindowFonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <vector>

namespace updater {
namespace {

bool quitRequested = false;

std::vector<QWidget*> Windows() {
  std::vector<QWidget*> windows;
  for (QWidget* w : {static_cast<QWidget*>(FormMain), static_cast<QWidget*>(FormTerminal),
                     static_cast<QWidget*>(FormSHBoot), static_cast<QWidget*>(FormVariVur)}) {
    if (w != nullptr) windows.push_back(w);
  }
  return windows;
}

}  // namespace

void CreateWindows() {
  ClearQuitRequest();
  ClearLogNotices();
  SetLogNoticesShowable(false);
  // Before any window takes its fonts.
  RegisterTahoma();
  platform::RunGuarded([] { FormMain = new TFormMain(); });
  platform::RunGuarded([] { FormTerminal = new TFormTerminal(); });
  platform::RunGuarded([] { FormSHBoot = new TFormSHBoot(); });
  platform::RunGuarded([] { FormVariVur = new TFormVariVur(); });
  SetLogNoticesShowable(true);
}

void QuiesceWindows() {
  const std::vector<QWidget*> windows = Windows();
  std::vector<QObject*> senders;
  for (QWidget* w : windows) {
    senders.push_back(w);
    for (QObject* child : w->findChildren<QObject*>()) senders.push_back(child);
  }
  for (QWidget* w : windows) {
    for (platform::Timer* timer : w->findChildren<platform::Timer*>()) {
      timer->SetEnabled(false);
      timer->OnTimer = nullptr;
    }
    for (QTimer* timer : w->findChildren<QTimer*>()) timer->stop();
    // Every handler of the windows runs in a window's context (clicks, key
    // and focus filters), whichever window sends the event.
    for (QObject* sender : senders) {
      QObject::disconnect(sender, nullptr, w, nullptr);
      sender->removeEventFilter(w);
    }
    // Step messages already posted would run a step of a window whose
    // neighbours are gone.
    QCoreApplication::removePostedEvents(w);
  }
  // Received bytes are routed to all three windows that talk to the receiver.
  if (FormMain != nullptr && FormMain->CommX1 != nullptr) FormMain->CommX1->OnReceive = nullptr;
}

void DestroyWindows() {
  SetLogNoticesShowable(false);
  QuiesceWindows();
  delete FormVariVur;
  FormVariVur = nullptr;
  delete FormSHBoot;
  FormSHBoot = nullptr;
  delete FormTerminal;
  FormTerminal = nullptr;
  delete FormMain;
  FormMain = nullptr;
  // The end-of-run save may be the first to fail: told now that no window is
  // left for an event of the box's loop to reach.
  ShowPendingLogNotices();
}

bool BoardWriteRunning() {
  return (FormSHBoot != nullptr && FormSHBoot->WriteInProgress()) ||
         (FormVariVur != nullptr && FormVariVur->NowCommandExecute);
}

void RequestQuit() { quitRequested = true; }

bool QuitRequested() { return quitRequested; }

void ClearQuitRequest() { quitRequested = false; }

QString ProgramFolder() {
#ifdef ZT9300_TEST_HOOKS
  if (const char* dir = std::getenv("ZT9300_PROGRAM_DIR"); dir != nullptr && *dir != '\0') {
    return QString::fromLocal8Bit(dir);
  }
#endif
  return QCoreApplication::applicationDirPath();
}

QString WriterFolder() { return QDir(ProgramFolder()).absoluteFilePath(QStringLiteral("varivurw")); }

}  // namespace updater
