#pragma once

// What every test program's main shares: how a run with skipped tests ends, and how a test
// says that this machine lacks something it needs.
#include <gtest/gtest.h>

namespace movaro::test_support {

// The exit status of a run in which nothing failed and some test skipped; CTest reports the
// program as skipped (SKIP_RETURN_CODE).
inline constexpr int kSkippedExitCode = 77;

// Runs the tests: a failure exits 1; a run with skipped tests and no failure exits
// kSkippedExitCode, naming them on the console and in the file $MOVARO_SKIP_LOG when it is set.
int runAllTests(const char* argv0);

// Whether this run is CI's (MOVARO_CI=1), whose machine has root, network namespaces and a file
// system with the immutable flag.
bool onCi();

}  // namespace movaro::test_support

// Skips the test when `held` is false, saying what it needs; under MOVARO_CI=1 it fails instead,
// since CI has what tests need.
#define MOVARO_SKIP_WITHOUT(held, what)                                                         \
  do {                                                                                          \
    if (!(held)) {                                                                              \
      if (::movaro::test_support::onCi()) GTEST_FAIL() << "CI must have it: " << (what);        \
      GTEST_SKIP() << (what);                                                                   \
    }                                                                                           \
  } while (false)
