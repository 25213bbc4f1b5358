#include "Startup.h"

#include "Application.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UnitVariVur.h"
#include "WindowFonts.h"

#include <QCoreApplication>

#include <cstdlib>

namespace updater {
namespace {

bool quitRequested = false;

}  // namespace

void CreateWindows() {
  ClearQuitRequest();
  // Before any window takes its fonts.
  RegisterTahoma();
  platform::RunGuarded([] { FormMain = new TFormMain(); });
  platform::RunGuarded([] { FormTerminal = new TFormTerminal(); });
  platform::RunGuarded([] { FormSHBoot = new TFormSHBoot(); });
  platform::RunGuarded([] { FormVariVur = new TFormVariVur(); });
}

void DestroyWindows() {
  delete FormVariVur;
  FormVariVur = nullptr;
  delete FormSHBoot;
  FormSHBoot = nullptr;
  delete FormTerminal;
  FormTerminal = nullptr;
  delete FormMain;
  FormMain = nullptr;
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

}  // namespace updater
