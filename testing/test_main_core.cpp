#include <QCoreApplication>
#include <gtest/gtest.h>

#include "test_run.h"

// Tests run with an application object so that code posting to the event loop
// or reading application properties behaves as in the program.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return movaro::test_support::runAllTests(argv[0]);
}
