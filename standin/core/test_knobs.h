#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movaro::standin {

// Faults that tests ask of a run through environment variables (see the README). Every knob
// applies to all commands unless MOVARO_CORE_TEST_ONLY names one ("-urltest", ...).
struct TestKnobs {
  std::optional<int> exitCode;  // MOVARO_CORE_TEST_EXIT
  std::string stdoutText;       // MOVARO_CORE_TEST_STDOUT (with the exit knob)
  std::string stderrText;       // MOVARO_CORE_TEST_STDERR (with the exit knob)
  std::optional<int> signal;    // MOVARO_CORE_TEST_SIGNAL
  bool hang = false;            // MOVARO_CORE_TEST_HANG
  bool panic = false;           // MOVARO_CORE_TEST_PANIC
  bool noDone = false;          // MOVARO_CORE_TEST_NO_DONE
  int holdOutputSeconds = 0;    // MOVARO_CORE_TEST_HOLD_OUTPUT_SEC

  static TestKnobs fromEnvironment(std::string_view command);

  // Called once the run has its input: throws for the panic knob, raises the signal, hangs, or
  // gives the exit code to end with; none when the run goes on normally.
  std::optional<int> interrupt() const;
  // Called with the run's exit code just before it ends; keeps the output open when asked.
  int finish(int exitCode) const;
};

}  // namespace movaro::standin
