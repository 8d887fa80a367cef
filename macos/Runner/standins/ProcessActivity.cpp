/*
 * Records process activities in activity.json through macsim's JSON state store. begin takes the
 * next token from a per-object counter, appends an entry tagged with this process's id, and
 * answers the token only when the update did not throw. end removes entries matching both this
 * process's id and the token, leaving those of other processes untouched.
 */
#include "ProcessActivity.h"

#include <unistd.h>

#include "macsim/json_state.h"
#include "macsim/state_store.h"

namespace movaro::runner {

namespace {

constexpr const char* kFile = "activity.json";

// The only option maps to its enumerator's name; the empty string is answered only outside the
// switch.
const char* nameOf(ProcessActivity::Options options) {
  switch (options) {
    case ProcessActivity::Options::userInitiatedAllowingIdleSystemSleep:
      return "userInitiatedAllowingIdleSystemSleep";
  }
  return "";
}

// Entries of other processes stay; this process's are told apart by pid and token.
bool isOurs(const nlohmann::ordered_json& entry, ProcessActivity::Token token) {
  return entry.value("pid", 0LL) == static_cast<long long>(::getpid()) && entry.value("token", 0ULL) == token;
}

}  // namespace

std::optional<ProcessActivity::Token> MacsimProcessActivity::begin(Options options, const QString& reason) {
  // The token is used up even when the write fails, so a token is never handed out twice; the
  // first is 1.
  const Token token = next_++;
  try {
    macsim::updateJsonState(macsim::StateStore(root_), kFile, [&](nlohmann::ordered_json& state) {
      auto& list = state["activities"];
      if (!list.is_array()) list = nlohmann::ordered_json::array();
      list.push_back({{"token", token},
                      {"pid", static_cast<long long>(::getpid())},
                      {"options", nameOf(options)},
                      {"reason", reason.toStdString()}});
      return true;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return token;
}

void MacsimProcessActivity::end(Token token) {
  try {
    macsim::updateJsonState(macsim::StateStore(root_), kFile, [&](nlohmann::ordered_json& state) {
      auto it = state.find("activities");
      if (it == state.end() || !it->is_array()) return false;
      auto& list = *it;
      const auto before = list.size();
      for (auto e = list.begin(); e != list.end();) e = isOurs(*e, token) ? list.erase(e) : e + 1;
      // Answers whether anything was removed; an unknown or already ended token removes nothing.
      return list.size() != before;
    });
  } catch (const std::exception&) {
    // The record stays behind; the system would drop the activity with the process anyway.
  }
}

}  // namespace movaro::runner
