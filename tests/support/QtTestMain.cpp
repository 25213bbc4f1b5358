#include "Application.h"
#include "MessageBox.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // CTest sets the platform too, but a test program run by hand must not need
  // a display either.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  platform::Application app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ZT9300Updater"));
  platform::rig::RecordMessageBoxes();
  return RUN_ALL_TESTS();
}
