/*
 * Implements the -urltest command. It reads a JSON configuration from a file or standard input,
 * turns each proxy node in outbounds into a connect target by following its detour chain, and then
 * measures TCP connect time on up to kParallel threads. Each node gets one JSON line, and a
 * summary line follows. targetsOf resolves every target before any thread starts. The workers
 * share an atomic index into the targets, one deadline, and an Output whose mutex keeps lines from
 * interleaving.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_guard.h"
#include "command_registry.h"
#include "tcp_probe.h"
#include "test_knobs.h"
#include "text_util.h"
#include "user_error.h"

namespace movaro::standin {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCommand = "-urltest";
// Stays below the 120 s after which App kills the run.
constexpr std::chrono::seconds kOverallBudget{100};
// Upper bound on worker threads; with fewer targets, fewer threads start.
constexpr int kParallel = 32;
// Most detours followed from one node; the next lookup after that marks the node as looping, so a
// self-detour ends too.
constexpr int kMaxDetourHops = 16;

// One line of output: either a host and port to connect to, or a problem reported with delay 0 and
// no probe.
struct Target {
  std::string node;
  std::string host;
  int port = 0;
  std::string problem;  // set when the node cannot be tested at all
};

// "name" wins over "tag". A blank or white-space-only value counts as absent, but a usable name is
// returned untrimmed.
std::string nameOf(const json& outbound) {
  for (const char* key : {"name", "tag"}) {
    const auto it = outbound.find(key);
    if (it != outbound.end() && it->is_string() && !trim(it->get<std::string>()).empty()) return it->get<std::string>();
  }
  return {};
}

// Any outbound whose string type is not one of these five counts as a node; one with no type does
// not.
bool isNode(const json& outbound) {
  const auto type = outbound.find("type");
  if (type == outbound.end() || !type->is_string()) return false;
  const std::string word = type->get<std::string>();
  return word != "direct" && word != "block" && word != "dns" && word != "selector" && word != "urltest";
}

// "server_port" wins over "port". A non-integer or out-of-range value falls through, and 0 means
// no usable port.
int portOf(const json& outbound) {
  for (const char* key : {"server_port", "port"}) {
    const auto it = outbound.find(key);
    if (it != outbound.end() && it->is_number_integer() && *it >= 1 && *it <= 65535) return it->get<int>();
  }
  return 0;
}

// A node's traffic leaves through its detour chain, so the first hop is what gets connected to.
std::vector<Target> targetsOf(const json& outbounds) {
  // emplace keeps the first outbound of a duplicated name. The pointers stay valid because
  // outbounds is not changed while they are used.
  std::map<std::string, const json*> byName;
  for (const auto& outbound : outbounds) {
    if (!outbound.is_object()) continue;
    const std::string name = nameOf(outbound);
    if (!name.empty()) byName.emplace(name, &outbound);
  }
  std::vector<Target> targets;
  for (const auto& outbound : outbounds) {
    if (!outbound.is_object() || !isNode(outbound)) continue;
    Target target;
    target.node = nameOf(outbound);
    if (target.node.empty()) continue;
    const json* hop = &outbound;
    // For example, if A detours to B and B detours to C, which has no detour, A is probed at C's
    // server and port.
    for (int hops = 0;; ++hops) {
      const auto detour = hop->find("detour");
      if (detour == hop->end() || !detour->is_string() || detour->get<std::string>().empty()) break;
      const auto next = byName.find(detour->get<std::string>());
      if (next == byName.end()) {
        target.problem = "detour not found";
        break;
      }
      if (hops >= kMaxDetourHops) {
        target.problem = "detour chain too long or looping";
        break;
      }
      hop = next->second;
    }
    if (target.problem.empty()) {
      const auto server = hop->find("server");
      target.port = portOf(*hop);
      // Server and port come from the last hop, not from the node being reported.
      if (server == hop->end() || !server->is_string() || trim(server->get<std::string>()).empty() || target.port == 0) {
        target.problem = "no server address or port";
      } else {
        target.host = std::string(trim(server->get<std::string>()));
      }
    }
    // Nodes with a problem are kept, so every named node gets a line.
    targets.push_back(std::move(target));
  }
  return targets;
}

struct Output {
  std::mutex mutex;
  void line(const json& object) {
    // The replace handler swaps invalid UTF-8 in names for replacement characters instead of
    // throwing. The text is built before locking, so the lock covers only the write.
    const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing after every line lets the reader see each result as soon as it is written.
    std::fflush(stdout);
  }
};

// A delay of 0 marks a failure, and reason is added only when it is non-empty.
json resultLine(const std::string& node, long long delayMs, const std::string& reason) {
  json line{{"node", node}, {"delay", delayMs}};
  if (!reason.empty()) line["reason"] = reason;
  return line;
}

int urltest(const std::vector<std::string>& args) {
  return runGuarded(kCommand, [&] {
    std::string path;
    for (size_t i = 0; i < args.size(); ++i) {
      // A repeated -c overrides the earlier one. A flag with no value after it falls through to
      // the usage error.
      if (args[i] == "-c" && i + 1 < args.size()) {
        path = args[++i];
      } else if (args[i] == "-clock-offset-ms" && i + 1 < args.size()) {
        // The offset corrects certificate dates; a TCP connect has none, so it is only checked.
        if (!parseInteger(args[++i])) throw UserError("-clock-offset-ms 需要一个整数");
      } else {
        throw UserError("用法：movaro-core -urltest -c <配置文件> [-clock-offset-ms N]");
      }
    }
    if (path.empty()) throw UserError("用法：movaro-core -urltest -c <配置文件> [-clock-offset-ms N]");
    std::string text;
    try {
      // "/dev/stdin" is read from the standard input descriptor directly instead of being opened
      // by path.
      text = path == "/dev/stdin" ? readAllFromFd(STDIN_FILENO) : readFileText(path);
    } catch (const std::runtime_error& error) {
      throw UserError(std::string("读不了配置文件：") + error.what());
    }
    const auto knobs = TestKnobs::fromEnvironment(kCommand);
    // When the test knobs ask for an early exit, their code ends the run before the configuration
    // is parsed.
    if (auto code = knobs.interrupt()) return *code;

    // With exceptions off, malformed text gives a discarded value instead of throwing.
    const json config = json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) throw UserError("配置不是 JSON 对象");
    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) throw UserError("配置里没有 outbounds");

    long long timeoutMs = 5000;
    if (const auto it = config.find("connect_timeout_ms"); it != config.end() && it->is_number_integer()) {
      // For example, 50 becomes 100 and 60000 becomes 30000. A non-integer value is ignored and
      // 5000 stays.
      timeoutMs = std::clamp<long long>(it->get<long long>(), 100, 30000);
    }
    const std::vector<Target> targets = targetsOf(*outbounds);
    Output output;
    std::atomic<size_t> next{0};
    std::atomic<bool> outOfTime{false};
    const auto deadline = Clock::now() + kOverallBudget;
    auto worker = [&] {
      while (true) {
        // fetch_add hands each index to exactly one worker, so no node is probed twice.
        const size_t index = next.fetch_add(1);
        if (index >= targets.size()) return;
        // Past the deadline, a worker stops without writing; the targets left over get no line and
        // the summary reports timeout.
        if (Clock::now() >= deadline) {
          outOfTime = true;
          return;
        }
        const Target& target = targets[index];
        if (!target.problem.empty()) {
          output.line(resultLine(target.node, 0, target.problem));
          continue;
        }
        const auto result = probeTcp(target.host, target.port, std::chrono::milliseconds(timeoutMs));
        if (result.ok) {
          // The elapsed count is divided by 1000 and rounded, with a floor of 1 so a success never
          // reads as the failure value 0. For example, 1499 gives 1, 1500 gives 2, and 300 gives
          // 1.
          const auto ms = std::max<long long>(1, std::llround(static_cast<double>(result.elapsed.count()) / 1000.0));
          output.line(resultLine(target.node, ms, {}));
        } else {
          output.line(resultLine(target.node, 0, result.reason));
        }
      }
    };
    std::vector<std::thread> workers;
    // With no targets, no thread starts and only the summary is written, with total 0.
    const int count = std::min<int>(kParallel, static_cast<int>(targets.size()));
    for (int i = 0; i < count; ++i) workers.emplace_back(worker);
    for (auto& thread : workers) thread.join();

    if (!knobs.noDone) {
      // total counts all targets, including any that the deadline kept from being probed.
      output.line(json{{"done", true}, {"total", targets.size()}, {"timeout", outOfTime.load()}});
    }
    return knobs.finish(0);
  });
}

}  // namespace
}  // namespace movaro::standin

MOVARO_CORE_COMMAND("-urltest", "-c <file|/dev/stdin> [-clock-offset-ms N]: TCP connect time of every node, JSON lines",
                    movaro::standin::urltest);
