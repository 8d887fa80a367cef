/*
 * Entry point of movaro-core. It takes the command name from the first argument, looks it up among
 * the commands registered with MOVARO_CORE_COMMAND, and runs it with the remaining arguments,
 * returning that command's exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "command_registry.h"

namespace {

void printUsage(std::FILE* out) {
  std::fputs("usage: movaro-core <command> [options]\n\nStand-in for the proxy engine. Commands:\n", out);
  std::fputs("  --help                 show this text\n", out);
  for (const auto& command : movaro::standin::registeredCommands()) {
    // The '.*' precision prints each name and summary by size, so neither needs a terminating NUL.
    // The name is padded to 22 columns to align the summaries.
    std::fprintf(out, "  %-22.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("movaro-core: no command given\n", stderr);
    printUsage(stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    printUsage(stdout);
    return 0;
  }
  if (const auto* command = movaro::standin::findCommand(first)) {
    // Only the arguments after the command name are passed on.
    return command->run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "movaro-core: unknown argument: %s\n", argv[1]);
  std::fputs("run 'movaro-core --help' for the list of commands\n", stderr);
  return 2;
}
