/*
 * Turns settings updates, changes between foreground and background, and connection incidents into
 * local notifications. Each sync sends reminders one of two ways, chosen by the notifier. A
 * platform that schedules them itself gets the full rendered list whenever it changes. Otherwise
 * stepInProcess runs ExpiryReminders::step against a ledger in the store and rearms a timer at
 * most 60 s ahead. Tunnel alerts use a 90 s timer after a drop, cancelled when the tunnel comes
 * up, when the user stops or when reconnecting pauses; alertPosted_ records whether this run has
 * an alert to clear. Notifier and store calls are detached, and their failures are only logged.
 */
#include "core/runtime/notification_center.h"

#include <variant>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/contracts/local_notifier.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/runtime/expiry_reminders.h"
#include "core/storage/key_value_store.h"

namespace movaro {

namespace {
const QString kTag = QStringLiteral("notify");
const QString kTunnelAlert = QStringLiteral("tunnel.alert");
}  // namespace

NotificationCenter::NotificationCenter(LocalNotifier& notifier, KeyValueStore& store, DiagnosticLog& log,
                                       Scheduler& scheduler)
    : notifier_(notifier),
      store_(store),
      log_(log),
      scheduler_(scheduler),
      calendar_(scheduler),
      startedAt_(scheduler.now()),
      self_(std::make_shared<NotificationCenter*>(this)) {}

// Nulling the shared slot lets late sinks that hold a weak pointer see that the centre is gone.
NotificationCenter::~NotificationCenter() { *self_ = nullptr; }

void NotificationCenter::info(const QString& message) { log_.info(kTag, message); }

void NotificationCenter::update(const NotificationCenterUpdate& change) {
  const bool wasEnabled = enabled_;
  // Only the fields present in the update change anything, and every update ends with a reminder
  // sync.
  if (change.enabled) enabled_ = *change.enabled;
  if (change.sources) sources_ = *change.sources;
  if (change.texts) texts_ = *change.texts;
  // Switching off cancels a pending T1 and forces a clear, even if this run posted nothing.
  if (wasEnabled && !enabled_) {
    info(QStringLiteral("switched off: withdraw reminders and tunnel alerts"));
    tunnelDownTimer_.cancel();
    clearTunnelAlerts(true);
  }
  syncReminders();
}

void NotificationCenter::syncReminders() {
  // Nothing syncs until texts arrive, because render needs them.
  if (!texts_) return;
  if (notifier_.schedulesReminders()) {
    syncScheduled();
  } else {
    stepInProcess();
  }
}

void NotificationCenter::syncScheduled() {
  QList<LocalNotice> list;
  // When disabled, an empty list is sent so the platform withdraws its scheduled reminders.
  if (enabled_) {
    for (const ExpiryReminder& reminder : ExpiryReminders::plan(sources_, scheduler_.now(), calendar_)) {
      list.append(ExpiryReminders::render(reminder, *texts_, calendar_));
    }
  }
  // An identical list is not sent again. lastScheduled_ is set before the call and reset by the
  // sink on failure.
  if (lastScheduled_ && *lastScheduled_ == list) return;
  lastScheduled_ = list;
  info(QStringLiteral("reminders: ") + QString::number(list.size()) + QStringLiteral(" scheduled"));
  // The sink captures a weak pointer rather than this, because the task may finish after the
  // centre is destroyed.
  std::weak_ptr<NotificationCenter*> weak = self_;
  DiagnosticLog& log = log_;
  auto sink = [weak, &log](std::exception_ptr error) {
    // The next sync sends the list again.
    if (auto self = weak.lock(); self && *self) (*self)->lastScheduled_.reset();
    log.warn(kTag, QStringLiteral("scheduleReminders failed: ") + exceptionTypeName(error));
  };
  try {
    detach(notifier_.scheduleReminders(list), sink);
  } catch (...) {
    sink(std::current_exception());
  }
}

void NotificationCenter::stepInProcess() {
  // Each step cancels the previous timer, so at most one wake is pending.
  stepTimer_.cancel();
  const ReminderLedger ledger = ReminderLedger::decode(store_.getString(QString::fromLatin1(kLedgerKey)));
  if (!enabled_) {
    // Disabled with a stored ledger: the key is removed, because empty is passed as true.
    if (!ledger.isEmpty()) writeLedger({}, true);
    return;
  }
  const Instant now = scheduler_.now();
  const ReminderStep step =
      ExpiryReminders::step(ExpiryReminders::candidates(sources_, calendar_), ledger, now, startedAt_);
  // The ledger is written only when it changed, and an emptied ledger removes the key instead of
  // storing empty lists.
  if (!(step.ledger == ledger)) writeLedger(step.ledger.encode(), step.ledger.isEmpty());
  for (const ExpiryReminder& reminder : step.due) {
    info(QStringLiteral("reminder due: ") + toName(reminder.kind));
    const LocalNotice notice = ExpiryReminders::render(reminder, *texts_, calendar_);
    guard(QStringLiteral("show reminder"), [this, notice] { return notifier_.show(notice); });
  }
  if (step.nextWake) {
    // Example: nextWake 10 minutes ahead arms the timer for 60 s, and that step looks again. A
    // time already passed is clamped to zero.
    auto delay = *step.nextWake - now;
    if (delay > kLongestStep) delay = kLongestStep;
    if (delay.count() < 0) delay = {};
    stepTimer_ = scheduler_.singleShot(delay, [this] {
      // The fired timer's handle is dropped before the next sync may arm a new one.
      stepTimer_ = Timer{};
      syncReminders();
    });
  }
}

void NotificationCenter::writeLedger(const QString& encoded, bool empty) {
  DiagnosticLog& log = log_;
  auto sink = [&log](std::exception_ptr error) {
    log.warn(kTag, QStringLiteral("ledger write failed: ") + describeException(error));
  };
  const QString key = QString::fromLatin1(kLedgerKey);
  if (empty) {
    detach(store_.remove(key), sink);
  } else {
    detach(store_.setString(key, encoded), sink);
  }
}

// Forced, because alerts from an earlier run are not recorded in alertPosted_.
void NotificationCenter::appOpened() { clearTunnelAlerts(true); }

void NotificationCenter::setActive(bool active) {
  // Only a change acts. Coming to the front cancels a pending T1 and clears alerts, forcing the
  // clear only when the platform posts alerts itself, since this centre does not track those.
  if (active == active_) return;
  active_ = active;
  if (!active) return;
  tunnelDownTimer_.cancel();
  clearTunnelAlerts(notifier_.postsTunnelAlerts());
  syncReminders();
}

void NotificationCenter::onIncident(const ConnectionIncident& incident) {
  const bool postsItself = notifier_.postsTunnelAlerts();
  if (std::holds_alternative<TunnelDroppedIncident>(incident)) {
    // T1 is armed only when this centre posts the alerts and notifications are enabled.
    if (!postsItself && enabled_) {
      tunnelDownTimer_ = scheduler_.singleShot(kTunnelDownDelay, [this] { fireTunnelDown(); });
    }
  } else if (std::holds_alternative<TunnelCameUpIncident>(incident)) {
    tunnelDownTimer_.cancel();
    // Came up: the clear happens only if this run posted an alert.
    if (!postsItself) clearTunnelAlerts(false);
  } else if (std::holds_alternative<UserStoppedIncident>(incident)) {
    tunnelDownTimer_.cancel();
  } else if (std::holds_alternative<ReconnectPausedIncident>(incident)) {
    tunnelDownTimer_.cancel();
    if (!enabled_) return;
    if (!postsItself) {
      // T2 is posted at once, with no delay and whether or not the app is in front.
      showTunnelAlert(true);
    } else {
      info(QStringLiteral("reconnect paused → native posts T2"));
      guard(QStringLiteral("postReconnectPaused"), [this] { return notifier_.postReconnectPaused(); });
    }
  }
}

void NotificationCenter::fireTunnelDown() {
  tunnelDownTimer_ = Timer{};
  if (!enabled_) return;
  // T1 is never shown while the app is in front.
  if (active_) {
    info(QStringLiteral("T1 skipped: app is in front"));
    return;
  }
  showTunnelAlert(false);
}

void NotificationCenter::showTunnelAlert(bool paused) {
  if (!texts_) return;
  // alertPosted_ is set before the show, so a later came-up still clears even if the show fails.
  alertPosted_ = true;
  info(paused ? QStringLiteral("post T2 (reconnect paused)") : QStringLiteral("post T1 (tunnel down)"));
  LocalNotice notice;
  notice.id = kTunnelAlert;
  notice.group = kTunnelAlert;
  notice.title = paused ? texts_->reconnectPausedTitle : texts_->tunnelDownTitle;
  notice.body = paused ? texts_->reconnectPausedBody : texts_->tunnelDownBody;
  guard(QStringLiteral("show tunnel alert"), [this, notice] { return notifier_.show(notice); });
}

void NotificationCenter::clearTunnelAlerts(bool force) {
  // Without force, the clear goes out only when this run posted an alert.
  if (!force && !alertPosted_) return;
  alertPosted_ = false;
  guard(QStringLiteral("clearTunnelAlerts"), [this] { return notifier_.clearTunnelAlerts(); });
}

void NotificationCenter::guard(const QString& label, const std::function<QCoro::Task<>()>& call) {
  DiagnosticLog& log = log_;
  auto sink = [&log, label](std::exception_ptr error) {
    log.warn(kTag, label + QStringLiteral(" failed: ") + exceptionTypeName(error));
  };
  // A notifier may also fail before it hands back its task.
  try {
    detach(call(), sink);
  } catch (...) {
    sink(std::current_exception());
  }
}

}  // namespace movaro
