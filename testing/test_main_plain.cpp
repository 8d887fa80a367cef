#include <gtest/gtest.h>

#include "test_run.h"

// Tests of programs without Qt (the helper, the stand-ins).
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return movaro::test_support::runAllTests(argv[0]);
}
