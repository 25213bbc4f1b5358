// The terminal window: a small serial terminal on the main window's port
// object. Its "COM Open" and "COM Close" operations are how the version check
// takes and gives back the port, and the enabled state of "COM Close" tells the
// main window to copy every received byte here.
#pragma once

#include "ui_UnitTerminal.h"

#include <QWidget>

#include <cstdint>

class TFormTerminal : public QWidget, public Ui::TFormTerminal {
  Q_OBJECT
 public:
  // Creating the window runs FormCreate.
  explicit TFormTerminal(QWidget* parent = nullptr);

  // One received byte: shown in ASCII or HEX and collected up to its CR.
  void TerminalRx_1byte(std::uint8_t d);
  // One byte as two hexadecimal digits and a blank at the end of the line.
  void TerminalRx_1byteHex(std::uint8_t d);
  // Empties the receive-line buffer (the view is not touched).
  void TerminalRxBufClear();

  // Window events.
  void FormCreate();
  void OpenButtonClick();
  void CloseButtonClick();
  void ClearButtonClick();

 private:
  void ShowReceivedLine();
  void BeginNewLine();
  void ScrollDownOnePage();
  void SetSendButtonsEnabled(bool on);
};

extern TFormTerminal* FormTerminal;

// Receive state of the terminal's unit: the bytes of the line collected so
// far, how many of them are in use, and how many hexadecimal bytes stand on
// the current line of the view.
inline constexpr int kRxLineBufSize = 256;
extern std::uint8_t RxLineBuf[kRxLineBufSize];
extern std::int32_t RxLineLen;
extern std::int32_t HexColumn;
