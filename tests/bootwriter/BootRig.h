// The whole updater in a scratch working directory, its port on a pseudo-
// terminal with the simulated receiver at the far end, the clock sped up.
#pragma once

#include "MessageBox.h"
#include "PtyPair.h"
#include "SimReceiver.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

class BootRig : public ::testing::Test {
 protected:
  static constexpr double kClockSpeed = 20.0;

  void SetUp() override;
  void TearDown() override;

  // Shows the writer window for a board through the main window's button.
  void ChooseBoard(int board);
  // WRITE START, then waits (real time) until the write has ended and no box
  // is open. False when it did not end in time.
  bool WriteAndWait(int realTimeoutMs = 60000);

  // The general log's texts (stamps off) from the last line equal to `first`.
  static QStringList LogFrom(const QString& first);
  static QStringList BoxTexts();

  QTemporaryDir work_;
  QTemporaryDir program_;
  QString oldDir_;
  std::unique_ptr<PtyPair> pty_;
  std::unique_ptr<sim::SimReceiver> sim_;
};

void PrintTo(const QString& text, std::ostream* out);
