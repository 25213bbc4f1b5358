#include "Startup.h"

#include "Application.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UnitVariVur.h"

namespace updater {

void CreateWindows() {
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

}  // namespace updater
