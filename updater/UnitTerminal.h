// The terminal window: a small serial terminal on the main window's port
// object. Its "COM Open" and "COM Close" operations are how the version check
// takes and gives back the port, and the enabled state of "COM Close" tells the
// main window to copy every received byte here.
#pragma once

#include "FileDialog.h"
#include "ui_UnitTerminal.h"

#include <QColor>
#include <QWidget>

#include <cstdint>

namespace platform {
class Timer;
}
namespace updater::terminal {
class FileLineWalker;
}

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

  // Timed sending: start (only when the file to send exists; the first send
  // follows at once) and stop.
  void TimerSendStart();
  void TimerSendStop();

  // Window events.
  void FormCreate();
  void OpenButtonClick();
  void CloseButtonClick();
  void ClearButtonClick();
  void SendButtonClick();
  void SendHEXButtonClick();
  void SendFileSelectButtonClick();
  void FileSendStartButtonClick();
  void TimerSendButtonClick();
  void TimerSendTimeEditExit();
  void SendTimerTimer();
  void TxtLogSaveButtonClick();
  void RtfLogSaveButtonClick();

  // The timer of timed sending; its tag is the repeat period in seconds.
  platform::Timer* SendTimer = nullptr;
  platform::FileDialog OpenDialog1{platform::FileDialog::Kind::Open};
  platform::FileDialog SaveDialog1{platform::FileDialog::Kind::Save};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowReceivedLine();
  void WriteLineItem(const QString& text, const QColor& color, bool atLineStart);
  void CommandHistoryUpdate(const QString& text);
  void SaveView(int filterIndex, const QString& defaultExt, bool rich);
  void BeginNewLine();
  void ScrollDownOnePage();
  void SetSendButtonsEnabled(bool on);
  const char* SendFileLine(const updater::terminal::FileLineWalker& line);
  void ShowFileSendStopped(int line, const char* why);

  // A file send is between two of its lines (handling waiting messages): a
  // further send of the file is not started inside it.
  bool FileSendRunning = false;
  // "COM Close" or "COM Open" ran since the file send began: its port was
  // closed (and maybe opened again) between two lines, dropping what was
  // still queued, so the send does not go on.
  bool FileSendPortClosed = false;
};

extern TFormTerminal* FormTerminal;

// Receive state of the terminal's unit: the bytes of the line collected so
// far, how many of them are in use, and how many hexadecimal bytes stand on
// the current line of the view.
inline constexpr int kRxLineBufSize = 256;
extern std::uint8_t RxLineBuf[kRxLineBufSize];
extern std::int32_t RxLineLen;
extern std::int32_t HexColumn;
