// The whole updater in a scratch working directory, its port on a pseudo-
// terminal with the simulated receiver at the far end, the clock sped up.
#pragma once

#include "MessageBox.h"
#include "PtyPair.h"
#include "SimReceiver.h"
#include "UpdaterRig.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// The world without the test framework, for benchmarks too. Start returns an
// empty text when all is set up, else what failed.
class BootWorld {
 public:
  QString Start(double clockSpeed);
  void Stop();

  // Shows the writer window for a board through the main window's button.
  void ChooseBoard(int board);
  // WRITE START, then waits (real time) until the write has ended and no box
  // is open. False when it did not end in time.
  bool WriteAndWait(int realTimeoutMs = 60000);

  // The general log's texts (stamps off) from the last line equal to `first`.
  static QStringList LogFrom(const QString& first);
  // The general log's texts as the last save left it on disk.
  QStringList SavedGeneralLog() const;
  static QStringList BoxTexts();

  std::unique_ptr<QTemporaryDir> work_;
  std::unique_ptr<QTemporaryDir> program_;
  QString oldDir_;
  std::unique_ptr<PtyPair> pty_;
  std::unique_ptr<sim::SimReceiver> sim_;
};

class BootRig : public ::testing::Test, protected BootWorld {
 protected:
  static constexpr double kClockSpeed = 10.0;

  void SetUp() override { ASSERT_EQ(Start(kClockSpeed), QString()); }
  void TearDown() override { Stop(); }
};

