#include "UnitVariVur.h"

#include "LogTxtLine.h"

#include "Application.h"
#include "BoardColors.h"
#include "Clock.h"
#include "Controls.h"
#include "Errors.h"
#include "MessageBox.h"
#include "Startup.h"
#include "Timer.h"
#include "UnitMain.h"
#include "WindowFonts.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

TFormVariVur* FormVariVur = nullptr;

namespace launcher {

namespace {
// The writer as unpacked (the platform's executable suffix is empty).
constexpr char kWriterProgram[] = "ZT9300KWriterCmd2507A";
}  // namespace

QString LogTxtPath() { return updater::WriterFolder() + QLatin1Char('/') + QLatin1String(kLogTxtName); }

// Run in the writer's folder, with its two images.
QStringList WriterShellArguments() {
  return {QStringLiteral("-c"),
          QStringLiteral("exec ./%1 2507A.Z93 2507A_Cyclone10.Z93").arg(QLatin1String(kWriterProgram))};
}

QString WriterShellParameters() { return WriterShellArguments().join(QLatin1Char(' ')); }

QString WriterStartProblem(const QString& folder) {
  // The shell would only say so on its standard error, which nobody reads,
  // and end: the run would then wait out the idle count with an empty window.
  if (!QFileInfo(folder).isDir()) return folder + QStringLiteral(": no such folder");
  const QFileInfo program(folder + QLatin1Char('/') + QLatin1String(kWriterProgram));
  if (!program.exists()) return program.filePath() + QStringLiteral(": no such file");
  if (!program.isFile() || !program.isExecutable()) {
    return program.filePath() + QStringLiteral(": not an executable file");
  }
  return WriterLogProblem(folder);
}

QString WriterLogProblem(const QString& folder) {
  // A writer that cannot write its log says so only on its console, which
  // nobody sees, and then writes the whole board without a line: the window
  // would show nothing, and the silence limit would stop it half-way.
  const std::string cannotCreate = platform::FileCreationProblem(QFile::encodeName(folder).toStdString());
  if (!cannotCreate.empty()) {
    return folder + QStringLiteral(": log.txt cannot be made here: ") + QString::fromStdString(cannotCreate);
  }
  const QString logTxt = folder + QLatin1Char('/') + QLatin1String(kLogTxtName);
  const std::string cannotAppend = platform::AppendProblem(QFile::encodeName(logTxt).toStdString());
  if (!cannotAppend.empty()) {
    return logTxt + QStringLiteral(": cannot be appended to: ") + QString::fromStdString(cannotAppend);
  }
  return {};
}

QString SetAsideName(const platform::LocalDateTime& t) {
  return QStringLiteral("log_%1%2%3_%4%5.txt")
      .arg(t.year, 4, 10, QLatin1Char('0'))
      .arg(t.month, 2, 10, QLatin1Char('0'))
      .arg(t.day, 2, 10, QLatin1Char('0'))
      .arg(t.hour, 2, 10, QLatin1Char('0'))
      .arg(t.minute, 2, 10, QLatin1Char('0'));
}

bool LoadCompleteLines(const QString& path, QStringList& lines) {
  // Read-only and without any lock: the writer goes on appending meanwhile.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError) return false;
  lines = SplitCompleteLines(data);
  return true;
}

}  // namespace launcher

namespace {

// Positions are read back from the bars, so they stay within the bar's range.
void SetPosition(QProgressBar* bar, int position) {
  bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
}

std::string FileSystemPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

TFormVariVur::TFormVariVur(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  setFont(updater::TahomaFont(13));
  ExeButton->setFont(updater::TahomaFont(16));
  SetFontColor(Label1, QColor(255, 0, 0));

  Timer1 = new platform::Timer(this, 2007);
  Timer1->OnTimer = [this] { Timer1Timer(); };
  // Short steps, so that a writer that ends at once is seen at once.
  StopTimer = new platform::Timer(this, 100);
  StopTimer->OnTimer = [this] { StopTimerTimer(); };
  connect(ExeButton, &QPushButton::clicked, this, [this] { ExeButtonClick(); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  StepD02Label->installEventFilter(this);

  platform::RunGuarded([this] { FormCreate(); });
}

TFormVariVur::~TFormVariVur() { FormDestroy(); }

void TFormVariVur::FormCreate() {
  NowCommandExecute = false;
  const QString logTxt = launcher::LogTxtPath();

  // Set the previous run's log aside under its last-write time. A failed
  // rename leaves it in place: its lines then become the baseline.
  QString setAside;
  if (QFileInfo::exists(logTxt)) {
    if (auto written = platform::FileModificationTime(FileSystemPath(logTxt))) {
      setAside = QFileInfo(logTxt).dir().filePath(launcher::SetAsideName(*written));
    }
  }
  if (!setAside.isEmpty()) platform::RenameFile(FileSystemPath(logTxt), FileSystemPath(setAside));

  LogTxtList.clear();
  if (QFileInfo::exists(logTxt)) {
    if (!launcher::LoadCompleteLines(logTxt, LogTxtList)) {
      throw platform::FileError("Cannot open file " + QDir::toNativeSeparators(QFileInfo(logTxt).absoluteFilePath()).toStdString());
    }
    LogTxtOldLineCount = static_cast<int>(LogTxtList.size());
  } else {
    LogTxtOldLineCount = 0;
  }
  UpdateExeButton();
}

void TFormVariVur::FormDestroy() { LogTxtList.clear(); }

void TFormVariVur::ExeButtonClick() {
  FormMain->LogFileAdd(QStringLiteral("VariVur[WRITE] clicked"));
  NowCommandExecute = true;
  UpdateExeButton();
  FormMain->LogFileAdd(QStringLiteral("cmd [") + launcher::WriterShellParameters() + QStringLiteral("]"));

  // In the folder the unpacking made, whatever the working directory. Its
  // path goes to the shell as the child's directory, never into the command.
  const QString folder = updater::WriterFolder();
  RunHasResult = false;
  QString problem = launcher::WriterStartProblem(folder);
  if (problem.isEmpty()) {
    std::vector<std::string> arguments;
    for (const QString& a : launcher::WriterShellArguments()) arguments.push_back(a.toStdString());
    std::string error;
    if (!Writer.Start(arguments, FileSystemPath(folder), &error)) {
      problem = QFile::decodeName(QByteArray::fromStdString(error));
    }
  }
  if (!problem.isEmpty()) {
    platform::MessageBox(this, QStringLiteral("起動に失敗しました"), QStringLiteral("エラー"),
                         platform::MB_OK | platform::MB_ICONERROR);
    NowCommandExecute = false;
    FormMain->LogFileAdd(QStringLiteral(" ERROR!!  Can not Ececute WriterCmd"));
    FormMain->LogFileAdd(QStringLiteral(" WriterCmd not started: ") + problem);
  } else {
    platform::Sleep(100);
    // A hidden child has no console window whose title could be set.
    SetPosition(ProgressBar1, 0);
    SetPosition(ProgressBar2, 0);
    Timer1->Tag = 4;
    LastLineTick = platform::GetTickCount();
    Timer1->SetEnabled(true);
    FormMain->LogFileAdd(QStringLiteral(" execute WriterCmd"));
    SetFontColor(FormMain->VariVurBitBtn, boardcolor::Yellow());
  }
  UpdateExeButton();
  FormMain->LogFileSave(3);
}

void TFormVariVur::Timer1Timer() {
  Timer1->SetEnabled(false);
  // The poll goes on in every case, also when a log step below raises.
  struct Reenable {
    platform::Timer* timer;
    ~Reenable() { timer->SetEnabled(true); }
  } reenable{Timer1};

  // Asking also reaps a writer that has ended. Asked before the log is read,
  // so that every line the writer wrote before its end is read below.
  const bool writerRunning = Writer.Running();
  const QString logTxt = launcher::LogTxtPath();
  bool logRead = true;
  if (QFileInfo::exists(logTxt)) {
    const bool loaded = launcher::LoadCompleteLines(logTxt, LogTxtList);
    logRead = loaded;
    if (!loaded) MessageMemo->appendPlainText(QStringLiteral("OPEN ERROR"));
    const int count = static_cast<int>(LogTxtList.size());
    if (!loaded || count == LogTxtOldLineCount) {
      IdlePoll(writerRunning);
    } else {
      for (int i = LogTxtOldLineCount; i < count; ++i) {
        // Counted as handled first, so that a line whose log step raises is
        // not handled twice and the lines after it still come.
        LogTxtOldLineCount = i + 1;
        const QString line = LogTxtList.at(i);
        LogTxtMemo->appendPlainText(line);
        LogTxtLineParse(line);
      }
      LogTxtOldLineCount = count;
      Timer1->Tag = 4;
      LastLineTick = platform::GetTickCount();
    }
  } else if (!writerRunning) {
    // A writer that ended without ever making its log: the run ends as an
    // idle one.
    IdlePoll(false);
  }
  // Only a log read through to its end can tell that no result came.
  if (!writerRunning && logRead) EndRunWithoutResult();
  // Alive but silent (stopped, or stuck in the kernel), also before its log
  // exists: it would hold the board, WRITE START and both windows forever.
  if (writerRunning && Stopping == StopStage::None &&
      platform::GetTickCount() - LastLineTick >= launcher::kWriterSilenceLimitMs) {
    StopSilentWriter();
  }
  UpdateExeButton();
}

void TFormVariVur::IdlePoll(bool writerRunning) {
  // A writer still at work in a slow step is not a failed one; its transfers
  // are bounded, so it ends, and the count starts then. A writer being
  // stopped ends its run through the stop.
  if (writerRunning || Stopping != StopStage::None) return;
  if (Timer1->Tag > 0) --Timer1->Tag;
  if (Timer1->Tag == 0) {
    if (NowCommandExecute) SetFontColor(FormMain->VariVurBitBtn, boardcolor::Red());
    NowCommandExecute = false;
  }
}

void TFormVariVur::StopSilentWriter() {
  // SIGTERM first: a writer that can still act ends cleanly (its device
  // released) before it is killed.
  Writer.SignalGroup(SIGTERM);
  Stopping = StopStage::Terminated;
  StopStageTick = platform::GetTickCount();
  StopTimer->SetEnabled(true);
}

void TFormVariVur::StopTimerTimer() {
  if (!Writer.Running()) {
    EndStoppedRun(true);
    return;
  }
  if (platform::GetTickCount() - StopStageTick < launcher::kWriterStopGraceMs) return;
  if (Stopping == StopStage::Terminated) {
    // A stopped process does not act on SIGTERM; SIGKILL ends it all the same.
    Writer.SignalGroup(SIGKILL);
    Stopping = StopStage::Killed;
    StopStageTick = platform::GetTickCount();
    return;
  }
  // Killed and still not reaped (held in the kernel): the run ends without
  // it; the poll reaps it when it goes, and WRITE START waits for that.
  EndStoppedRun(false);
}

void TFormVariVur::EndStoppedRun(bool writerEnded) {
  StopTimer->SetEnabled(false);
  Stopping = StopStage::None;
  const QString why = QStringLiteral(": no new line in log.txt for %1 s").arg(launcher::kWriterSilenceLimitMs / 1000);
  FailRun((writerEnded ? QStringLiteral(" ERROR!!  WriterCmd stopped")
                       : QStringLiteral(" ERROR!!  WriterCmd killed, not ended yet")) +
              why,
          false);
}

void TFormVariVur::EndRunWithoutResult() {
  // A run that has its result ends as it always has (success, or the idle
  // count after an "E:" line); a stop under way ends the run itself, with
  // its own line, and a stopped run has ended already.
  if (!NowCommandExecute || RunHasResult || Stopping != StopStage::None) return;
  const std::optional<platform::ChildEnd>& end = Writer.LastEnd();
  const std::string how = platform::DescribeEnd(end ? *end : platform::ChildEnd{});
  FailRun(QStringLiteral(" ERROR!!  WriterCmd ended without a result: ") + QString::fromStdString(how), true);
}

void TFormVariVur::FailRun(const QString& line, bool shown) {
  if (NowCommandExecute) SetFontColor(FormMain->VariVurBitBtn, boardcolor::Red());
  NowCommandExecute = false;
  UpdateExeButton();
  if (shown) MessageMemo->appendPlainText(line.trimmed());
  FormMain->LogFileAdd(line);
  FormMain->LogFileSave(3);
}

void TFormVariVur::LogTxtLineParse(const QString& line) {
  const launcher::LogTxtLineEffect e =
      launcher::ParseLogTxtLine(line, ProgressBar1->value(), ProgressBar2->value());
  // Each step in its turn: a log save that raises ends the handling there.
  auto showAndLog = [&] {
    MessageMemo->appendPlainText(e.text);
    FormMain->LogFileAdd(QStringLiteral(" WriterCmd [") + e.text + QStringLiteral("]"));
    FormMain->LogFileSave(3);
  };
  if (e.error || e.success) RunHasResult = true;
  if (e.error) showAndLog();
  if (e.info) {
    SetPosition(ProgressBar1, e.bar1);
    SetPosition(ProgressBar2, e.bar2);
    if (e.success) {
      NowCommandExecute = false;
      SetFontColor(FormMain->VariVurBitBtn, boardcolor::Blue());
    }
    showAndLog();
  }
  if (e.hasProgress) SetPosition(ProgressBar2, e.progress);
}

void TFormVariVur::FormCloseQuery(bool& CanClose) {
  CanClose = !NowCommandExecute;
  if (!CanClose) platform::ShowMessage(QStringLiteral("It cannot be closed because it is currently running."));
}

void TFormVariVur::closeEvent(QCloseEvent* event) {
  bool CanClose = true;
  FormCloseQuery(CanClose);
  if (CanClose) {
    event->accept();
  } else {
    event->ignore();
  }
}

void TFormVariVur::BitBtn1Click() {
  FormMain->LogFileAdd(QStringLiteral(" VariVur Form close"));
  FormMain->LogFileSave(3);
  close();
}

void TFormVariVur::StepD02LabelClick() {
  StepD01Label->setText(QDir::currentPath() + QStringLiteral("  ") + QCoreApplication::applicationFilePath());
}

bool TFormVariVur::eventFilter(QObject* watched, QEvent* event) {
  if (watched == StepD02Label && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    StepD02LabelClick();
  }
  return QWidget::eventFilter(watched, event);
}

void TFormVariVur::UpdateExeButton() {
  // One writer on the board at a time: not while a run is in progress, nor
  // while the last writer is still finishing after its result.
  ExeButton->setEnabled(!NowCommandExecute && !Writer.Running());
}
