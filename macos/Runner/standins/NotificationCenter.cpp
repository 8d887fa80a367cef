/*
 * Simulates the notification centre over notifications.json in macsim's store. Reads go through
 * readJsonState and changes through updateJsonState with a lambda that edits the JSON state;
 * exceptions from either are caught and become a default answer or an error text. Completions are
 * never called inline but queued on this object's event loop by later, so callers see them only
 * after their call returns. add either files a calendar-triggered request under "pending" or
 * delivers it at once under "delivered", consulting frontmost_ and the delegate; removals are
 * logged under "removed", and click lets a delivered entry reach the delegate.
 */
#include "NotificationCenter.h"

#include "macsim/json_state.h"
#include "macsim/state_store.h"

namespace movaro::runner {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kFile = "notifications.json";

std::string str(const QString& s) {
  return s.toStdString();
}

// Replaces a missing or non-array value with an empty array so callers can push and erase without
// checks; the reference points into state and is invalidated when the object gains a key.
Json& listIn(Json& state, const char* key) {
  auto& list = state[key];
  if (!list.is_array()) list = Json::array();
  return list;
}

// Fields shared by pending and delivered entries; the sound is always "default".
Json contentOf(const NotificationRequest& r) {
  return Json{{"identifier", str(r.identifier)},
              {"title", str(r.title)},
              {"body", str(r.body)},
              {"thread", str(r.threadIdentifier)},
              {"sound", "default"}};
}

// A request replaces one with the same identifier, keeping its place at the end.
void replaceIn(Json& list, const QString& identifier, Json entry) {
  const auto id = str(identifier);
  // erase answers the next position, so every matching entry is removed, not only the first;
  // non-object entries are kept.
  for (auto it = list.begin(); it != list.end();)
    it = it->is_object() && it->value("identifier", std::string()) == id ? list.erase(it) : it + 1;
  list.push_back(std::move(entry));
}

// A missing "permission" or any other text, such as "Authorized" with a capital, answers
// notDetermined.
NotificationAuthorization authorizationOf(const Json& state) {
  const auto value = state.value("permission", std::string("notDetermined"));
  if (value == "authorized") return NotificationAuthorization::authorized;
  if (value == "denied") return NotificationAuthorization::denied;
  if (value == "provisional") return NotificationAuthorization::provisional;
  if (value == "ephemeral") return NotificationAuthorization::ephemeral;
  return NotificationAuthorization::notDetermined;
}

}  // namespace

MacsimNotificationCenter::MacsimNotificationCenter(std::filesystem::path macsimRoot, std::function<bool()> frontmost)
    : root_(std::move(macsimRoot)), frontmost_(std::move(frontmost)) {}

// Queued on this object's thread, so a completion runs after the current call returns.
void MacsimNotificationCenter::later(std::function<void()> job) {
  QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
}

// Unreadable state counts as not silent, so answers still go out.
bool MacsimNotificationCenter::silent() const {
  try {
    const auto state = macsim::readJsonState(macsim::StateStore(root_), kFile);
    return state.value("silent", false);
  } catch (const std::exception&) {
    return false;
  }
}

// A failed read answers notDetermined, still through the event loop.
void MacsimNotificationCenter::authorizationStatus(std::function<void(NotificationAuthorization)> completion) {
  auto status = NotificationAuthorization::notDetermined;
  try {
    status = authorizationOf(macsim::readJsonState(macsim::StateStore(root_), kFile));
  } catch (const std::exception&) {
  }
  later([completion = std::move(completion), status] { completion(status); });
}

void MacsimNotificationCenter::requestAuthorization(std::function<void(bool granted)> completion) {
  bool granted = false;
  try {
    macsim::updateJsonState(macsim::StateStore(root_), kFile, [&](Json& state) {
      auto status = authorizationOf(state);
      // The user is asked once; later requests answer what was decided.
      if (status == NotificationAuthorization::notDetermined) {
        // Only the first request decides, using "deny_requests"; the decision is written so later
        // reads see it.
        status = state.value("deny_requests", false) ? NotificationAuthorization::denied
                                                     : NotificationAuthorization::authorized;
        state["permission"] = status == NotificationAuthorization::denied ? "denied" : "authorized";
      }
      // A stored "provisional" or "ephemeral" also counts as granted, without changing the file.
      granted = status != NotificationAuthorization::denied && status != NotificationAuthorization::notDetermined;
      return true;
    });
  } catch (const std::exception&) {
  }
  // A failed update answers not granted.
  later([completion = std::move(completion), granted] { completion(granted); });
}

void MacsimNotificationCenter::pendingRequestIdentifiers(std::function<void(QStringList)> completion) {
  QStringList ids;
  bool quiet = false;
  try {
    const auto state = macsim::readJsonState(macsim::StateStore(root_), kFile);
    quiet = state.value("silent", false);
    if (const auto it = state.find("pending"); it != state.end() && it->is_array())
      for (const auto& entry : *it)
        if (entry.is_object()) ids << QString::fromStdString(entry.value("identifier", std::string()));
  } catch (const std::exception&) {
  }
  // In silent mode the completion is dropped and never called.
  if (quiet) return;
  later([completion = std::move(completion), ids] { completion(ids); });
}

void MacsimNotificationCenter::add(const NotificationRequest& request,
                                   std::function<void(std::optional<QString>)> completion) {
  // The knob is read once at the call, before any change, and decides every answer to this
  // request.
  const bool quiet = silent();
  // Also tolerates an empty completion.
  const auto answer = [this, quiet, completion = std::move(completion)](std::optional<QString> error) {
    if (quiet || !completion) return;
    later([completion, error] { completion(error); });
  };
  // A request with a trigger is only filed as pending; the store's exception text becomes the
  // completion's error.
  if (request.trigger) {
    try {
      macsim::updateJsonState(macsim::StateStore(root_), kFile, [&](Json& state) {
        auto entry = contentOf(request);
        const auto& t = *request.trigger;
        entry["trigger"] = Json{{"calendar", str(t.calendar)}, {"time_zone", str(t.timeZone)},
                                {"year", t.year},              {"month", t.month},
                                {"day", t.day},                {"hour", t.hour},
                                {"minute", t.minute},          {"second", t.second},
                                {"repeats", t.repeats}};
        replaceIn(listIn(state, "pending"), request.identifier, std::move(entry));
        return true;
      });
      answer(std::nullopt);
    } catch (const std::exception& e) {
      answer(QString::fromLocal8Bit(e.what()));
    }
    return;
  }
  // Delivered at once: in front, the delegate decides whether it is presented.
  const auto record = [this, request, answer](bool banner) {
    try {
      deliver(request, banner);
      answer(std::nullopt);
    } catch (const std::exception& e) {
      answer(QString::fromLocal8Bit(e.what()));
    }
  };
  // In front without a delegate: delivered with no banner. In front with one: its present answer
  // becomes the banner flag, and nothing is delivered until it answers. Otherwise, or without a
  // frontmost function: a banner.
  if (frontmost_ && frontmost_()) {
    if (!delegate_) return record(false);
    delegate_->willPresent(request, record);
  } else {
    record(true);
  }
}

// Exceptions from the store reach record, which turns them into the completion's error.
void MacsimNotificationCenter::deliver(const NotificationRequest& request, bool banner) {
  macsim::updateJsonState(macsim::StateStore(root_), kFile, [&](Json& state) {
    auto entry = contentOf(request);
    entry["banner"] = banner;
    replaceIn(listIn(state, "delivered"), request.identifier, std::move(entry));
    // A pending request of that identifier has become this one.
    auto& pending = listIn(state, "pending");
    for (auto it = pending.begin(); it != pending.end();)
      it = it->is_object() && it->value("identifier", std::string()) == str(request.identifier) ? pending.erase(it)
                                                                                                : it + 1;
    return true;
  });
}

void MacsimNotificationCenter::removePendingRequests(const QStringList& identifiers) {
  remove("pending", identifiers);
}

void MacsimNotificationCenter::removeDeliveredNotifications(const QStringList& identifiers) {
  remove("delivered", identifiers);
}

// Each asked identifier is logged under "removed" once per occurrence, even when no entry matched;
// a failed update is swallowed without report.
void MacsimNotificationCenter::remove(const char* list, const QStringList& identifiers) {
  try {
    macsim::updateJsonState(macsim::StateStore(root_), kFile, [&](Json& state) {
      // Both keys first: adding one to the ordered object moves the other.
      listIn(state, list);
      listIn(state, "removed");
      // References are taken only after both keys exist, so neither is moved afterwards.
      auto& entries = state[list];
      auto& removed = state["removed"];
      for (const auto& id : identifiers) {
        for (auto it = entries.begin(); it != entries.end();)
          it = it->is_object() && it->value("identifier", std::string()) == str(id) ? entries.erase(it) : it + 1;
        removed.push_back(Json{{"identifier", str(id)}, {"from", list}});
      }
      return true;
    });
  } catch (const std::exception&) {
  }
}

// A failed read counts as not delivered; the delegate's completion is given an empty function.
bool MacsimNotificationCenter::click(const QString& identifier) {
  bool delivered = false;
  try {
    const auto state = macsim::readJsonState(macsim::StateStore(root_), kFile);
    if (const auto it = state.find("delivered"); it != state.end() && it->is_array())
      for (const auto& entry : *it)
        if (entry.is_object() && entry.value("identifier", std::string()) == str(identifier)) delivered = true;
  } catch (const std::exception&) {
  }
  if (!delivered || !delegate_) return false;
  delegate_->didReceive(identifier, [] {});
  return true;
}

}  // namespace movaro::runner
