// The main window's side of the serial port: the port object, the COM port
// search and the routing of every received byte.
#include "Application.h"
#include "CommX.h"
#include "Controls.h"
#include "MessageBox.h"
#include "PortMap.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"

#include <vector>

void TFormMain::CreatePort() {
  CommX1 = new TCommX(this);
  CommX1->SetFlowCtrl(cfcNone);
  // A consumer's error ends the routing of its chunk and is shown; it never
  // unwinds into the port component.
  CommX1->OnReceive = [this](TCustomCommX* Sender, int ReceiveSize) {
    platform::RunGuarded([&] { CommX1Receive(Sender, ReceiveSize); });
  };
}

void TFormMain::DestroyPort() {
  delete CommX1;
  CommX1 = nullptr;
}

void TFormMain::ComSearchButtonClick() {
  LogFileAdd(QStringLiteral("[COM SEARCH](FormMain) start"));
  ComPortComboBox->clear();
  Memo1->clear();
  // The port map is the system's list of serial ports: value names are the
  // device paths, data the port names. A tty folder that cannot be opened is
  // a list that cannot be read, not an empty one.
  bool listOpened = false;
  const std::vector<platform::comm::SerialPortEntry> ports = platform::comm::ListSerialPorts(&listOpened);
  if (!listOpened) {
    LogFileAdd(QStringLiteral("SERIALCOMM open errpr"));
    platform::ShowMessage(QStringLiteral("Error! Please check serial connection."));
  } else {
    QStringList names;
    for (const platform::comm::SerialPortEntry& port : ports) names.append(QString::fromStdString(port.valueName));
    Memo1->setPlainText(names.join(QLatin1Char('\n')));
    if (ports.empty()) {
      LogFileAdd(QStringLiteral("Can Not Find COM Port!"));
      platform::ShowMessage(QStringLiteral("Can Not Find COM Port!"));
    } else {
      for (const platform::comm::SerialPortEntry& port : ports) {
        ComPortComboBox->addItem(QString::fromStdString(port.data) + QLatin1Char('(') +
                                 QString::fromStdString(port.valueName) + QLatin1Char(')'));
      }
      ComPortComboBox->setCurrentIndex(static_cast<int>(ports.size()) - 1);
      ComPortComboBoxChange();
    }
  }
  LogFileSave(3);
}

void TFormMain::ComPortComboBoxChange() {
  const QString text = ComPortComboBox->currentText();
  LogFileAdd(QStringLiteral("COMM select  ") + text);
  const qsizetype com = text.indexOf(QStringLiteral("COM"));
  if (com < 0) return;
  QString rest = text.mid(com + 3);
  const qsizetype paren = rest.indexOf(QLatin1Char('('));
  if (paren >= 0) rest = rest.left(paren);
  bool ok = false;
  const int number = rest.toInt(&ok, 10);
  if (ok && number != 0) CommX1->SetPortNo(number);
}

void TFormMain::CommX1Receive(TCustomCommX* Sender, int ReceiveSize) {
  (void)Sender;
  if (ReceiveSize <= 0) return;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(ReceiveSize));
  const int n = CommX1->ReceiveBlock(buffer.data(), ReceiveSize);
  // Each test is made afresh for every byte: a consumer that ends its phase
  // inside the chunk gets none of the bytes after that.
  for (int i = 0; i < n && i < ReceiveSize; ++i) {
    const std::uint8_t byte = buffer[static_cast<std::size_t>(i)];
    if (FormSHBoot != nullptr && FormSHBoot->BootState != 0) FormSHBoot->BootCommReceive(byte);
    if (FormTerminal != nullptr && FormTerminal->CloseButton->isEnabled()) FormTerminal->TerminalRx_1byte(byte);
    if (Tag(ConnectTestBitBtn) != 0) ConnectTestCommReceive(byte);
  }
}
