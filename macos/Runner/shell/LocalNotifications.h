#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "NotificationCenter.h"
#include "channels/value.h"
#include "core/async/instant.h"
#include "core/async/timer.h"

namespace movaro {
class Scheduler;
}
namespace movaro::channels {
class BinaryMessenger;
class MethodChannel;
struct MethodCall;
class MethodResult;
}  // namespace movaro::channels

namespace movaro::runner {

class Workspace;

// The pure rules that turn bridge/notify's maps into notification items.
namespace LocalNotificationRules {

struct Item {
  QString id;
  QString title;
  QString body;
  QString group;
  // Milliseconds since 1970 (UTC), fractions kept.
  std::optional<double> fireAtMs;
  bool operator==(const Item&) const = default;
};

bool isExpiryIdentifier(const QString& id);
std::optional<Item> item(const channels::Value& value);
std::vector<Item> reminders(const channels::Value& value);
QStringList staleIdentifiers(const QStringList& pending, const std::vector<Item>& keep);

}  // namespace LocalNotificationRules

// The native end of bridge/notify and the delegate of the user-notification centre: shows tunnel
// alerts at once, keeps the pending expiry reminders equal to the list App sends, and brings the
// main window to the front when the user clicks a notice. Schedule batches run one at a time;
// a batch the centre never finishes is given up after 10 s on the scheduler.
class LocalNotifications final : public QObject, public NotificationCenterDelegate {
  Q_OBJECT
 public:
  static constexpr auto batchLimit = std::chrono::seconds(10);
  static constexpr const char* settingsAddress = "x-apple.systempreferences:com.apple.preference.notifications";

  LocalNotifications(Scheduler& scheduler, NotificationCenter& center, Workspace& workspace,
                     std::function<void()> showMainWindow);
  ~LocalNotifications() override;

  void install(channels::BinaryMessenger& messenger);

  void willPresent(const NotificationRequest& request, std::function<void(bool present)> completion) override;
  void didReceive(const QString& identifier, std::function<void()> completion) override;

 private:
  void handle(const channels::MethodCall& call, const channels::MethodResult& result);
  void schedule(std::vector<LocalNotificationRules::Item> reminders, std::function<void()> done);
  NotificationRequest requestOf(const LocalNotificationRules::Item& item) const;
  // Runs `work` after the batches before it; `completion` follows its done or the limit.
  void enqueue(std::function<void(std::function<void()> done)> work, std::function<void()> completion);
  void runNextBatch();

  struct Batch {
    std::function<void(std::function<void()>)> work;
    std::function<void()> completion;
  };

  Scheduler& scheduler_;
  NotificationCenter& center_;
  Workspace& workspace_;
  std::function<void()> showMainWindow_;
  std::unique_ptr<channels::MethodChannel> channel_;
  std::deque<Batch> batches_;
  bool batchRunning_ = false;
  Timer batchLimit_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace movaro::runner
