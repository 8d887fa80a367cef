#include "main/app_main.h"

#include <QColor>
#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtDebug>

#include "app/movaro_app.h"
#include "app/movaro_shell.h"
#include "app/qt_window_control.h"
#include "app/system_appearance.h"
#include "app/window_control.h"
#include "app/window_lifecycle.h"
#include "core/async/detach.h"
#include "core/async/registration.h"
#include "core/async/with_timeout.h"
#include "core/contracts/desktop_shell.h"
#include "core/engine/movaro_engine.h"
#include "core/update/update_center.h"
#include "l10n/app_language.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/native_labels.h"
#include "l10n/notification_texts.h"
#include "main/app_services.h"
#include "platform/system_paths.h"
#include "services/qr_image.h"
#include "state/movaro_controller.h"

namespace movaro {

namespace {

constexpr QSize kWindowSize{1040, 840};
constexpr QSize kMinimumSize{360, 440};
const QString kWindowTitle = QStringLiteral("Movaro 沐岚");

// The root that the host places in its window. It owns everything the start-up builds, and takes
// the interface down before the controller and the engine it shows. `host.settings` is always set
// (startMovaroApp reads the build's when the host gives none).
class AppRoot final : public QWidget {
 public:
  explicit AppRoot(AppHost host)
      : host_(std::move(host)),
        paths_(SystemPaths::fromEnvironment()),
        composition_(host_.scheduler, *host_.settings) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }

  ~AppRoot() override {
    delete app_.data();
    controller_.reset();
  }

  QCoro::Task<> run();

  // Builds the interface once the start-up is through and the window shows for the first time.
  // Until then the tray, notifications, links and the engine work without it.
  void attachInterface();

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    attachInterface();
  }

 private:
  QCoro::Task<> prepareAndShow(bool hidden);
  // While no interface is built: the tray's and the notifications' texts follow the language.
  void followLanguage();

  AppHost host_;
  SystemPaths paths_;
  AppComposition composition_;
  std::unique_ptr<SystemAppearance> appearance_;
  std::unique_ptr<WindowControl> window_;
  std::unique_ptr<WindowLifecycle> lifecycle_;
  std::unique_ptr<MovaroController> controller_;
  QPointer<MovaroApp> app_;
  bool interfaceWanted_ = false;
  bool started_ = false;
  AppLanguage language_ = AppLanguage::system;
  QMetaObject::Connection controllerChanges_;
  Registration appearanceChanges_;
};

QCoro::Task<> AppRoot::prepareAndShow(bool hidden) {
  QPointer<AppRoot> alive(this);
  auto preparing = prepareWindow(*window_);
  co_await std::move(preparing);
  if (!alive || hidden) co_return;
  attachInterface();
  window_->show();
  window_->focus();
}

QCoro::Task<> AppRoot::run() {
  QPointer<AppRoot> alive(this);
  AppServices services = AppServices::forPlatform(host_.messenger, host_.scheduler, paths_, composition_.settings());

  bool hidden = false;
  try {
    auto asking = services.desktopShell->launchedHidden();
    hidden = co_await std::move(asking);
  } catch (...) {
    hidden = false;
  }
  if (!alive) co_return;
  if (host_.windowControl) {
    window_ = host_.windowControl(*window());
  } else {
    window_ = std::make_unique<QtWindowControl>(*window());
  }
  lifecycle_ = std::make_unique<WindowLifecycle>(*window_);
  if (host_.appearance) {
    appearance_ = host_.appearance();
  } else {
    appearance_ = std::make_unique<QtSystemAppearance>();
  }
  // Runs beside the rest of the start-up; nobody waits for it.
  detach(prepareAndShow(hidden));

  MovaroEngine* engine = nullptr;
  try {
    auto creating = composition_.createEngineOrFallback(
        services, [](const QString& error) { qDebug().noquote() << "createEngine failed: " + error; });
    engine = co_await std::move(creating);
  } catch (...) {
    // Not even the inert set could be built: there is nothing to show.
    qDebug().noquote() << "createEngine failed on the fallback as well: " + startupErrorText(std::current_exception());
    if (host_.exit) host_.exit(1);
    co_return;
  }
  if (!alive) co_return;

  UpdateCenter* updates = nullptr;
  try {
    auto creating = composition_.createUpdateCenter(services, *engine);
    updates = co_await std::move(creating);
  } catch (...) {
    qDebug().noquote() << "createUpdateCenter failed: " + startupErrorText(std::current_exception());
  }
  if (!alive) co_return;

  controller_ = std::make_unique<MovaroController>(*engine, updates, host_.scheduler, *lifecycle_);
  try {
    // The start goes on in the background after the limit; the screens follow its states.
    auto starting = withTimeout(host_.scheduler, AppComposition::kStartLimit, controller_->start());
    co_await std::move(starting);
  } catch (const TimeoutError&) {
  } catch (...) {
    qDebug().noquote() << "start failed: " + startupErrorText(std::current_exception());
  }
  if (!alive) co_return;

  started_ = true;
  language_ = l10n::resolveAppLanguage(controller_->language(), appearance_->preferredLocales());
  const auto catalogue = l10n::lookupAppLocalizations(l10n::appLanguageLocale(language_));
  controller_->setNotificationTexts(notificationTextsFor(*catalogue));
  controller_->setTrayLabels(nativeLabelsFor(*catalogue, true));
  controllerChanges_ =
      connect(controller_.get(), &ChangeNotifier::changed, this, [this] { followLanguage(); });
  appearanceChanges_ = appearance_->changes([this] { followLanguage(); });

  if (interfaceWanted_ || isVisible()) attachInterface();
}

void AppRoot::attachInterface() {
  interfaceWanted_ = true;
  if (app_ || !started_) return;
  // From here the interface keeps the texts in its language.
  disconnect(controllerChanges_);
  appearanceChanges_ = {};
  app_ = new MovaroApp(*controller_, *window_, *lifecycle_, *appearance_, host_.scheduler, this);
  layout()->addWidget(app_);
  // In this frame already, not a turn of the event loop later.
  if (isVisible()) app_->show();
}

void AppRoot::followLanguage() {
  if (app_) return;
  const AppLanguage language =
      l10n::resolveAppLanguage(controller_->language(), appearance_->preferredLocales());
  if (language == language_) return;
  language_ = language;
  const auto catalogue = l10n::lookupAppLocalizations(l10n::appLanguageLocale(language_));
  controller_->setNotificationTexts(notificationTextsFor(*catalogue));
  controller_->setTrayLabels(nativeLabelsFor(*catalogue, true));
}

}  // namespace

QCoro::Task<> prepareWindow(WindowControl& window) {
  auto ready = window.waitUntilReadyToShow();
  co_await std::move(ready);
  window.setTitleBarStyle(TitleBarStyle::hidden, true);
  if (window.isFullScreen()) window.setFullScreen(false);
  if (window.isMaximized()) window.unmaximize();
  if (window.isMinimized()) window.restore();
  window.setSize(kWindowSize);
  window.setPosition(centredPosition(window.displays(), window.primaryDisplay(), window.cursorScreenPoint(),
                                     window.size()));
  window.setMinimumSize(kMinimumSize);
  window.setBackgroundColor(QColor(0, 0, 0, 0));
  window.setTitle(kWindowTitle);
}

QPoint centredPosition(const QList<DisplayInfo>& displays, const DisplayInfo& primary, QPoint pointer, QSize window) {
  const DisplayInfo* chosen = &primary;
  for (const DisplayInfo& display : displays) {
    const QPoint origin = display.visibleArea ? display.visibleArea->topLeft() : QPoint(0, 0);
    if (QRect(origin, display.frame.size()).contains(pointer)) {
      chosen = &display;
      break;
    }
  }
  const QPoint origin = chosen->visibleArea ? chosen->visibleArea->topLeft() : QPoint(0, 0);
  const QSize visible = chosen->visibleArea ? chosen->visibleArea->size() : chosen->frame.size();
  return {origin.x() + (visible.width() - window.width()) / 2, origin.y() + (visible.height() - window.height()) / 2};
}

void openMovaroAbout(QWidget* root) {
  if (!root) return;
  if (auto* app = root->findChild<MovaroApp*>(); app && app->shell()) app->shell()->openAbout();
}

QWidget* startMovaroApp(AppHost host) {
  // A process-wide setting: made here, on the main thread, and only read by the QR decoding workers.
  qr_image::allowDecodingUpToThePixelLimit();
  if (!host.settings) {
    try {
      host.settings = AppSettings::fromBuild(SystemPaths::fromEnvironment());
    } catch (const std::exception& error) {
      // Never falls back to the real outside hosts: a sandbox run would reach out of the sandbox.
      qDebug().noquote() << QStringLiteral("settings failed: ") + QString::fromUtf8(error.what());
      auto exit = host.exit;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [exit] { if (exit) exit(1); }, Qt::QueuedConnection);
      return new QWidget;
    }
  }
  if (!host.appVersion.trimmed().isEmpty()) host.settings->appVersion = host.appVersion.trimmed();
  if (!host.appBuild.trimmed().isEmpty()) host.settings->appBuild = host.appBuild.trimmed();
  if (!host.executable.isEmpty()) host.settings->executable = host.executable;
  auto* root = new AppRoot(std::move(host));
  // From the next turn of the event loop: by then the host has placed the root in its window.
  QMetaObject::invokeMethod(
      root, [root] { detach(root->run()); }, Qt::QueuedConnection);
  return root;
}

}  // namespace movaro
