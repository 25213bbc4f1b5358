// A working directory of its own for each test, the four windows created in
// it as the updater creates them, and helpers to watch the decoder-board
// window's poll.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <ostream>

class QPlainTextEdit;

#include "UpdaterRig.h"  // readable QStrings and colours, stamp checks

namespace launchertest {

// A program folder's name that would change a shell command it were pasted
// into.
inline constexpr char kAwkwardFolder[] = "prog dir 'q\" $(touch injected); touch injected2 &";

class LauncherRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the four windows (the main window unpacks nothing when the three
  // files of varivurw are there already).
  void CreateWindows();
  void DestroyWindows();

  // The working directory, and varivurw in the program's folder (at first
  // the same folder).
  std::filesystem::path Dir() const { return dir_; }
  std::filesystem::path VariVurDir() const { return program_ / "varivurw"; }
  // Makes the folder `name` below the working directory the program's folder
  // and moves varivurw (if there) into it.
  void MoveProgramFolder(const std::string& name);

  // Puts a stand-in for the writer into varivurw: a /bin/sh script body. In
  // it, `wait_for NAME` waits (bounded) until the test makes varivurw/NAME,
  // and `line TEXT` appends TEXT to log.txt as the writer does.
  void WriteFakeWriter(const std::string& body);
  // A writer line as the writer stamps it.
  static std::string Stamped(const std::string& message);

  // Counts the decoder-board window's polls from now on.
  void CountPolls();
  int Polls() const { return polls_; }
  // Handles events until `condition` or a generous real-time limit.
  static bool WaitFor(const std::function<bool()>& condition, int realMs = 60000);
  // Waits for `n` more polls.
  bool WaitPolls(int n);

  // Entries added to the general log since the windows were created, each
  // without its time stamp.
  QStringList GeneralLogTexts() const;
  static QStringList MemoLines(const QPlainTextEdit* memo);

  static void WriteFile(const std::filesystem::path& p, const std::string& text);
  static std::string ReadFile(const std::filesystem::path& p);

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
  std::filesystem::path before_;
  int polls_ = 0;
  int logStart_ = 0;
};

}  // namespace launchertest
