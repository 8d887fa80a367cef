/*
 * Reads test-only fault settings from environment variables and acts them out during a run.
 * fromEnvironment fills a TestKnobs, or leaves every knob at its default when
 * MOVARO_CORE_TEST_ONLY names another command. interrupt applies the knobs in a fixed order:
 * panic, then signal, then hang, then exit code. finish flushes output and can leave a child
 * process holding the output streams open.
 */
#include "test_knobs.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "text_util.h"

namespace movaro::standin {

namespace {
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<int> envInt(const char* name) {
  const auto text = env(name);
  if (!text) return std::nullopt;
  const auto value = parseInteger(trim(*text));
  // Text that is not an integer, or a value outside plus or minus one million, counts as unset.
  if (!value || *value < -1000000 || *value > 1000000) return std::nullopt;
  return static_cast<int>(*value);
}

bool envFlag(const char* name) {
  const auto text = env(name);
  // A flag is set when its value is non-empty and not "0".
  return text && !text->empty() && *text != "0";
}
}  // namespace

TestKnobs TestKnobs::fromEnvironment(std::string_view command) {
  TestKnobs knobs;
  // An empty ONLY variable leaves the knobs applying to every command.
  if (const auto only = env("MOVARO_CORE_TEST_ONLY"); only && !only->empty() && *only != command) return knobs;
  knobs.exitCode = envInt("MOVARO_CORE_TEST_EXIT");
  knobs.stdoutText = env("MOVARO_CORE_TEST_STDOUT").value_or("");
  knobs.stderrText = env("MOVARO_CORE_TEST_STDERR").value_or("");
  knobs.signal = envInt("MOVARO_CORE_TEST_SIGNAL");
  knobs.hang = envFlag("MOVARO_CORE_TEST_HANG");
  knobs.panic = envFlag("MOVARO_CORE_TEST_PANIC");
  knobs.noDone = envFlag("MOVARO_CORE_TEST_NO_DONE");
  knobs.holdOutputSeconds = envInt("MOVARO_CORE_TEST_HOLD_OUTPUT_SEC").value_or(0);
  return knobs;
}

std::optional<int> TestKnobs::interrupt() const {
  if (panic) throw std::logic_error("test knob: simulated internal fault");
  if (signal && *signal > 0) {
    // stdio is flushed first so text already written reaches the pipes before the signal ends the
    // process.
    std::fflush(nullptr);
    ::signal(*signal, SIG_DFL);
    ::raise(*signal);
  }
  if (hang) {
    std::fflush(nullptr);
    while (true) ::pause();
  }
  if (exitCode) {
    std::fputs(stdoutText.c_str(), stdout);
    std::fputs(stderrText.c_str(), stderr);
    return finish(*exitCode);
  }
  return std::nullopt;
}

int TestKnobs::finish(int exitCode) const {
  std::fflush(nullptr);
  if (holdOutputSeconds > 0) {
    // A grandchild inherits standard output and error and keeps them open after the exit.
    const pid_t pid = ::fork();
    // In the child: stdin is closed so only the output streams stay held, and _exit skips flushing
    // the buffers already flushed above.
    if (pid == 0) {
      ::close(STDIN_FILENO);
      ::sleep(static_cast<unsigned>(holdOutputSeconds));
      ::_exit(0);
    }
  }
  return exitCode;
}

}  // namespace movaro::standin
