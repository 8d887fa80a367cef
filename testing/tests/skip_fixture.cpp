// The program that skip_report_test.sh runs under CTest: a test that passes, one that skips, one
// that skips for want of what CI has, and one that fails; with MOVARO_FIXTURE_SETUP set, a global
// environment whose set-up skips every test ("skip") or skips for want of what CI has ("needs").
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "test_run.h"

namespace {

class FixtureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* setup = std::getenv("MOVARO_FIXTURE_SETUP");
    if (!setup) return;
    if (std::strcmp(setup, "needs") == 0) MOVARO_SKIP_WITHOUT(false, "something CI has, for every test");
    GTEST_SKIP() << "the environment's own reason";
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new FixtureEnvironment);

}  // namespace

TEST(Fixture, Passes) { EXPECT_EQ(std::string("a") + "b", "ab"); }

TEST(Fixture, Skips) { GTEST_SKIP() << "the fixture's own reason"; }

TEST(Fixture, SkipsWithoutWhatCiHas) { MOVARO_SKIP_WITHOUT(false, "something CI has"); }

TEST(Fixture, Fails) { ADD_FAILURE() << "failed on purpose"; }
