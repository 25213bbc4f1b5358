// The main window's side of the serial port: the port object, the COM port
// search and the routing of every received byte. (Filled in once the port
// component is in the tree.)
#include "UnitMain.h"

void TFormMain::CreatePort() {}

void TFormMain::DestroyPort() {}

void TFormMain::ComSearchButtonClick() {
  LogFileAdd(QStringLiteral("[COM SEARCH](FormMain) start"));
  ComPortComboBox->clear();
  Memo1->clear();
  LogFileSave(3);
}

void TFormMain::ComPortComboBoxChange() { LogFileAdd(QStringLiteral("COMM select  ") + ComPortComboBox->currentText()); }

void TFormMain::CommX1Receive(TCustomCommX* Sender, int ReceiveSize) {
  (void)Sender;
  (void)ReceiveSize;
}
