// The main window of the updater: port search, serial number, version check,
// board buttons and their status colours, and the logs every window writes to.
#pragma once

#include "CommX.h"
#include "Timer.h"
#include "ui_UnitMain.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>

class QChar;
class QCloseEvent;

class TFormMain : public QWidget, public Ui::TFormMain {
  Q_OBJECT
 public:
  // Creating the window runs its creation handler, FormCreate; an error there
  // is shown and ends FormCreate, not the creation.
  explicit TFormMain(QWidget* parent = nullptr);
  // Runs FormDestroy, then closes the port with the port object.
  ~TFormMain() override;

  // The one port object of the updater, shared by the version check, the
  // boot-mode writer and the terminal. Its Tag is the open port's number, 0
  // while closed.
  TCommX* CommX1 = nullptr;

  // Ticks every 3000 ms while a version check waits for its reply; its Tag
  // counts the ticks of the current check.
  platform::Timer* ConnectTestTimer = nullptr;

  // Working state of the version check.
  int RetryCount = 0;
  QString VR_str;
  QString rs_tmp;
  QString ms_tmp;
  QString ds_tmp;
  QString ps_tmp;
  int vr_state = 0;
  int CanNotFindFlag = 0;

  // 1 when the MainBoard, Decoder and Panel buttons wait for a version check,
  // 0 when they are enabled from the start (the marker file).
  std::int32_t RestrictedType = 0;
  // Main-board image selectors, read by the boot-mode writer.
  std::int32_t BlockVersion = 0;
  std::int32_t ShortRfu = 0;

  // What the last version check reported.
  QString ReceiverStr;
  QString MainVerStr;
  QString DecorderVerStr;
  QString PanelVerStr;

  // The newest versions this updater knows.
  QString MainNewVerStr;
  QString DecorderNewVerStr;
  QString PanelNewVerStr;
  QString VariVurNewVerStr;

  // Logs: v is a bit set, 1 the general log, 2 the receiver's log.
  void LogFileAdd(const QString& s);
  void LogFileSave(int v);
  void LogFileOpen(int v);

  // Writes the writer program and the two decoder images into varivurw next
  // to the program, each only when it is missing.
  void MakeExeAndZ93();

  // Window events.
  void FormCreate();
  void FormCloseQuery(bool& CanClose);
  // A close refused while `windowName`'s work is under way: logged, saved and
  // told to the operator.
  void RefuseClose(const QString& windowName);
  void FormDestroy();
  void CommX1Receive(TCustomCommX* Sender, int ReceiveSize);
  void TerminalButtonClick();
  void ColorClearButtonClick();
  void Step03LabelClick();
  void ComSearchButtonClick();
  void ComPortComboBoxChange();
  void SerialNumberEditExit();
  void MainBoardBitBtnClick();
  void DecoderBitBtnClick();
  void PanelBitBtnClick();
  void VariVurBitBtnClick();

  // The version check (VersionCheck.cpp).
  void ConnectTestBitBtnClick();
  void ConnectTestBitBtnKeyPress(QChar Key);
  void AbortButtonClick();
  void ConnectTestTimerTimer();
  void ConnectTestCommReceive(std::uint8_t RxData);
  void VersionEvaluate();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The port object: made with the window, closed and freed with it.
  void CreatePort();
  void DestroyPort();
  // Empty logs, no serial number, nothing told yet: the start of a run.
  void CreateLogs();
  void BoardButtonClick(const QString& firstEntry, int boardNo);
};

extern TFormMain* FormMain;

// Log state of the main window's unit: the two logs in memory, the general
// log's base name and the serial number in force (empty: no receiver log).
extern QStringList GeneralLog;
extern QStringList ReceiverLog;
extern QString LogBaseName;
extern QString CurrentSerialNumber;
