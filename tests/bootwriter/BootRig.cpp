/*
 * Builds and removes the whole updater around each boot-writer test. Start makes scratch working
 * and program folders and plants the files start-up looks for. It also sets the message-box answer
 * and clock speed, puts the simulated receiver in boot mode on a pseudo-terminal's master end,
 * then creates the windows and points the main port at that terminal. Stop undoes these steps, and
 * the helpers click board buttons, run a write to its end, and read the in-memory log and recorded
 * boxes.
 */
#include "BootRig.h"

#include "Clock.h"
#include "CommX.h"
#include "Startup.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"

#include <QDir>
#include <QFile>

#include <cstdlib>

QString BootWorld::Start(double clockSpeed) {
  work_ = std::make_unique<QTemporaryDir>();
  program_ = std::make_unique<QTemporaryDir>();
  // Each early return gives BootRig::SetUp a non-empty text, which fails its assertion.
  if (!work_->isValid() || !program_->isValid()) return QStringLiteral("no scratch folders");
  oldDir_ = QDir::currentPath();
  if (!QDir::setCurrent(work_->path())) return QStringLiteral("cannot enter the scratch folder");
  // The overwrite flag 1 replaces any value already set; Stop unsets the variable.
  setenv("ZT9300_PROGRAM_DIR", program_->path().toLocal8Bit().constData(), 1);
  // Start-up finds the writer and its images present and unpacks nothing.
  if (!QDir(program_->path()).mkpath(QStringLiteral("varivurw"))) return QStringLiteral("no varivurw");
  for (const char* name : {"ZT9300KWriterCmd2507A", "2507A.Z93", "2507A_Cyclone10.Z93"}) {
    QFile f(program_->filePath(QStringLiteral("varivurw/") + QLatin1String(name)));
    if (!f.open(QIODevice::WriteOnly)) return f.fileName();
    f.write("present");
  }
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
  platform::rig::ClearMessageBoxes();
  platform::SetClockSpeed(clockSpeed);

  pty_ = std::make_unique<PtyPair>();
  sim_ = std::make_unique<sim::SimReceiver>(pty_->MasterFd());
  sim_->SetMode(sim::SimReceiver::Mode::Boot);
  updater::CreateWindows();
  if (FormMain == nullptr || FormSHBoot == nullptr || FormMain->CommX1 == nullptr) return QStringLiteral("no windows");
  FormMain->CommX1->SetPortNo(pty_->PortNumber());
  FormMain->SerialNumberEdit->setText(QStringLiteral("12345678"));
  // Clearing again drops any box recorded while the windows were created, so every test starts
  // with an empty BoxTexts.
  platform::rig::ClearMessageBoxes();
  return {};
}

void BootWorld::Stop() {
  updater::DestroyWindows();
  updater::ClearQuitRequest();
  sim_.reset();
  pty_.reset();
  platform::SetClockSpeed(1.0);
  unsetenv("ZT9300_PROGRAM_DIR");
  // The old folder is restored only when Start got far enough to record it.
  if (!oldDir_.isEmpty()) QDir::setCurrent(oldDir_);
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
  platform::rig::OnMessageBoxOpened(nullptr);
}

void BootWorld::ChooseBoard(int board) {
  switch (board) {
    case 0: FormMain->MainBoardBitBtnClick(); break;
    case 1: FormMain->DecoderBitBtnClick(); break;
    // Any number other than 0 or 1 clicks the panel button.
    default: FormMain->PanelBitBtnClick(); break;
  }
}

bool BootWorld::WriteAndWait(int realTimeoutMs) {
  FormSHBoot->WriteButtonClick();
  return platform::rig::WaitUntil(
      [] { return FormSHBoot->BootState == 0 && platform::rig::OpenMessageBoxCount() == 0; }, realTimeoutMs);
}

QStringList BootWorld::LogFrom(const QString& first) {
  QStringList texts;
  for (const QString& line : GeneralLog) texts << WithoutStamp(line);
  // lastIndexOf takes the newest exact match, so a line logged many times, such as a WRITE click,
  // yields only the latest run; no match gives an empty list.
  int at = static_cast<int>(texts.lastIndexOf(first));
  return at < 0 ? QStringList{} : texts.mid(at);
}

QStringList BootWorld::SavedGeneralLog() const {
  // The log file is read from the scratch working folder that Start entered.
  return UpdaterRig::SavedLogTexts(work_->filePath(QStringLiteral("ZT9300Updater_Log.txt")));
}

QStringList BootWorld::BoxTexts() {
  QStringList texts;
  for (const auto& box : platform::rig::MessageBoxes()) texts << box.text;
  return texts;
}
