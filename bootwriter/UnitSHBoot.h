// The boot-mode writer window: rewrites the main, decoder or panel board through
// its SH microcontroller's serial boot mode. A board choice (BoardInitialize)
// builds the boot program and the flash image from the resources; WRITE START
// runs the write as a state machine in the window thread, one step per
// WM_BOOTSTEP, which the window posts to itself and which Timer1 posts every
// 100 ms.
#pragma once

#include "MemoryStream.h"
#include "ui_UnitSHBoot.h"

#include <QEvent>
#include <QString>
#include <QTime>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QCloseEvent;
class QLabel;
class QPushButton;

namespace platform {
class ShutdownLock;
class Timer;
}

// The window's private step message.
inline constexpr QEvent::Type WM_BOOTSTEP = static_cast<QEvent::Type>(0x0704);

// The open-file dialog of the hidden file picker.
class TOpenDialog {
 public:
  QString Filter;
  QString FileName;
  // Runs the dialog; true when the operator chose a file (in FileName).
  bool Execute(QWidget* parent);
  // Test rigs answer the dialog instead of an operator: the chosen name, or an
  // empty text for a cancel.
  std::function<QString()> RigAnswer;
};

// The main-board file picker's name rule: ".mot" (first occurrence, case
// kept) with at least three characters before it, an upper-case "B" just
// before it and no decimal digit before that "B".
bool MainBoardFirmwareNameAllowed(const QString& fileName);

class TFormSHBoot : public QWidget, public Ui::TFormSHBoot {
  Q_OBJECT
 public:
  // Creating the window runs FormCreate; destroying it runs FormDestroy.
  explicit TFormSHBoot(QWidget* parent = nullptr);
  ~TFormSHBoot() override;

  // State number: 0 idle, the steps 2 to 70, 999 the closing step. The main
  // window routes received bytes here while it is not 0.
  std::int32_t BootState = 0;

  // A write is in progress from WRITE START until the state is 0 again and no
  // error step is still running its actions: the closing step sets the state
  // to 0 while an error step's box is open, before the step's last actions.
  bool WriteInProgress() const { return BootState != 0 || ErrorStepsRunning > 0; }
  // The port did not open at the start of the write: nothing has reached the
  // chip, and the write waits in state 2 until someone presses Abort.
  bool WaitsForAbortAfterAFailedOpening() const;

  // Test rigs hear of every state the write enters, also of one that an
  // answer ends before a step message could show it. Builds without test
  // hooks keep no observer.
  void SetStateObserver(std::function<void(std::int32_t)> observer);

  // The three images: the boot program as sent (length high byte first, then
  // the program), its echo copy, and the 0x40000-byte flash image.
  std::unique_ptr<TMemoryStream> BootStream;
  std::unique_ptr<TMemoryStream> BootEchoStream;
  std::unique_ptr<TMemoryStream> FirmStream;

  // The write's working state.
  std::uint32_t PhaseTick = 0;
  std::uint32_t LastTick = 0;
  std::uint8_t SendBuf[133] = {};
  std::uint8_t EchoByte = 0;
  bool WriteSuccess = false;
  QTime WriteStartTime;

  platform::Timer* Timer1 = nullptr;
  TOpenDialog OpenDialog1;

  // Prepares the window for board 0 (main), 1 (decoder) or 2 (panel).
  void BoardInitialize(int BoardNo);
  // One received byte of the boot-mode exchange.
  void BootCommReceive(std::uint8_t RxData);
  // Shows the JPEG resource `ResID` in the picture control `Img`.
  void JpgImageFromResource(const QString& ResID, QLabel* Img);

  // The loaders (their messages are shown in message boxes).
  void MakeBootStreamFromResource(const QString& ResID, TMemoryStream* MStream);
  void BootStreamInit(TMemoryStream* MotStream);
  void MakeMotStreamFromResource(const QString& ResID, TMemoryStream* MStream, int RomSize);
  bool MakeMotStream(const QString& FNStr, TMemoryStream* MStream, int RomSize);

  // Window events.
  void FormCreate();
  void FormDestroy();
  void WriteButtonClick();
  void AbortButtonClick();
  void BitBtn1Click();
  void DotButtonClick();
  void Timer1Timer();
  void WMBootStep();
  // Refuses the close while a write is in progress, as the main window does.
  void FormCloseQuery(bool& CanClose);

  // The text of status panel 0 (the state) or 1 (the step).
  QString StatusPanelText(int panel) const;

 signals:
  // Each text written into a status panel, also when it does not change.
  void StatusPanelChanged(int panel, const QString& text);

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void EnterState(std::int32_t state);
  void PostBootStep();
  void GoTo(int state);
  void SendCommand(std::uint8_t command);
  void SetStatusPanel(int panel, const QString& text);
  void SetProgress(int position);
  void SetProgressMax(int maximum);
  QPushButton* BoardButton() const;
  void Log(const QString& line);
  void LogAndSave(const QString& line);

  // The error step: `actions` names actions a to h in the order to run them.
  void ErrorStep(int messageId, const char* actions);
  void ErrorStep(const QString& message, const char* actions);
  void ClosingStep();

  void StepOpenPort();     // 2
  void StepChangeRate();   // 40
  void StepBlock();        // 60
  void StepComplete();     // 70
  void ReceiveEcho(std::uint8_t RxData);  // 24

  // Whether the last preparation built each image without a stopped load and
  // ran to its end; WRITE START refuses a partly built image like an empty one.
  bool BootImageReady = false;
  bool LastLoadStopped = false;  // set by the two resource loaders
  bool FirmImageReady = false;
  // What a running write holds, so that every way out gives it back.
  bool HoldsTerminal = false;
  // Shutdown, sleep and idle held off while BootState is not 0 (EnterState).
  std::unique_ptr<platform::ShutdownLock> WriteLock;
  int ErrorStepsRunning = 0;
  bool ButtonYellow = false;

  QLabel* StatusPanel[2] = {nullptr, nullptr};
  std::function<void(std::int32_t)> StateObserver;
};

extern TFormSHBoot* FormSHBoot;
