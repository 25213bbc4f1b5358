// The decoder-board update window: starts the USB writer hidden in varivurw
// next to the program, follows it through the log.txt it writes there, and
// shows its progress in two bars, its messages in a list and its result in
// the colour of the main window's VariVur button.
#pragma once

#include "ui_UnitVariVur.h"

#include "Shell.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>

class QCloseEvent;

namespace platform {
class Timer;
}  // namespace platform

class TFormVariVur : public QWidget, public Ui::TFormVariVur {
  Q_OBJECT
 public:
  // Creating the window runs FormCreate (the old log.txt set aside); an error
  // there is shown and ends FormCreate, not the creation.
  explicit TFormVariVur(QWidget* parent = nullptr);
  ~TFormVariVur() override;

  // The poll of log.txt: every 2007 ms once a writer has been started. Its Tag
  // counts the polls left without a new line.
  platform::Timer* Timer1 = nullptr;
  // Drives the stop of a writer that has gone silent while alive.
  platform::Timer* StopTimer = nullptr;

  // Number of lines of log.txt already handled.
  int LogTxtOldLineCount = 0;
  // True while a run is in progress: this window and the main window refuse
  // to close, and WRITE START is disabled.
  bool NowCommandExecute = false;

  // Window events.
  void FormCreate();
  void FormCloseQuery(bool& CanClose);
  void FormDestroy();
  void ExeButtonClick();
  void Timer1Timer();
  void BitBtn1Click();
  void StepD02LabelClick();

  // Turns one line of log.txt into a message, a progress step or the end of
  // the run.
  void LogTxtLineParse(const QString& line);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A poll that found no new line; `writerRunning`: the started writer has
  // not ended yet.
  void IdlePoll(bool writerRunning);
  void UpdateExeButton();
  // A live writer that has written no line for too long is ended: its process
  // group is asked to terminate, killed if it does not, reaped, and the run
  // ends in failure.
  void StopSilentWriter();
  void StopTimerTimer();
  void EndStoppedRun(bool writerEnded);
  // A writer that has ended while its run waits for a result line that it
  // never wrote: the run ends at once, saying how the writer ended.
  void EndRunWithoutResult();
  // The run ends in failure (the button red if a run was on), with `line` in
  // the general log and, when `shown`, in the message list.
  void FailRun(const QString& line, bool shown);

  enum class StopStage { None, Terminated, Killed };
  StopStage Stopping = StopStage::None;
  // Clock ticks of the last new line of log.txt (or of the start), and of the
  // last step of a stop.
  std::uint32_t LastLineTick = 0;
  std::uint32_t StopStageTick = 0;
  // This run has handled a result line: "I:Success" or an "E:" line.
  bool RunHasResult = false;

  [[maybe_unused]] int DigiBrock = 0;
  // The lines of log.txt as last read.
  QStringList LogTxtList;
  // The started command interpreter (the writer, once it has replaced it).
  platform::ShellProcess Writer;
};

extern TFormVariVur* FormVariVur;

namespace launcher {

// The writer's log in its folder (updater::WriterFolder(), the folder the
// unpacking made); logs set aside go next to it.
inline constexpr char kLogTxtName[] = "log.txt";
QString LogTxtPath();

// A writer that is alive but has added no line to log.txt for this long (clock
// ms) is stopped and the run fails: a working writer logs every sector, block
// pass and retry, and its transfers are bounded, so it is never this silent.
inline constexpr std::uint32_t kWriterSilenceLimitMs = 120000;
// How long a terminated writer gets to end before it is killed, and a killed
// one to be reaped before the run ends without it.
inline constexpr std::uint32_t kWriterStopGraceMs = 5000;

// The arguments of /bin/sh that start the writer with its two images; the
// shell is started in the writer's folder, so the folder's name never goes
// into the command text. And the text the log shows for them.
QStringList WriterShellArguments();
QString WriterShellParameters();

// Why the writer in `folder` cannot be started (the folder or the program
// missing, the program not executable, its log out of reach: see
// WriterLogProblem); empty when nothing stands in the way.
QString WriterStartProblem(const QString& folder);

// Why a writer in `folder` could not keep its log.txt there: no new file can
// be made there (so neither the log nor the set-aside of an old one), or an
// existing log.txt cannot be appended to; empty when it can.
QString WriterLogProblem(const QString& folder);

// The name under which an old log.txt is set aside in its folder: "log_" +
// its last-write time as yyyymmdd_hhnn + ".txt".
QString SetAsideName(const platform::LocalDateTime& t);

// Reads the complete lines of a log (SplitCompleteLines). Returns false,
// leaving `lines` as it was, when the file cannot be read.
bool LoadCompleteLines(const QString& path, QStringList& lines);

}  // namespace launcher
