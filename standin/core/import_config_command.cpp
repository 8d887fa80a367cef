/*
 * Registers the -import-config command. It reads a whole configuration from standard input, passes
 * it to importConfig, and prints the resulting JSON as one line on standard output. The work runs
 * inside runGuarded. Test knobs read from the environment may stop the run after the input is
 * read, and may adjust the final exit code.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_guard.h"
#include "command_registry.h"
#include "config_import.h"
#include "test_knobs.h"
#include "text_util.h"
#include "user_error.h"

namespace movaro::standin {
namespace {

constexpr const char* kCommand = "-import-config";

int importConfigCommand(const std::vector<std::string>& args) {
  return runGuarded(kCommand, [&] {
    if (!args.empty()) throw UserError("-import-config 不接受参数，配置从标准输入读入");
    const std::string text = readAllFromFd(STDIN_FILENO);
    const auto knobs = TestKnobs::fromEnvironment(kCommand);
    if (auto code = knobs.interrupt()) return *code;

    // Invalid UTF-8 in strings is replaced rather than thrown, so the dump cannot fail once the
    // import has succeeded.
    const std::string answer =
        importConfig(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    return knobs.finish(0);
  });
}

}  // namespace
}  // namespace movaro::standin

MOVARO_CORE_COMMAND("-import-config", "a full configuration (JSON or YAML) on standard input -> outbounds and warnings",
                    movaro::standin::importConfigCommand);
