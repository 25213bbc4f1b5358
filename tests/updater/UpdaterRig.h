// A rig that runs the whole updater in a scratch working directory with a
// scratch program folder, so that logs, the marker file and varivurw never
// touch the build tree.
#pragma once

#include "MessageBox.h"

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

class UpdaterRig : public ::testing::Test {
 public:
  // The lines of the log file at `path` as its last save left it, with their
  // time stamps checked and taken off (none when it cannot be read).
  static QStringList SavedLogTexts(const QString& path);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the four windows as the program does.
  void StartUpdater();
  // Destroys them (the main window last), as the end of the run does.
  void StopUpdater();

  // Puts the three unpacked files into varivurw of the program folder, so
  // that start-up has nothing to unpack.
  void PrepareUnpackedFiles();

  QString WorkPath(const QString& name) const;
  QString ProgramPath(const QString& name) const;
  static void WriteFile(const QString& path, const QByteArray& bytes);
  static QByteArray ReadFile(const QString& path);

  // The lines of a log file with their time stamps checked and taken off.
  QStringList LogFileTexts(const QString& fileName) const;
  // The same for the general log in memory.
  static QStringList GeneralLogTexts();

  // The boxes shown so far, after any log notice still queued has been shown.
  static std::vector<QString> BoxTexts();

  QTemporaryDir work_;
  QTemporaryDir program_;
  QString oldDir_;
  bool started_ = false;
};

// Readable QStrings and colours in test failures.
void PrintTo(const QString& text, std::ostream* out);
void PrintTo(const QColor& colour, std::ostream* out);

// The general log of the working directory becomes a folder: every save of
// it fails from now on (the file cannot be replaced), as a disk would refuse.
bool GeneralLogBecomesAFolder();

// Takes the "yyyy/mm/dd hh:nn:ss.zzz " stamp off a log line; fails the test
// when the line does not begin with one.
QString WithoutStamp(const QString& line);
