/*
 * Runs GoogleTest with a listener that records each skipped test, then turns a run that has skips
 * but no failures into the skipped exit status. It prints a summary and can also append one line
 * per skip to a log file.
 */
#include "test_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace movaro::test_support {
namespace {

struct Skipped {
  std::string name;
  std::string reason;
};

// The reason the skip in `result` gave.
std::string skipReason(const ::testing::TestResult& result) {
  std::string reason;
  // The last skipped part wins, and a message that is just "Skipped" leaves the reason empty.
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    reason = part.message();
    // GoogleTest puts "Skipped" before the test's own words.
    if (reason.rfind("Skipped\n", 0) == 0) reason.erase(0, 8);
    if (reason == "Skipped") reason.clear();
  }
  // Newlines become spaces, so each skip fills exactly one console line and one log line.
  for (char& c : reason)
    if (c == '\n') c = ' ';
  return reason;
}

// Keeps every skipped test with the reason its skip gave.
class SkipRecorder : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult* result = info.result();
    // Passed and failed tests are ignored, and so is a missing result.
    if (!result || !result->Skipped()) return;
    skipped.push_back({std::string(info.test_suite_name()) + '.' + info.name(), skipReason(*result)});
  }

  std::vector<Skipped> skipped;
};

std::string baseName(const char* path) {
  // A null argv0 falls back to "test", and "/a/b/t" gives "t".
  const std::string whole = path ? path : "test";
  const auto slash = whole.rfind('/');
  return slash == std::string::npos ? whole : whole.substr(slash + 1);
}

}  // namespace

bool onCi() {
  const char* value = std::getenv("MOVARO_CI");
  // Only the exact value "1" counts; any other value, such as "true", does not.
  return value && std::strcmp(value, "1") == 0;
}

int runAllTests(const char* argv0) {
  auto* recorder = new SkipRecorder;  // the listener list owns it
  ::testing::UnitTest::GetInstance()->listeners().Append(recorder);
  // A failure returns 1 here, even when other tests skipped.
  if (RUN_ALL_TESTS() != 0) return 1;
  // A skip in a global environment's set-up runs no test at all, which GoogleTest reports as passed.
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const ::testing::TestResult& global = unit.ad_hoc_test_result();
  if (global.Skipped())
    recorder->skipped.insert(recorder->skipped.begin(), {"(global set-up)", skipReason(global)});
  if (recorder->skipped.empty()) return 0;
  const std::string program = baseName(argv0);
  const int passed = unit.successful_test_count();
  // After a global skip no test ran and none is recorded, so the count is the tests that were to
  // run minus those that passed: for example, 4 to run and 0 passed gives 4.
  const int skipped =
      global.Skipped() ? unit.test_to_run_count() - passed : static_cast<int>(recorder->skipped.size());
  std::printf("%s: %d test(s) skipped, %d passed; the program counts as skipped\n", program.c_str(), skipped,
              passed);
  FILE* log = nullptr;
  if (const char* path = std::getenv("MOVARO_SKIP_LOG"); path && *path) log = std::fopen(path, "a");
  for (const Skipped& s : recorder->skipped) {
    std::printf("  skipped %s: %s\n", s.name.c_str(), s.reason.c_str());
    if (log) std::fprintf(log, "%s %s: %s\n", program.c_str(), s.name.c_str(), s.reason.c_str());
  }
  if (log) std::fclose(log);
  std::fflush(stdout);
  return kSkippedExitCode;
}

}  // namespace movaro::test_support
