// GoogleTest with a QApplication around it; the screens run on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "setup/ScreenWidgets.h"

using namespace tg::setup;

int main(int argc, char** argv) {
  // Listing the tests at build time happens outside ctest's environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // As the application sets it.
  useSystemFontSize(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
