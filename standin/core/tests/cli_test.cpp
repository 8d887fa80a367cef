/*
 * Runs the built engine as a subprocess and checks its help text, its exit codes and its messages
 * for bad arguments.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct RunResult {
  int exitCode = -1;
  std::string output;
};

// Runs the built engine with the given arguments; standard error is folded into the output.
RunResult runCore(const std::string& args) {
  RunResult result;
  // Folding stderr into the pipe lets the tests find error messages in the output.
  const std::string command = std::string(MOVARO_CORE_PATH) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 512> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // Any run that does not end with a normal exit reads as exit code -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(MovaroCoreCli, HelpListsUsageAndSucceeds) {
  const auto result = runCore("--help");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("usage: movaro-core"), std::string::npos);
}

TEST(MovaroCoreCli, RejectsUnknownOrMissingArguments) {
  const auto unknown = runCore("--frobnicate");
  // Exit code 2 marks a usage error, for both unknown and missing arguments.
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.output.find("unknown argument: --frobnicate"), std::string::npos);

  const auto none = runCore("");
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.output.find("no command given"), std::string::npos);
}

}  // namespace
