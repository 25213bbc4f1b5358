#include "LauncherRig.h"

#include "Clock.h"
#include "MessageBox.h"
#include "Startup.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitVariVur.h"

#include <QPlainTextEdit>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace launchertest {

void LauncherRig::SetUp() {
  // mkdtemp fills in the trailing XXXXXX in place, so pattern then names the folder it created.
  std::string pattern = (fs::temp_directory_path() / "zt_launcher_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  // The program folder starts as the working directory, so VariVurDir is dir_/varivurw until
  // MoveProgramFolder changes it.
  program_ = dir_;
  before_ = fs::current_path();
  fs::current_path(dir_);
  // The program folder, where the main window unpacks, is the same folder.
  ::setenv("ZT9300_PROGRAM_DIR", dir_.c_str(), 1);
  fs::create_directory(VariVurDir());
  WriteFile(VariVurDir() / "2507A.Z93", "image 0\n");
  WriteFile(VariVurDir() / "2507A_Cyclone10.Z93", "image 1\n");
  WriteFakeWriter("exit 0\n");
  // A poll every 2007 clock ms is one every 40 real ms.
  platform::SetClockSpeed(50);
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK);
  platform::rig::ClearMessageBoxes();
}

void LauncherRig::TearDown() {
  // Releases any stand-in writer still waiting.
  for (const char* name : {"go", "go2", "go3"}) WriteFile(VariVurDir() / name, "");
  DestroyWindows();
  platform::SetClockSpeed(1);
  fs::current_path(before_);
  ::unsetenv("ZT9300_PROGRAM_DIR");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void LauncherRig::MoveProgramFolder(const std::string& name) {
  const fs::path old = VariVurDir();
  program_ = dir_ / name;
  fs::create_directories(program_);
  // The rename happens only when varivurw exists, so a test may move the folder after removing
  // varivurw.
  if (fs::exists(old)) fs::rename(old, VariVurDir());
  ::setenv("ZT9300_PROGRAM_DIR", program_.c_str(), 1);
}

void LauncherRig::CreateWindows() {
  updater::CreateWindows();
  updater::ClearQuitRequest();
  ASSERT_NE(FormMain, nullptr);
  ASSERT_NE(FormVariVur, nullptr);
  // GeneralLog entries before this index belong to earlier windows or start-up and are left out of
  // GeneralLogTexts.
  logStart_ = static_cast<int>(GeneralLog.size());
}

void LauncherRig::DestroyWindows() {
  if (FormMain == nullptr) return;
  // A test that ends in the middle of a run lets its writer finish first, so
  // that no child outlives the test.
  if (FormVariVur != nullptr) FormVariVur->NowCommandExecute = false;
  updater::DestroyWindows();
}

void LauncherRig::WriteFakeWriter(const std::string& body) {
  fs::path p = VariVurDir() / "ZT9300KWriterCmd2507A";
  WriteFile(p,
            "#!/bin/sh\n"
            "wait_for() { i=0; while [ ! -e \"$1\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; }\n"
            "line() { printf '%s: %s\\r\\n' \"$(date '+%Y/%m/%d %a %H:%M:%S')\" \"$1\" >> log.txt; }\n" +
                body);
  // owner_all replaces any earlier permissions, which makes the script executable for its shebang
  // line.
  fs::permissions(p, fs::perms::owner_all);
}

std::string LauncherRig::Stamped(const std::string& message) { return "2026/12/15 Tue 03:45:12: " + message + "\r\n"; }

void LauncherRig::CountPolls() {
  auto poll = FormVariVur->Timer1->OnTimer;
  // The old handler is kept by value and still called, so polls behave as before apart from the
  // count.
  FormVariVur->Timer1->OnTimer = [this, poll] {
    ++polls_;
    poll();
  };
}

bool LauncherRig::WaitFor(const std::function<bool()>& condition, int realMs) {
  return platform::rig::WaitUntil(condition, realMs);
}

bool LauncherRig::WaitPolls(int n) {
  // The target is fixed before waiting, e.g. polls_ 4 and n 2 waits for 6.
  const int target = polls_ + n;
  return WaitFor([&] { return polls_ >= target; });
}

QStringList LauncherRig::GeneralLogTexts() const {
  QStringList texts;
  for (int i = logStart_; i < GeneralLog.size(); ++i) texts.append(WithoutStamp(GeneralLog.at(i)));
  return texts;
}

QStringList LauncherRig::MemoLines(const QPlainTextEdit* memo) {
  QString text = memo->toPlainText();
  // A plain split of empty text would give one empty line, not none.
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void LauncherRig::WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string LauncherRig::ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace launchertest
