#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace movaro::standin {

// One command-line run of the engine, chosen by its first argument ("-parse-subscription", "-c", ...).
// The function gets the arguments after the command word and returns the process exit code.
using CommandFn = int (*)(const std::vector<std::string>& args);

struct CommandInfo {
  std::string_view name;
  std::string_view summary;
  CommandFn run;
};

// Each command lives in its own file and registers itself with MOVARO_CORE_COMMAND, so that adding a
// run of the engine never touches the dispatch.
void registerCommand(CommandInfo info);
const std::vector<CommandInfo>& registeredCommands();
const CommandInfo* findCommand(std::string_view name);

struct CommandRegistrar {
  explicit CommandRegistrar(CommandInfo info) { registerCommand(info); }
};

}  // namespace movaro::standin

#define MOVARO_CORE_COMMAND_CONCAT2(a, b) a##b
#define MOVARO_CORE_COMMAND_CONCAT(a, b) MOVARO_CORE_COMMAND_CONCAT2(a, b)
#define MOVARO_CORE_COMMAND(name, summary, fn)                                                    \
  static const ::movaro::standin::CommandRegistrar MOVARO_CORE_COMMAND_CONCAT(commandRegistrar_, \
                                                                              __LINE__) {        \
    ::movaro::standin::CommandInfo { name, summary, fn }                                         \
  }
