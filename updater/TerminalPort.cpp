// The terminal's two port operations on the main window's port object. Other
// windows take and give back the port by clicking these buttons from code.
#include "Clock.h"
#include "CommX.h"
#include "UnitMain.h"
#include "UnitTerminal.h"

void TFormTerminal::OpenButtonClick() {
  // The port is taken anew: a file send between two lines does not go on.
  FileSendPortClosed = true;
  OpenButton->setEnabled(false);
  CloseButton->setEnabled(true);
  TCommX* port = FormMain->CommX1;
  if (port->Tag != 0) {
    port->PortClose();
    port->Tag = 0;
    platform::Sleep(200);
  }
  port->SetStopBit(csb1);
  port->SetBitRate(115200);
  port->SetFlowCtrl(cfcNone);
  port->PortOpen();
  port->Tag = port->PortNo();
  platform::Sleep(500);
  SetSendButtonsEnabled(true);
}

void TFormTerminal::CloseButtonClick() {
  platform::Sleep(500);
  FileSendPortClosed = true;
  TCommX* port = FormMain->CommX1;
  port->PortClose();
  port->Tag = 0;
  CloseButton->setEnabled(false);
  OpenButton->setEnabled(true);
  SetSendButtonsEnabled(false);
}

void TFormTerminal::SetSendButtonsEnabled(bool on) {
  for (QWidget* button : {SendButton, SendHEXButton, FileSendStartButton, TimerSendButton}) button->setEnabled(on);
}
