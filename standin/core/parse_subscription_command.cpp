/*
 * Implements -parse-subscription. It reads a subscription body from standard input and converts it
 * with readSubscriptionText. Each skipped entry is reported on standard error, and the outbounds
 * are printed as one JSON array line on standard output.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_guard.h"
#include "command_registry.h"
#include "subscription_text.h"
#include "test_knobs.h"
#include "text_util.h"
#include "user_error.h"

namespace movaro::standin {
namespace {

constexpr const char* kCommand = "-parse-subscription";

int parseSubscription(const std::vector<std::string>& args) {
  return runGuarded(kCommand, [&] {
    if (!args.empty()) throw UserError("-parse-subscription 不接受参数，订阅内容从标准输入读入");
    const std::string body = readAllFromFd(STDIN_FILENO);
    const auto knobs = TestKnobs::fromEnvironment(kCommand);
    if (auto code = knobs.interrupt()) return *code;

    const SubscriptionText text = readSubscriptionText(body);
    for (const std::string& reason : text.skipped) std::fprintf(stderr, "跳过%s\n", reason.c_str());
    // An empty result is a user error even when entries were found. The message tells an input
    // with no links apart from one where every link was skipped.
    if (text.outbounds.empty()) {
      throw UserError(text.entries == 0 ? "订阅里没有分享链接"
                                        : "订阅里的 " + std::to_string(text.entries) + " 条链接都无法识别");
    }
    const std::string answer = text.outbounds.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    return knobs.finish(0);
  });
}

}  // namespace
}  // namespace movaro::standin

MOVARO_CORE_COMMAND("-parse-subscription", "share links on standard input -> JSON array of outbounds",
                    movaro::standin::parseSubscription);
