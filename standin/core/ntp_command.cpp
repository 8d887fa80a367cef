/*
 * Implements -ntp. It parses the server list and time-out options, then queries every server by
 * SNTP, each on its own detached thread. It prints one JSON line holding the first successful
 * answer or, when none succeeds, the collected failures. The threads and the waiting command share
 * a Race through a shared_ptr, so a thread that finishes after the command has moved on still
 * finds the state alive. The knob check runs after parsing and before any query is sent.
 */
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_guard.h"
#include "command_registry.h"
#include "link_url.h"
#include "sntp_client.h"
#include "test_knobs.h"
#include "text_util.h"
#include "user_error.h"

namespace movaro::standin {
namespace {

using nlohmann::ordered_json;

constexpr const char* kCommand = "-ntp";
constexpr const char* kDefaultServers = "time.apple.com,time.cloudflare.com,pool.ntp.org,time.google.com";
constexpr int kDefaultTimeoutSec = 3;
constexpr int kNtpPort = 123;

// Shared by the waiting command and the query threads. Every field is read or changed only under
// mutex, and changed is signalled after each thread reports.
struct Race {
  std::mutex mutex;
  std::condition_variable changed;
  int pending = 0;
  std::optional<ordered_json> winner;
  std::vector<std::string> failures;
};

void printLine(const ordered_json& line) {
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int ntp(const std::vector<std::string>& args) {
  return runGuarded(kCommand, [&] {
    std::string serverList = kDefaultServers;
    int timeoutSec = kDefaultTimeoutSec;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-ntp-servers" && i + 1 < args.size()) {
        serverList = args[++i];
      } else if (args[i] == "-ntp-timeout-sec" && i + 1 < args.size()) {
        const auto value = parseInteger(args[++i]);
        // The time-out must be 1 to 60 seconds. A flag given twice takes its last value.
        if (!value || *value < 1 || *value > 60) throw UserError("-ntp-timeout-sec 需要 1 到 60 之间的整数");
        timeoutSec = static_cast<int>(*value);
      } else {
        throw UserError("用法：movaro-core -ntp [-ntp-servers a,b:port,...] [-ntp-timeout-sec N]");
      }
    }
    std::vector<HostPort> servers;
    for (const std::string& item : splitOn(serverList, ',')) {
      // Empty items, as from 'a,,b' or a trailing comma, are skipped rather than rejected.
      if (trim(item).empty()) continue;
      auto server = splitHostPort(item, kNtpPort);
      if (!server) throw UserError("NTP 服务器地址无效：" + std::string(trim(item)));
      servers.push_back(*server);
    }
    if (servers.empty()) throw UserError("没有给出 NTP 服务器");
    const auto knobs = TestKnobs::fromEnvironment(kCommand);
    if (auto code = knobs.interrupt()) return *code;

    // All servers at once: the caller waits only one time-out plus a little for the whole run.
    auto race = std::make_shared<Race>();
    race->pending = static_cast<int>(servers.size());
    for (const HostPort& server : servers) {
      std::thread([race, server, timeoutSec] {
        const auto answer = querySntp(server.host, server.port, std::chrono::seconds(timeoutSec));
        // A host containing ':' is an IPv6 address and gets brackets, as in '[::1]:123'.
        const std::string label = (server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host) +
                                  ":" + std::to_string(server.port);
        std::lock_guard lock(race->mutex);
        --race->pending;
        // Only the first success becomes the winner. Later successes are dropped and are not
        // listed as failures.
        if (answer.ok && !race->winner) {
          ordered_json line;
          line["ok"] = true;
          // The offset is rounded to microseconds, so 0.12345678 becomes 0.123457. The round-trip
          // count is divided by 1000 and rounded to a whole number.
          line["seconds"] = std::round(answer.offsetSeconds * 1e6) / 1e6;
          line["server"] = label;
          line["rtt_ms"] = std::llround(static_cast<double>(answer.roundTrip.count()) / 1000.0);
          race->winner = line;
        } else if (!answer.ok) {
          race->failures.push_back(label + " " + answer.reason);
        }
        race->changed.notify_all();
      }).detach();
    }
    std::unique_lock lock(race->mutex);
    // Waits until there is a winner or every thread has reported, but never longer than the
    // time-out plus 500 ms. Failures that arrive after the wait ends are missing from the message.
    race->changed.wait_for(lock, std::chrono::seconds(timeoutSec) + std::chrono::milliseconds(500),
                           [&] { return race->winner || race->pending == 0; });
    int code = 0;
    if (race->winner) {
      printLine(*race->winner);
    } else {
      std::string why = "no NTP server answered";
      for (size_t i = 0; i < race->failures.size(); ++i) why += (i == 0 ? ": " : "; ") + race->failures[i];
      printLine(ordered_json{{"ok", false}, {"err", why}});
      std::fprintf(stderr, "%s\n", why.c_str());
      code = 1;
    }
    // Read while the lock is still held, so it agrees with the winner or failures just printed.
    const bool stragglers = race->pending > 0;
    lock.unlock();
    code = knobs.finish(code);
    // Queries still in flight must not outlive the answer.
    if (stragglers) ::_exit(code);
    return code;
  });
}

}  // namespace
}  // namespace movaro::standin

MOVARO_CORE_COMMAND("-ntp", "[-ntp-servers list] [-ntp-timeout-sec N]: clock offset by SNTP, one JSON line",
                    movaro::standin::ntp);
