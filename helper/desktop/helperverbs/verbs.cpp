/*
 * Answers the relayed verbs of the helper's socket protocol by calling the Backend and turning its
 * results into plain replies: ok or fail, up,down rates, or JSON text. Do looks the verb up in
 * kRelayed and gives nullopt for any other verb. A urltest starts a background run that the
 * Tracker follows through Begin, Run and End, on the spawn hook when set or else on a detached
 * thread. Failures are logged, not returned.
 */
#include "desktop/helperverbs/verbs.h"

#include "cmd/orvo-helper/log.h"
#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/text.h"
#include "desktop/helperdelay/tracker.h"
#include "desktop/helperverbs/client.h"
#include "desktop/helperverbs/rate_sampler.h"
#include "desktop/helperverbs/verb_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace movaro::helper::helperverbs {
namespace {

// Runs a task with its escaping exceptions caught and logged under the task's name.
void guarded(const std::string& name, const std::function<void()>& task,
             const std::function<void(const std::string&)>& log) {
  // Nothing escapes, so a failing task cannot terminate the process from a detached thread.
  try {
    task();
  } catch (const std::exception& e) {
    log(name + " 异常: " + e.what());
  } catch (...) {
    log(name + " 异常: unknown");
  }
}

}  // namespace

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT steps past one code point or one ill-formed sequence; the latter gives a negative
    // value and its bytes are copied unchanged.
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    // u_tolower maps one code point to one, so "Rule" becomes "rule".
    U8_APPEND_UNSAFE(buf, n, u_tolower(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

void Verbs::log(const std::string& line) const {
  // The injected logf wins when set; otherwise the process log is used.
  if (logf) {
    logf(line);
  } else {
    logLine(line);
  }
}

const Verbs::Relayed Verbs::kRelayed[] = {
    {verb::stats, &Verbs::stats},
    {verb::delays, &Verbs::delays},
    {verb::exitIP, &Verbs::exitIP},
    {verb::setMode, &Verbs::setMode},
    {verb::urltest, &Verbs::urltest},
    {verb::unfixNode, &Verbs::unfixNode},
    {verb::switchNode, &Verbs::switchNode},
    {verb::currentProxy, &Verbs::currentProxy},
    {verb::urltestCancel, &Verbs::urltestCancel},
};

std::optional<std::string> Verbs::Do(const std::string& verb, const std::string& arg) {
  for (const auto& relayed : kRelayed) {
    // An exact, case-sensitive comparison; a match calls the member through its pointer.
    if (relayed.verb == verb) return (this->*relayed.answer)(arg);
  }
  return std::nullopt;
}

std::string Verbs::stats(const std::string&) {
  const auto totals = backend->Traffic();
  // On failure the sampler is not fed, so the next rate spans back to the last good sample.
  if (totals.error.failed()) return "0,0";
  const auto [up, down] =
      rate->Sample(totals.up, totals.down, now ? now() : std::chrono::steady_clock::now());
  return std::to_string(up) + "," + std::to_string(down);
}

std::string Verbs::delays(const std::string&) {
  return lat->Load();
}

std::string Verbs::exitIP(const std::string&) {
  return std::string();
}

std::string Verbs::setMode(const std::string& arg) {
  // Trimmed and lowercased, so " Global " is sent as "global".
  const auto mode = lowerCase(helpercfg::TrimSpace(arg));
  if (auto err = backend->SetMode(mode); err.failed()) {
    log("切模式失败(" + helpercfg::Quote(mode) + "):" + err.text);
    return "fail";
  }
  return "ok";
}

std::string Verbs::urltest(const std::string& arg) {
  // Reports ok even when Begin refused a duplicate run.
  startUrltest(arg);
  return "ok";
}

std::string Verbs::unfixNode(const std::string&) {
  if (auto err = backend->UnfixNode(); err.failed()) {
    log("取消固定节点失败:" + err.text);
    return "fail";
  }
  return "ok";
}

std::string Verbs::switchNode(const std::string& arg) {
  if (auto err = backend->SwitchNode(arg); err.failed()) {
    log("切节点失败(" + helpercfg::Quote(arg) + "):" + err.text);
    return "fail";
  }
  return "ok";
}

std::string Verbs::currentProxy(const std::string&) {
  const auto current = backend->CurrentProxy();
  // Any failure reads as an empty object; the keys go out as fixed, then now.
  if (current.error.failed()) return "{}";
  nlohmann::ordered_json object;
  object["fixed"] = current.fixed;
  object["now"] = current.now;
  try {
    return helpercfg::Encode(object);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string Verbs::urltestCancel(const std::string&) {
  lat->Cancel();
  return "ok";
}

void Verbs::startUrltest(const std::string& arg) {
  const auto names = helperdelay::ParsePriorityNames(arg);
  const auto [gen, started] = lat->Begin(names);
  // A run with the same names is already going.
  if (!started) return;
  // The logger holds a copy of this Verbs, not a pointer to it.
  auto logger = [self = *this](const std::string& line) { self.log(line); };
  auto task = [backend = backend, tracker = lat, names, gen = gen, logger] {
    struct EndOnExit {
      helperdelay::Tracker* tracker;
      uint64_t gen;
      // End runs on every way out of the task, early return and exceptions included, so the
      // tracker never stays running.
      ~EndOnExit() { tracker->End(gen); }
    } end{tracker, gen};
    const auto members = backend->GroupMembers();
    if (members.error.failed()) {
      logger("测速拿不到节点列表:" + members.error.text);
      return;
    }
    std::vector<std::string> nodes;
    for (const auto& m : members.names) {
      // Empty names and auto are dropped before prioritising.
      if (!m.empty() && m != "auto") nodes.push_back(m);
    }
    tracker->Run(
        helperdelay::PrioritizeMembers(nodes, names), gen,
        [&backend](const std::string& name) {
          const auto result = backend->ProbeDelay(name);
          return helperdelay::ProbeResult{result.delayMs, result.error.text};
        },
        logger);
  };
  const std::string name = "helper.urltest";
  try {
    if (spawn) {
      spawn(name, std::move(task));
    } else {
      // Without a spawn hook the task runs on a detached thread under guarded.
      std::thread([name, task = std::move(task), logger] { guarded(name, task, logger); }).detach();
    }
  } catch (const std::exception& e) {
    // Without its task the run can never end by itself.
    lat->End(gen);
    log(name + " 异常: " + e.what());
  }
}

}  // namespace movaro::helper::helperverbs
