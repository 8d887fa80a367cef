// The program that skip_report_test.sh runs under CTest: a test that passes, one that skips, one
// that skips for want of what CI has, and one that fails.
#include <gtest/gtest.h>

#include "test_run.h"

TEST(Fixture, Passes) { EXPECT_EQ(std::string("a") + "b", "ab"); }

TEST(Fixture, Skips) { GTEST_SKIP() << "the fixture's own reason"; }

TEST(Fixture, SkipsWithoutWhatCiHas) { MOVARO_SKIP_WITHOUT(false, "something CI has"); }

TEST(Fixture, Fails) { ADD_FAILURE() << "failed on purpose"; }
