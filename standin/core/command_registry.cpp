/*
 * Holds every registered command in one function-local static vector, so registrars in other files
 * can add to it during static initialisation in any order. registeredCommands sorts it by name in
 * place; findCommand scans it and returns the first match or null.
 */
#include "command_registry.h"

#include <algorithm>

namespace movaro::standin {

namespace {
std::vector<CommandInfo>& registry() {
  static std::vector<CommandInfo> commands;
  return commands;
}
}  // namespace

void registerCommand(CommandInfo info) { registry().push_back(info); }

const std::vector<CommandInfo>& registeredCommands() {
  auto& commands = registry();
  std::sort(commands.begin(), commands.end(),
            [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; });
  return commands;
}

const CommandInfo* findCommand(std::string_view name) {
  for (const auto& command : registry()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace movaro::standin
