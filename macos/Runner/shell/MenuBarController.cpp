/*
 * Serves App's "bridge/tray" channel and drives the status item from what App pushes. App sends
 * the connection status ("model") and translated titles ("labels"); each push rebuilds texts
 * through t(), updates the tooltip and icon pulse, and holds a process activity while not stopped.
 * When App has been silent for silenceLimit, a periodic poll asks the helper for the state
 * instead, and the toggle stops the tunnel through the helper directly. install() must run once
 * the messenger exists; until then the controller does nothing, and current() returns the last
 * installed controller.
 */
#include "MenuBarController.h"

#include <QFileInfo>

#include "HelperClient.h"
#include "MainMenu.h"
#include "StatusItem.h"
#include "Workspace.h"
#include "channels/method_call.h"
#include "channels/method_channel.h"
#include "channels/method_result.h"
#include "core/async/scheduler.h"

namespace movaro::runner {

namespace {

using channels::Value;

// Held as a QPointer, so current() yields null once that controller is destroyed.
QPointer<MenuBarController>& installed() {
  static QPointer<MenuBarController> controller;
  return controller;
}

// The only statuses accepted from App; any other value is ignored.
const QString kStopped = QStringLiteral("stopped");
const QString kStarting = QStringLiteral("starting");
const QString kRunning = QStringLiteral("running");
const QString kStopping = QStringLiteral("stopping");

struct OpenItem {
  const char* key;
  const char* fallback;
  const char* page;
};
// Each entry holds a label key, the fallback title, and the page sent to App with trayOpen.
constexpr OpenItem kOpenItems[] = {
    {"open", "打开沐岚", "home"},
    {"subscriptions", "订阅", "subscriptions"},
    {"settings", "设置", "settings"},
};

// Callers check is_string() before calling this.
QString text(const Value& v) {
  return QString::fromStdString(v.get<std::string>());
}

// Map arguments are read leniently: a missing map, key or type takes the default.
bool boolArgument(const Value& args, const char* key, bool fallback) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<QString> textArgument(const Value& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return text(*it);
}

// All or nothing. An empty map or a single non-string value rejects the whole push, so the current
// labels stay.
std::optional<Labels> labelsOf(const Value& args) {
  if (!args.is_object() || args.empty()) return std::nullopt;
  Labels labels;
  for (const auto& [key, value] : args.items()) {
    if (!value.is_string()) return std::nullopt;
    labels.insert(QString::fromStdString(key), text(value));
  }
  return labels;
}

Value nullable(const std::optional<QString>& s) {
  return s ? Value(s->toStdString()) : Value(nullptr);
}

}  // namespace

// The helper's error text is dropped; only the state is passed on.
void HelperClientMenuBarHelper::status(std::function<void(HelperState)> completion) {
  client_.status([completion = std::move(completion)](HelperState state, std::optional<QString>) { completion(state); });
}

void HelperClientMenuBarHelper::stopNow(std::function<void(bool)> completion) {
  client_.stopNow([completion = std::move(completion)](bool ok, std::optional<QString>) { completion(ok); });
}

const QSet<QString>& MenuBarController::knownStatuses() {
  static const QSet<QString> statuses{kStopped, kStarting, kRunning, kStopping};
  return statuses;
}

MenuBarController::MenuBarController(MenuBarSetup setup) : setup_(std::move(setup)) {}

// Both timers are cancelled so no callback runs during destruction, and a held activity is ended.
MenuBarController::~MenuBarController() {
  poll_.cancel();
  pulse_.cancel();
  if (activity_ && setup_.activity) setup_.activity->end(*activity_);
}

MenuBarController* MenuBarController::current() {
  return installed().data();
}

void MenuBarController::install(channels::BinaryMessenger& messenger) {
  channel_ = std::make_unique<channels::MethodChannel>(messenger, "bridge/tray");
  channel_->setMethodCallHandler(
      [self = QPointer<MenuBarController>(this)](const channels::MethodCall& call, channels::MethodResult result) {
        // Once the controller is gone, calls are still answered, with null, so App is not left
        // waiting.
        if (!self) {
          result.success(nullptr);
          return;
        }
        self->handle(call, result);
      });
  installed() = this;

  // Links that arrive later are forwarded to App as "openUrl" calls.
  if (setup_.setLinkSend) {
    setup_.setLinkSend([self = QPointer<MenuBarController>(this)](const QString& url) {
      if (self && self->channel_) self->channel_->invoke("openUrl", url.toStdString());
    });
  }

  if (setup_.defaults) {
    // Saved labels are applied before the first build, so the status menu and main menu open in
    // the last language App sent.
    if (auto saved = setup_.defaults->trayLabels()) {
      labels_ = std::move(*saved);
      MainMenuLocalizer::apply(labels_, setup_.mainMenu);
    }
  }

  // Without a status item, rebuildMenu and refresh return early, but the channel and polling still
  // work.
  if (setup_.makeStatusItem) statusItem_ = setup_.makeStatusItem();
  if (statusItem_) {
    statusItem_->setMenuNeedsUpdate([self = QPointer<MenuBarController>(this)] {
      if (self) self->menuNeedsUpdate();
    });
  }
  rebuildMenu();
  refresh();

  if (setup_.scheduler) {
    poll_ = setup_.scheduler->periodic(pollPeriod, [self = QPointer<MenuBarController>(this)] {
      if (self) self->pollIfAppIdle();
    });
  }
}

void MenuBarController::sendTrayOpen(const QString& page) {
  if (channel_) channel_->invoke("trayOpen", page.toStdString());
}

// With no channel, `answered` runs at once; otherwise it runs on any response, error or not.
void MenuBarController::askAppBeforeQuit(std::function<void()> answered) {
  if (!channel_) return answered();
  channel_->invoke("willQuit", nullptr, [answered = std::move(answered)](const channels::MethodResponse&) { answered(); });
}

void MenuBarController::handle(const channels::MethodCall& call, const channels::MethodResult& result) {
  const std::string& m = call.method;
  const Value& args = call.arguments;
  if (m == "model") {
    if (const auto status = textArgument(args, "connStatus"); status && knownStatuses().contains(*status))
      connStatus_ = *status;
    if (setup_.scheduler) lastAppPush_ = setup_.scheduler->monotonicMicros();
    refresh();
    result.success(nullptr);
  } else if (m == "labels") {
    if (auto labels = labelsOf(args)) {
      setLabels(std::move(*labels));
      refresh();
    }
    result.success(nullptr);
  } else if (m == "closeBehavior") {
    // A missing or non-boolean keepRunning means true.
    if (onCloseBehavior) onCloseBehavior(boolArgument(args, "keepRunning", true));
    result.success(nullptr);
  } else if (m == "launchInfo") {
    result.success(Value{{"hidden", launchedHidden ? launchedHidden() : false}});
  } else if (m == "takeLaunchUrl") {
    result.success(nullable(setup_.takeLaunchUrl ? setup_.takeLaunchUrl() : std::nullopt));
  } else if (m == "autoStartGet") {
    if (!setup_.autoStartGet) return result.success(false);
    // `result` is copied into the callback and answered when the login item reports back; without
    // the hook the answer is false.
    setup_.autoStartGet([result](bool on) { result.success(on); });
  } else if (m == "autoStartSet") {
    if (!setup_.autoStartSet) return result.success(false);
    setup_.autoStartSet(boolArgument(args, "on", false), [result](bool on) { result.success(on); });
  } else if (m == "downloadsDirectory") {
    result.success(setup_.paths ? Value(setup_.paths->resolve(u"~/Downloads").toStdString()) : Value(nullptr));
  } else if (m == "revealFile") {
    // A missing path becomes empty, which revealInFinder answers with false.
    const QString path = textArgument(args, "path").value_or(QString());
    result.success(setup_.workspace ? revealInFinder(path, *setup_.workspace) : false);
  } else if (m == "quitApp") {
    result.success(true);
    // The answer is queued first, so App has it before the termination begins.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (setup_.terminate) setup_.terminate();
        },
        Qt::QueuedConnection);
  } else {
    result.notImplemented();
  }
}

// Returns false for an empty path, a missing file or a directory. For example, a directory path
// returns false without revealing anything.
bool MenuBarController::revealInFinder(const QString& path, Workspace& workspace) {
  if (path.isEmpty()) return false;
  const QFileInfo info(path);
  if (!info.exists() || info.isDir()) return false;
  workspace.revealFile(path);
  return true;
}

void MenuBarController::setLabels(Labels labels) {
  labels_ = std::move(labels);
  if (setup_.defaults) setup_.defaults->setTrayLabels(labels_);
  MainMenuLocalizer::apply(labels_, setup_.mainMenu);
}

QString MenuBarController::t(const QString& key, const QString& fallback) const {
  // An empty label counts as missing. For example, {"quit": ""} still shows the fallback title.
  const QString value = labels_.value(key);
  return value.isEmpty() ? fallback : value;
}

// Any status other than running, starting or stopping reads as stopped.
QString MenuBarController::statusText() const {
  if (connStatus_ == kRunning) return t(QStringLiteral("statusRunning"), QStringLiteral("已连接"));
  if (connStatus_ == kStarting) return t(QStringLiteral("statusStarting"), QStringLiteral("正在连接"));
  if (connStatus_ == kStopping) return t(QStringLiteral("statusStopping"), QStringLiteral("正在断开"));
  return t(QStringLiteral("statusStopped"), QStringLiteral("未连接"));
}

bool MenuBarController::appSilent() const {
  // Silent if App has never pushed a model, or if there is no clock to measure with.
  if (!lastAppPush_ || !setup_.scheduler) return true;
  const auto since = std::chrono::microseconds(setup_.scheduler->monotonicMicros() - *lastAppPush_);
  return since >= silenceLimit;
}

void MenuBarController::rebuildMenu() {
  if (!statusItem_) return;
  // The toggle offers disconnect in every state except stopped.
  const bool active = connStatus_ == kRunning || connStatus_ == kStarting || connStatus_ == kStopping;
  const auto self = QPointer<MenuBarController>(this);
  QList<StatusMenuItem> items;
  StatusMenuItem toggle;
  toggle.title = active ? t(QStringLiteral("disconnect"), QStringLiteral("断开连接"))
                        : t(QStringLiteral("connect"), QStringLiteral("连接"));
  // Disabled while stopping. It is enabled while running or starting, and when stopped only if
  // appAttached().
  toggle.enabled = connStatus_ != kStopping && (connStatus_ == kRunning || connStatus_ == kStarting || appAttached());
  toggle.action = [self](const QVariant&) {
    if (self) self->onToggle();
  };
  items << toggle;
  for (const auto& open : kOpenItems) {
    StatusMenuItem item;
    item.title = t(QLatin1String(open.key), QString::fromUtf8(open.fallback));
    // The page travels as the item's represented object and reaches onOpen as a QVariant.
    item.representedObject = QString::fromLatin1(open.page);
    item.action = [self](const QVariant& page) {
      if (self) self->onOpen(page);
    };
    items << item;
  }
  items << StatusMenuItem::separatorItem();
  StatusMenuItem quit;
  quit.title = t(QStringLiteral("quit"), QStringLiteral("退出沐岚"));
  quit.action = [self](const QVariant&) {
    if (self) self->onQuit();
  };
  items << quit;
  statusItem_->setMenuItems(std::move(items));
}

void MenuBarController::refresh() {
  if (!statusItem_) return;
  const QString tip = t(QStringLiteral("tooltip"), QStringLiteral("Movaro 沐岚"));
  // The icon is loaded only until an image is set; with no icon the item shows a text title
  // instead.
  if (!statusItem_->hasImage()) {
    const auto icon = setup_.loadIcon ? setup_.loadIcon() : std::nullopt;
    if (icon) {
      statusItem_->setImage(*icon);
    } else {
      statusItem_->setTitle(QStringLiteral("\u25EF"));
    }
  }
  // The accessibility description is only set when an image exists, and only when its text
  // changes.
  if (statusItem_->hasImage()) {
    const QString description = tip + u' ' + statusText();
    if (description != shownDescription_) {
      shownDescription_ = description;
      statusItem_->setImageDescription(description);
    }
  }
  showToolTip(tip + QStringLiteral(" — ") + statusText());
  updatePulse();
  // Exactly one activity is held from the first non-stopped status until stopped returns, even
  // across repeated model pushes.
  if (connStatus_ == kStopped) {
    if (activity_ && setup_.activity) setup_.activity->end(*activity_);
    activity_.reset();
  } else if (!activity_ && setup_.activity) {
    activity_ = setup_.activity->begin(ProcessActivity::Options::userInitiatedAllowingIdleSystemSleep,
                                       QStringLiteral("Movaro 沐岚 正在维持连接"));
  }
}

// App resends an unchanged model every two seconds: the item is touched only when a text changes.
void MenuBarController::showToolTip(const QString& toolTip) {
  if (!statusItem_ || toolTip == shownToolTip_) return;
  shownToolTip_ = toolTip;
  statusItem_->setToolTip(toolTip);
}

void MenuBarController::updatePulse() {
  if (!statusItem_) return;
  // Outside starting and stopping the pulse stops: running shows the normal look and stopped shows
  // the disabled look.
  if (connStatus_ != kStarting && connStatus_ != kStopping) {
    pulse_.cancel();
    pulseDim_ = false;
    statusItem_->setDisabledLook(connStatus_ != kRunning);
    return;
  }
  // The isActive() check keeps repeated pushes from starting a second timer; each tick flips dim
  // and normal every pulsePeriod.
  if (pulse_.isActive() || !setup_.scheduler) return;
  pulse_ = setup_.scheduler->periodic(pulsePeriod, [self = QPointer<MenuBarController>(this)] {
    if (!self || !self->statusItem_) return;
    self->pulseDim_ = !self->pulseDim_;
    self->statusItem_->setDisabledLook(self->pulseDim_);
  });
}

void MenuBarController::pollIfAppIdle() {
  if (!appSilent() || !setup_.helper) return;
  setup_.helper->status([self = QPointer<MenuBarController>(this)](HelperState state) {
    // Silence is checked again because App may have pushed a fresher model while the helper
    // answered.
    if (!self || !self->appSilent()) return;
    QString status;
    switch (state) {
      case HelperState::connected:
        status = kRunning;
        break;
      case HelperState::connecting:
        status = kStarting;
        break;
      case HelperState::disconnecting:
        status = kStopping;
        break;
      case HelperState::disconnected:
      case HelperState::unreachable:
        status = kStopped;
        break;
      // Unknown leaves the shown status unchanged; unreachable counts as stopped.
      case HelperState::unknown:
        return;
    }
    if (status != self->connStatus_) {
      self->connStatus_ = status;
      self->refresh();
    }
  });
}

void MenuBarController::onToggle() {
  const bool live = connStatus_ == kRunning || connStatus_ == kStarting;
  // App is not answering, so the helper stops the tunnel directly. Success shows stopping; failure
  // puts a failure note in the tooltip until the next text change replaces it.
  if (live && appSilent() && setup_.helper) {
    setup_.helper->stopNow([self = QPointer<MenuBarController>(this)](bool ok) {
      if (!self) return;
      if (ok) {
        self->connStatus_ = kStopping;
        self->refresh();
      } else {
        self->showToolTip(self->t(QStringLiteral("tooltip"), QStringLiteral("Movaro 沐岚")) + QStringLiteral(" — ") +
                          self->t(QStringLiteral("disconnectFailed"), QStringLiteral("断开没有完成，请再试一次")));
      }
    });
    return;
  }
  // Connecting needs App's window, so it is shown first; App decides what the toggle does.
  if (!live && setup_.showMainWindow) setup_.showMainWindow();
  if (channel_) channel_->invoke("trayToggle", nullptr);
}

void MenuBarController::onOpen(const QVariant& representedObject) {
  // Anything other than a string opens the home page.
  const QString page = representedObject.typeId() == QMetaType::QString ? representedObject.toString()
                                                                        : QStringLiteral("home");
  if (setup_.showMainWindow) setup_.showMainWindow();
  if (channel_) channel_->invoke("trayOpen", page.toStdString());
}

// Quits through the terminate hook without asking App first.
void MenuBarController::onQuit() {
  if (setup_.terminate) setup_.terminate();
}

}  // namespace movaro::runner
