/*
 * Turns bridge/notify calls into requests on a NotificationCenter and serves as that center's
 * delegate. LocalNotificationRules parses channel maps into Items, and handle dispatches each
 * method. "schedule" calls become batches in a queue that run one after another. Each batch ends
 * when its own done fires or when the batchLimit timer fires, whichever comes first. Weak copies
 * of the shared bool life_ make center and timer callbacks that arrive after destruction do
 * nothing.
 */
#include "LocalNotifications.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QPointer>
#include <QTimeZone>

#include "Workspace.h"
#include "channels/method_call.h"
#include "channels/method_channel.h"
#include "channels/method_result.h"
#include "core/async/scheduler.h"

namespace movaro::runner {

namespace LocalNotificationRules {

namespace {

// Only a string value counts; a missing key or a value of another type gives `fallback`.
QString textOr(const channels::Value& map, const char* key, const QString& fallback) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

}  // namespace

// Matches the bare identifier and any dotted suffix such as "subscription.expiry.7", but not
// "subscription.expiryX".
bool isExpiryIdentifier(const QString& id) {
  return id == QLatin1String("subscription.expiry") || id.startsWith(QLatin1String("subscription.expiry."));
}

// Needs an object with a non-empty string "id". Title and body default to empty, and a fireAtMs
// that is missing or not a number stays unset.
std::optional<Item> item(const channels::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const QString id = textOr(value, "id", QString());
  if (id.isEmpty()) return std::nullopt;
  Item out;
  out.id = id;
  out.title = textOr(value, "title", QString());
  out.body = textOr(value, "body", QString());
  // Without a "group", expiry identifiers go into the expiry group and everything else into
  // "tunnel.alert".
  out.group = textOr(value, "group",
                     isExpiryIdentifier(id) ? QStringLiteral("subscription.expiry") : QStringLiteral("tunnel.alert"));
  if (const auto it = value.find("fireAtMs"); it != value.end() && it->is_number()) out.fireAtMs = it->get<double>();
  return out;
}

std::vector<Item> reminders(const channels::Value& value) {
  std::vector<Item> out;
  if (!value.is_object()) return out;
  const auto list = value.find("reminders");
  if (list == value.end() || !list->is_array()) return out;
  for (const auto& element : *list) {
    auto notice = item(element);
    // An element is skipped silently unless it parses, has an expiry identifier and carries a fire
    // time. A tunnel alert in the list is dropped, and so is an expiry entry without fireAtMs.
    if (notice && isExpiryIdentifier(notice->id) && notice->fireAtMs) out.push_back(std::move(*notice));
  }
  return out;
}

// Only expiry identifiers can be stale; other pending requests, such as tunnel alerts, are never
// listed. An identifier that appears twice in `pending` is listed twice.
QStringList staleIdentifiers(const QStringList& pending, const std::vector<Item>& keep) {
  QStringList stale;
  for (const QString& id : pending) {
    if (!isExpiryIdentifier(id)) continue;
    const bool kept = std::any_of(keep.begin(), keep.end(), [&](const Item& i) { return i.id == id; });
    if (!kept) stale << id;
  }
  return stale;
}

}  // namespace LocalNotificationRules

using channels::Value;

LocalNotifications::LocalNotifications(Scheduler& scheduler, NotificationCenter& center, Workspace& workspace,
                                       std::function<void()> showMainWindow)
    : scheduler_(scheduler), center_(center), workspace_(workspace), showMainWindow_(std::move(showMainWindow)) {}

// Clears the delegate so the center stops calling into this object.
LocalNotifications::~LocalNotifications() {
  center_.setDelegate(nullptr);
}

void LocalNotifications::install(channels::BinaryMessenger& messenger) {
  channel_ = std::make_unique<channels::MethodChannel>(messenger, "bridge/notify");
  channel_->setMethodCallHandler(
      [self = QPointer<LocalNotifications>(this)](const channels::MethodCall& call, channels::MethodResult result) {
        if (!self) {
          result.notImplemented();
          return;
        }
        self->handle(call, result);
      });
  center_.setDelegate(this);
}

void LocalNotifications::handle(const channels::MethodCall& call, const channels::MethodResult& result) {
  const std::string& m = call.method;
  if (m == "permission") {
    // Five states map to three answers; provisional and ephemeral both count as granted.
    center_.authorizationStatus([result](NotificationAuthorization status) {
      switch (status) {
        case NotificationAuthorization::notDetermined:
          return result.success("notDetermined");
        case NotificationAuthorization::denied:
          return result.success("denied");
        case NotificationAuthorization::authorized:
        case NotificationAuthorization::provisional:
        case NotificationAuthorization::ephemeral:
          return result.success("granted");
      }
    });
  } else if (m == "requestPermission") {
    center_.requestAuthorization([result](bool granted) { result.success(granted); });
  } else if (m == "openSettings") {
    // Answers at once with whether the workspace opened the settings address.
    result.success(workspace_.openUrl(QLatin1String(settingsAddress)));
  } else if (m == "schedule") {
    auto items = LocalNotificationRules::reminders(call.arguments);
    // The answer is true once the batch completes, even if it hit the limit or some additions
    // failed.
    enqueue([this, items = std::move(items)](std::function<void()> done) { schedule(items, std::move(done)); },
            [result] { result.success(true); });
  } else if (m == "show") {
    const auto notice = LocalNotificationRules::item(call.arguments);
    // A map that does not parse answers false, not an error.
    if (!notice) return result.success(false);
    auto request = requestOf(*notice);
    // A shown notice fires at once: any fire time in the map is dropped.
    request.trigger.reset();
    // True only when the center reports no error.
    center_.add(request, [result](std::optional<QString> error) { result.success(!error.has_value()); });
  } else if (m == "clearTunnelAlerts") {
    // Removes both pending and delivered notices whose identifier is "tunnel.alert".
    const QStringList ids{QStringLiteral("tunnel.alert")};
    center_.removePendingRequests(ids);
    center_.removeDeliveredNotifications(ids);
    result.success(true);
  } else {
    result.notImplemented();
  }
}

// Without a fire time the request has no trigger.
NotificationRequest LocalNotifications::requestOf(const LocalNotificationRules::Item& item) const {
  NotificationRequest request{item.id, item.title, item.body, item.group, std::nullopt};
  if (item.fireAtMs) {
    // The moment's components in the local calendar, with its time zone.
    const QTimeZone zone = scheduler_.localTimeZone();
    // Fractional milliseconds are floored and the trigger keeps whole seconds, so a moment 1999.9
    // ms past a minute becomes second 1 of it.
    const auto ms = static_cast<qint64>(std::floor(*item.fireAtMs));
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toTimeZone(zone);
    CalendarTrigger trigger;
    // The zone's id goes with the components, so the trigger names a wall-clock time in that zone.
    trigger.timeZone = QString::fromUtf8(zone.id());
    trigger.year = local.date().year();
    trigger.month = local.date().month();
    trigger.day = local.date().day();
    trigger.hour = local.time().hour();
    trigger.minute = local.time().minute();
    trigger.second = local.time().second();
    request.trigger = trigger;
  }
  return request;
}

void LocalNotifications::schedule(std::vector<LocalNotificationRules::Item> reminders, std::function<void()> done) {
  // `this` is used only after the weak copy of life_ shows the object still lives.
  center_.pendingRequestIdentifiers([this, alive = std::weak_ptr<bool>(life_), reminders = std::move(reminders),
                                     done = std::move(done)](const QStringList& pending) {
    if (alive.expired()) return;
    // Pending expiry requests missing from the new list are removed before the new ones are added.
    if (const auto stale = LocalNotificationRules::staleIdentifiers(pending, reminders); !stale.isEmpty())
      center_.removePendingRequests(stale);
    // The additions form one group; the batch is done when the last of them has answered.
    auto open = std::make_shared<std::size_t>(reminders.size() + 1);
    const auto leave = [open, done] {
      if (--*open == 0) done();
    };
    for (const auto& reminder : reminders)
      center_.add(requestOf(reminder), [leave](std::optional<QString>) { leave(); });
    leave();
  });
}

void LocalNotifications::enqueue(std::function<void(std::function<void()>)> work, std::function<void()> completion) {
  batches_.push_back({std::move(work), std::move(completion)});
  // Starts the chain only when idle; otherwise runNextBatch picks this batch up after the running
  // one.
  if (!batchRunning_) runNextBatch();
}

void LocalNotifications::runNextBatch() {
  // An empty queue marks the runner idle, so the next enqueue starts a new chain.
  if (batches_.empty()) {
    batchRunning_ = false;
    return;
  }
  batchRunning_ = true;
  Batch batch = std::move(batches_.front());
  batches_.pop_front();
  // Shared by the limit timer and the work's done, so only the first of them completes the batch.
  auto finished = std::make_shared<bool>(false);
  // Whichever comes first, the batch's done or the limit, answers on the event loop and lets
  // the next batch start; the other finds the batch finished.
  auto finish = [this, alive = std::weak_ptr<bool>(life_), finished, completion = batch.completion] {
    if (*finished || alive.expired()) return;
    *finished = true;
    // Queued on the event loop, so completion and the next batch never run inside the center's or
    // the timer's callback.
    QMetaObject::invokeMethod(
        this,
        [this, completion] {
          // The batch is over, so its limit timer is stopped.
          batchLimit_.cancel();
          completion();
          runNextBatch();
        },
        Qt::QueuedConnection);
  };
  // The limit is armed before the work starts. Replacing batchLimit_ is fine because the earlier
  // batch's timer was cancelled when that batch finished.
  batchLimit_ = scheduler_.singleShot(batchLimit, finish);
  batch.work(finish);
}

void LocalNotifications::willPresent(const NotificationRequest&, std::function<void(bool)> completion) {
  // Nothing is shown or played while Movaro is in front.
  completion(false);
}

void LocalNotifications::didReceive(const QString&, std::function<void()> completion) {
  // Queued, so the window is raised and the center's completion runs after this delegate call has
  // returned.
  QMetaObject::invokeMethod(
      this,
      [this, completion = std::move(completion)] {
        if (showMainWindow_) showMainWindow_();
        if (completion) completion();
      },
      Qt::QueuedConnection);
}

}  // namespace movaro::runner
