/*
 * Runs the tests under a QApplication, defaulting Qt to its offscreen platform so no display is
 * needed.
 */
#include <QApplication>
#include <gtest/gtest.h>

#include "test_run.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return movaro::test_support::runAllTests(argv[0]);
}
