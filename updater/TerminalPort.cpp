// The terminal's two port operations on the main window's port object.
// (Filled in once the port component is in the tree.)
#include "UnitTerminal.h"

void TFormTerminal::OpenButtonClick() {
  OpenButton->setEnabled(false);
  CloseButton->setEnabled(true);
  SetSendButtonsEnabled(true);
}

void TFormTerminal::CloseButtonClick() {
  CloseButton->setEnabled(false);
  OpenButton->setEnabled(true);
  SetSendButtonsEnabled(false);
}

void TFormTerminal::SetSendButtonsEnabled(bool on) {
  for (QWidget* button : {SendButton, SendHEXButton, FileSendStartButton, TimerSendButton}) button->setEnabled(on);
}
