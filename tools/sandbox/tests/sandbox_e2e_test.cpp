// A new user's path through the whole system in the development sandbox: Movaro's start-up with the
// real App in this process, driven through its widgets, against the sandbox's demo server, macsim's
// machine and the helper that the first connect installs from the sandbox's bundle.
// sandbox_e2e_test.sh sets the sandbox up and runs this program inside it (its variables, and its
// network namespace where it has one); on its own the program has nothing to run against.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPlatformSurfaceEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <QWindow>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>

#include "AppDelegate.h"
#include "Brand.h"
#include "MainBundle.h"
#include "MainWindow.h"
#include "MenuBarController.h"
#include "MovaroDefaults.h"
#include "Startup.h"
#include "app/movaro_shell.h"
#include "app/shell_sheets.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/connection_check_sheet.h"
#include "pages/home_page.h"
#include "pages/save_notice.h"
#include "pages/settings_page.h"
#include "pages/subscription_flow.h"
#include "pages/subscriptions_page.h"
#include "pages/update_sheet.h"
#include "platform/system_paths.h"
#include "support/immutable_path.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "ui/node_group.h"
#include "ui/traffic_card.h"
#include "e2e_wait.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;

// Saves a grab of the window as NAME.png in $MOVARO_SCREENSHOT_DIR, when it is set.
void saveScreenshot(QWidget& window, const QString& name) {
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  EXPECT_TRUE(window.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")))) << name.toStdString();
}

// A figure for the report, on the console; never asserted.
void figure(const char* name, double value, const char* unit, int decimals = 1) {
  std::printf("FIGURE %s: %.*f %s\n", name, decimals, value, unit);
  std::fflush(stdout);
}

class SandboxEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qEnvironmentVariable("MOVARO_DEV_ROOT");
    if (root.isEmpty() || !QFileInfo::exists(root + QStringLiteral("/sandbox.env")))
      GTEST_SKIP() << "runs inside the sandbox only (sandbox_e2e_test.sh)";
    bundle = root + QStringLiteral("/Applications/Movaro.app");
    const auto endpoints = QJsonDocument::fromJson(readText(root + QStringLiteral("/demo/endpoints.json")).toUtf8());
    link = endpoints.object().value(QStringLiteral("subscription")).toString();
    largeLink = endpoints.object().value(QStringLiteral("large_subscription")).toString();
    refusingLink = endpoints.object().value(QStringLiteral("refusing_subscription")).toString();
    ASSERT_FALSE(link.isEmpty()) << "the demo server wrote no link";

    Startup::Options options;
    options.arguments = {QStringLiteral("movaro")};
    // The helper installs from the sandbox's bundle, as the program started from it would.
    options.executable = bundle + QStringLiteral("/Contents/MacOS/movaro");
    options.exit = [this](int status) { exitStatus = status; };
    // The update's steps replace the sandbox's bundle as the program started from it would.
    const QString test = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (test.contains(QStringLiteral("Update")) || test.contains(QStringLiteral("Swap")))
      options.updatedExecutable = options.executable;
    startup = std::make_unique<Startup>(std::move(options));
  }

  void TearDown() override {
    // Whatever a failed step left connected goes down with the sandbox (sandbox.sh down).
    startup.reset();
  }

  MainWindow& window() { return startup->window(); }
  HomePage* home() { return window().findChild<HomePage*>(); }
  std::unique_ptr<l10n::AppLocalizations> texts() { return l10n::MovaroL10n::l10n(home()); }

  MovaroSheet* topSheet() {
    const auto sheets = window().findChildren<MovaroSheet*>();
    for (auto it = sheets.rbegin(); it != sheets.rend(); ++it)
      if (!(*it)->isClosed()) return *it;
    return nullptr;
  }

  // Clicks like a user: a press and release in the middle of the widget.
  static void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
  }

  bool phaseShown(const QString& word) {
    HomePage* page = home();
    return page && page->statusLine()->text()->text().startsWith(word);
  }

  // A macsim tool on the sandbox's machine.
  QString tool(const QString& name, const QStringList& arguments) const {
    QProcess process;
    process.start(qEnvironmentVariable("MOVARO_TOOLS_DIR") + u'/' + name, arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
  }

  // Routes, interfaces, and every service's DNS servers and proxies in macsim's state.
  QString machineNetwork() const {
    QString state = tool(QStringLiteral("netstat"), {QStringLiteral("-rn")}) + tool(QStringLiteral("ifconfig"), {QStringLiteral("-l")});
    const QStringList services = tool(QStringLiteral("networksetup"), {QStringLiteral("-listallnetworkservices")})
                                     .split(u'\n', Qt::SkipEmptyParts)
                                     .mid(1);
    for (QString service : services) {
      if (service.startsWith(u'*')) service.remove(0, 1);
      for (const char* query : {"-getdnsservers", "-getwebproxy", "-getsecurewebproxy"})
        state += service + u' ' + QLatin1String(query) + u'\n' + tool(QStringLiteral("networksetup"), {QLatin1String(query), service});
    }
    return state;
  }

  Brand brand() const { return Brand(SystemPaths::fromEnvironment(), std::nullopt, bundle); }

  // The helper's answer to a status request on its socket.
  QString helperStatus() const {
    QLocalSocket socket;
    socket.connectToServer(brand().socketPath());
    if (!socket.waitForConnected(5000)) return QStringLiteral("unreachable");
    socket.write(R"({"cmd":"status"})");
    socket.waitForBytesWritten(5000);
    QByteArray reply;
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(30000)) reply += socket.readAll();
    reply += socket.readAll();
    return QJsonDocument::fromJson(reply).object().value(QStringLiteral("status")).toString(QStringLiteral("?"));
  }

  // The pid that macsim's launchctl keeps for the helper's daemon, none when it runs none.
  std::optional<qint64> helperDaemonPid() const {
    const auto state = QJsonDocument::fromJson(readText(qEnvironmentVariable("MACSIM_ROOT") + QStringLiteral("/launchd.json")).toUtf8());
    const QJsonValue pid = state.object()
                               .value(QStringLiteral("system"))
                               .toObject()
                               .value(QLatin1String(Brand::helperLabel))
                               .toObject()
                               .value(QStringLiteral("pid"));
    if (!pid.isDouble()) return std::nullopt;
    return static_cast<qint64>(pid.toDouble());
  }

  QString helperLog() const { return readText(brand().helperLogPath()); }

  // From the engine's last start line to its ready line in its log, in milliseconds.
  std::optional<double> engineStartTime() const {
    const QStringList lines = readText(brand().kernelLogPath()).split(u'\n');
    std::optional<QDateTime> started;
    std::optional<double> took;
    for (const QString& line : lines) {
      const QDateTime at = QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
      if (!at.isValid()) continue;
      if (line.contains(QStringLiteral("movaro-core 启动"))) started = at;
      if (line.contains(QStringLiteral("已就绪")) && started) took = static_cast<double>(started->msecsTo(at));
    }
    return took;
  }

  // The add flow from `addButton`, with a picture of the filled form when `screenshot` names one.
  void addThroughTheFlow(const QString& url, QWidget* addButton, const QString& screenshot) {
    runner::addThroughTheFlow(&window(), addButton, url, [&] {
      if (!screenshot.isEmpty()) saveScreenshot(window(), screenshot);
    });
  }

  // The one group on the home page, expanded once it lists `servers` servers and the automatic
  // choice; none when it never does.
  NodeGroup* expandedGroup(int servers) {
    NodeGroup* group = nullptr;
    const bool shown = waitUntil([&] {
      const auto groups = home()->groups();
      group = groups.size() == 1 ? groups.front() : nullptr;
      return group != nullptr;
    });
    if (!shown) return nullptr;
    if (!group->isExpanded()) click(group->header());
    const bool listed = waitUntil([&] {
      return group->list() && group->speedTest() && group->list()->rows().size() == servers + 1;
    }, 120s);
    EXPECT_TRUE(listed) << (group->list() ? group->list()->rows().size() : -1);
    return listed ? group : nullptr;
  }

  // Turns the switch and waits for the phase it leads to.
  void turnSwitch(bool on) {
    HomePage* page = home();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->connectionSwitch()->value(), !on);
    click(page->connectionSwitch());
    const QString word = on ? texts()->statusConnected() : texts()->statusDisconnected();
    ASSERT_TRUE(waitUntil([&] { return phaseShown(word); }, 120s))
        << page->statusLine()->text()->text().toStdString() << "\n"
        << helperLog().toStdString();
    // The menu bar's status follows the page.
    const QString settled = on ? QStringLiteral("running") : QStringLiteral("stopped");
    ASSERT_TRUE(waitUntil([&] { return window().menuBar()->connStatus() == settled; }, 60s))
        << window().menuBar()->connStatus().toStdString();
  }

  // The engine's configuration names the helper's geo directory, which the helper seeded from the
  // bundle with App's two rule-set lists, and it never warned that they were missing.
  void expectRuleSetsInTheEnginesGeoDirectory() {
    const QString runDir = QFileInfo(brand().helperLogPath()).absolutePath();
    const QByteArray config = readBytes(runDir + QStringLiteral("/orvo-config.json"));
    const QString geoDir = QJsonDocument::fromJson(config).object().value(QStringLiteral("geo_dir")).toString();
    ASSERT_FALSE(geoDir.isEmpty()) << config.toStdString();
    for (const char* name : {"geoip-cn.txt", "geosite-cn.txt"}) {
      const QByteArray asset = readBytes(QStringLiteral(":/assets/rulesets/") + QLatin1String(name));
      ASSERT_FALSE(asset.isEmpty()) << name;
      EXPECT_TRUE(readBytes(geoDir + u'/' + QLatin1String(name)) == asset) << name << " in " << geoDir.toStdString();
    }
    EXPECT_FALSE(helperLog().contains(QStringLiteral("⚠️⚠️ geo 目录"))) << helperLog().toStdString();
  }

  // The connection check from the settings page while connected: the physical probe asks the
  // physical network's own DNS server, not the tunnel's that the helper put on Wi-Fi.
  void expectTheConnectionCheckFindsTheNetworkWorking() {
    ConnectionCheckView* check = nullptr;
    runTheConnectionCheck(check);
    if (HasFatalFailure()) return;
    const CheckRow& network = check->report()->localNetwork;
    EXPECT_NE(network.code, QStringLiteral("net.dns")) << network.toString().toStdString();
    EXPECT_EQ(network.state, CheckRowState::passed) << network.toString().toStdString();
    saveScreenshot(window(), QStringLiteral("sandbox-4-check"));
    closeTheCheckForHome(check);
  }

  // Opens the connection check from the settings page and runs it to its end. A new check's
  // screen counts, not the one of a check before, which may not be deleted yet.
  void runTheConnectionCheck(ConnectionCheckView*& check) {
    click(window().findChild<SidebarButton*>(QStringLiteral("nav-settings")));
    SettingsPage* settings = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      settings = window().findChild<SettingsPage*>();
      return settings && settings->isVisible() && settings->checkRow() && settings->checkRow()->isVisible();
    }));
    click(settings->checkRow());
    ASSERT_TRUE(waitUntil([&] {
      check = nullptr;
      for (ConnectionCheckView* view : window().findChildren<ConnectionCheckView*>())
        if (view->isVisible()) check = view;
      return check != nullptr;
    }));
    if (!check->running() && !check->done()) click(check->button());
    ASSERT_TRUE(waitUntil([&] { return check->done(); }, 120s));
  }

  void closeTheCheckForHome(ConnectionCheckView* check) {
    QPointer<MovaroSheet> sheet = MovaroSheet::enclosing(check);
    ASSERT_NE(sheet, nullptr);
    sheet->dismiss();
    ASSERT_TRUE(waitUntil([&] { return !sheet || sheet->isClosed(); }));
    click(window().findChild<SidebarButton*>(QStringLiteral("nav-home")));
    ASSERT_TRUE(waitUntil([&] { return home() && home()->isVisible(); }));
  }

  // Chooses row `row` of `group`'s expanded list with a click, and waits until it is the selected one.
  void chooseNode(NodeGroup* group, int row) {
    ASSERT_NE(group, nullptr);
    ASSERT_NE(group->list(), nullptr);
    ASSERT_LT(row, group->list()->rows().size());
    const QString key = group->list()->rows()[row].key;
    QTest::mouseClick(group->list(), Qt::LeftButton, Qt::NoModifier, group->list()->rowRect(row).center());
    ASSERT_TRUE(waitUntil([&] {
      if (!group->list()) return false;
      for (const NodeChoice& choice : group->list()->rows())
        if (choice.key == key) return choice.selected;
      return false;
    }, 60s)) << "row " << row << " never became the selection: "
             << home()->statusLine()->text()->text().toStdString();
  }

  // The demo server's subscription whose one node's port refuses, added before connecting so that
  // the engine's configuration carries its node.
  void addTheSubscriptionWithARefusingNode() {
    ASSERT_FALSE(refusingLink.isEmpty()) << "the demo server wrote no refusing link";
    click(window().findChild<SidebarButton*>(QStringLiteral("nav-subscriptions")));
    SubscriptionsPage* page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      page = window().findChild<SubscriptionsPage*>();
      return page && page->isVisible() && page->addButton() && page->addButton()->isVisible();
    }));
    addThroughTheFlow(refusingLink, page->addButton(), QString());
    if (HasFatalFailure()) return;
    click(window().findChild<SidebarButton*>(QStringLiteral("nav-home")));
    ASSERT_TRUE(waitUntil([&] { return home() && home()->isVisible() && home()->groups().size() == 2; }, 60s));
  }

  // Connected through a node whose port refuses, the connection check run from its screen fails
  // the proxy row: App's requests enter the engine whatever the environment's NO_PROXY says, and
  // the engine cannot carry them. The first group's first server is chosen again afterwards.
  void expectTheProxyRowToFailThroughANodeWhosePortRefuses() {
    ASSERT_FALSE(qEnvironmentVariable("NO_PROXY").isEmpty()) << "the sandbox no longer sets NO_PROXY";
    const auto groupOf = [&](bool refusing) -> NodeGroup* {
      for (NodeGroup* group : home()->groups())
        if ((group->subscription()->url == refusingLink) == refusing) return group;
      return nullptr;
    };
    NodeGroup* dead = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dead = groupOf(true)) != nullptr; }, 60s)) << "no group for the refusing link";
    if (!dead->isExpanded()) click(dead->header());
    ASSERT_TRUE(waitUntil([&] { return dead->list() && dead->list()->rows().size() == 2; }, 60s));
    chooseNode(dead, 1);
    if (HasFatalFailure()) return;

    ConnectionCheckView* check = nullptr;
    runTheConnectionCheck(check);
    if (HasFatalFailure()) return;
    const CheckRow& proxy = check->report()->proxy;
    EXPECT_EQ(proxy.state, CheckRowState::failed) << proxy.toString().toStdString();
    ASSERT_NE(check->proxyRow(), nullptr);
    EXPECT_TRUE(check->proxyRow()->isVisible());
    EXPECT_EQ(check->proxyRow()->value(), std::optional<QString>(l10n::MovaroL10n::coreText(check, proxy.detail)));
    EXPECT_NE(check->proxyRow()->value(), std::optional<QString>(texts()->coreCheckProxyOk()))
        << check->proxyRow()->value().value_or(QString()).toStdString();
    saveScreenshot(window(), QStringLiteral("sandbox-4-check-refusing"));
    closeTheCheckForHome(check);
    if (HasFatalFailure()) return;
    NodeGroup* working = groupOf(false);
    ASSERT_NE(working, nullptr);
    if (!working->isExpanded()) click(working->header());
    ASSERT_TRUE(waitUntil([&] { return working->list() && working->list()->rows().size() > 1; }, 60s));
    chooseNode(working, 1);
  }

  // The main menu's about item opens the shell's about sheet, the one Settings opens.
  void expectTheMenusAboutToOpenTheAboutSheet() {
    QAction* about = nullptr;
    for (QAction* action : window().QMainWindow::menuBar()->findChildren<QAction*>())
      if (action->property("macAction").toString() == QLatin1String("orderFrontStandardAboutPanel:")) about = action;
    ASSERT_NE(about, nullptr);
    // A modal box would hold the loop; closing it lets the check below fail instead of hang.
    QTimer closeModal;
    QObject::connect(&closeModal, &QTimer::timeout, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    closeModal.start(500);
    about->trigger();
    MovaroSheet* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      sheet = topSheet();
      return sheet && sheet->findChild<AboutContent*>();
    }, 10s)) << "no about sheet";
    EXPECT_EQ(sheet->title(), texts()->aboutTitle());
    EXPECT_NE(sheet->findChild<AboutVersionLine*>(), nullptr);
    saveScreenshot(window(), QStringLiteral("sandbox-1-about"));
    QPointer<MovaroSheet> open = sheet;
    sheet->dismiss();
    ASSERT_TRUE(waitUntil([&] { return !open || open->isClosed(); }));
  }

  // Closed with the window's close button it stays running; a second launch brings it back
  // painted, on the home page, with every native window made as translucent as the first.
  void expectAClosedWindowToComeBackPainted() {
    ASSERT_TRUE(startup->delegate().keepRunningOnClose());
    const QImage before = window().grab().toImage();
    WindowButton* close = nullptr;
    for (WindowButton* button : window().findChildren<WindowButton*>())
      if (button->kind() == WindowButton::Kind::close) close = button;
    click(close);
    ASSERT_TRUE(waitUntil([&] { return !window().isVisible(); }));
    EXPECT_FALSE(exitStatus.has_value());

    QProcess second;
    second.start(bundle + QStringLiteral("/Contents/MacOS/movaro"), QStringList{});
    ASSERT_TRUE(second.waitForStarted());
    EXPECT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }))
        << "the second launch did not bring the window back";
    const QImage after = window().grab().toImage();
    saveScreenshot(window(), QStringLiteral("sandbox-1-reopened"));
    ASSERT_EQ(after.size(), before.size());
    // The same home page as before closing, not a black window.
    EXPECT_EQ(after.pixelColor(after.width() / 2, after.height() / 2), before.pixelColor(before.width() / 2, before.height() / 2));
    EXPECT_NE(after.pixelColor(after.width() / 2, after.height() / 2), QColor(Qt::black));
    EXPECT_GE(surfaces.translucentAtCreation.size(), 2) << "closing kept the native window";
    EXPECT_FALSE(surfaces.translucentAtCreation.contains(false)) << "a native window was made opaque";
  }

  void expectAnUnsavedSettingToBeTold(const QString& preferencesFile);
  void expectAQuitWithAFailedSaveToLogTheLoss();

  static QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Every native window made for the main window: translucent when it was made.
  class SurfaceWatch : public QObject {
   public:
    SurfaceWatch() { QCoreApplication::instance()->installEventFilter(this); }
    ~SurfaceWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
      auto* surface = qobject_cast<QWindow*>(watched);
      if (event->type() == QEvent::PlatformSurface && surface &&
          static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated)
        for (QWidget* widget : QApplication::topLevelWidgets())
          if (qobject_cast<MainWindow*>(widget) && widget->windowHandle() == surface)
            translucentAtCreation.append(widget->testAttribute(Qt::WA_TranslucentBackground));
      return QObject::eventFilter(watched, event);
    }
    QList<bool> translucentAtCreation;
  };
  SurfaceWatch surfaces;

  QString root;
  QString bundle;
  QString link;
  QString largeLink;
  QString refusingLink;
  std::optional<int> exitStatus;
  std::unique_ptr<Startup> startup;
};

TEST_F(SandboxEndToEnd, NewUserAddsTheDemoLinkConnectsDisconnectsAndQuits) {
  ASSERT_TRUE(startup->start());

  // 1. A new user's window: the connection page with the empty card and no groups.
  ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }))
      << "the window never showed App's home page";
  // Through the sidebar to the subscriptions page, which lists none, and back home.
  const auto navButton = [&](const char* name) { return window().findChild<SidebarButton*>(QLatin1String(name)); };
  ASSERT_NE(navButton("nav-home"), nullptr);
  EXPECT_TRUE(navButton("nav-home")->isSelected());
  click(navButton("nav-subscriptions"));
  ASSERT_TRUE(waitUntil([&] {
    auto* page = window().findChild<SubscriptionsPage*>();
    return page && page->isVisible();
  }));
  EXPECT_TRUE(navButton("nav-subscriptions")->isSelected());
  EXPECT_TRUE(window().findChildren<SubscriptionCard*>().isEmpty());
  click(navButton("nav-home"));
  ASSERT_TRUE(waitUntil([&] { return home() && home()->isVisible(); }));
  EXPECT_TRUE(navButton("nav-home")->isSelected());
  ASSERT_NE(home()->emptyCard(), nullptr);
  EXPECT_TRUE(home()->groups().isEmpty());
  EXPECT_FALSE(home()->connectionSwitch()->value());
  EXPECT_TRUE(phaseShown(texts()->statusDisconnected()));
  EXPECT_FALSE(helperDaemonPid()) << "a helper ran before the first connect";
  EXPECT_FALSE(QFileInfo::exists(brand().installedHelperDir())) << "a helper was installed before the first connect";
  saveScreenshot(window(), QStringLiteral("sandbox-1-empty"));
  expectTheMenusAboutToOpenTheAboutSheet();
  expectAClosedWindowToComeBackPainted();
  if (HasFatalFailure()) return;

  // 2. The add flow: the choice, the link typed into the import sheet, saved.
  addThroughTheFlow(link, home()->emptyAddButton(), QStringLiteral("sandbox-2-import"));
  if (HasFatalFailure()) return;

  // 3. The group of twenty nodes, expanded, then a latency test that times real connects.
  NodeGroup* group = expandedGroup(20);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(home()->emptyCard(), nullptr);
  for (const NodeChoice& row : group->list()->rows().mid(1))
    EXPECT_EQ(row.subtitle, texts()->latencyUntested()) << row.title.toStdString();
  click(group->speedTest());
  const QRegularExpression measured(QStringLiteral("^[1-9][0-9]* ms$"));
  const auto allMeasured = [&] {
    if (!group->list() || group->speedTest()->isBusy()) return false;
    const auto rows = group->list()->rows();
    return std::all_of(rows.begin() + 1, rows.end(),
                       [&](const NodeChoice& row) { return row.subtitle && measured.match(*row.subtitle).hasMatch(); });
  };
  ASSERT_TRUE(waitUntil(allMeasured, 120s)) << [&] {
    std::string seen;
    for (const NodeChoice& row : group->list()->rows()) seen += row.title.toStdString() + ": " + row.subtitle.value_or("none").toStdString() + "\n";
    return seen;
  }();
  saveScreenshot(window(), QStringLiteral("sandbox-3-nodes"));
  addTheSubscriptionWithARefusingNode();
  if (HasFatalFailure()) return;

  if (qEnvironmentVariable("MOVARO_SANDBOX_NETNS").isEmpty()) {
    // Without a namespace of its own the sandbox has no usable physical network: the switch ends
    // in the failure, before anything is installed, and quitting still ends with 0.
    click(home()->connectionSwitch());
    EXPECT_TRUE(waitUntil([&] { return phaseShown(texts()->statusFailed()); }, 60s))
        << home()->statusLine()->text()->text().toStdString();
    EXPECT_NE(home()->failureCard(), nullptr);
    EXPECT_FALSE(helperDaemonPid());
    startup->delegate().quit();
    ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }, 60s));
    EXPECT_EQ(exitStatus, 0);
    std::printf("no network namespace here: the connected steps were left out\n");
    return;
  }

  // 4. On: the helper installed from the bundle at its sandbox path, started by macsim's launchctl,
  // the engine's interface, routes and DNS in macsim's state.
  const QString before = machineNetwork();
  const QString interfacesBefore = tool(QStringLiteral("ifconfig"), {QStringLiteral("-l")}).trimmed();
  QElapsedTimer connecting;
  connecting.start();
  turnSwitch(true);
  figure("switch on to connected, first connect with install", static_cast<double>(connecting.elapsed()), "ms");
  saveScreenshot(window(), QStringLiteral("sandbox-4-connected"));

  const Brand paths = brand();
  EXPECT_TRUE(paths.installedHelper().startsWith(root + u'/')) << paths.installedHelper().toStdString();
  EXPECT_TRUE(QFileInfo(paths.installedHelper()).isExecutable());
  EXPECT_TRUE(QFileInfo(paths.installedCore()).isExecutable());
  EXPECT_TRUE(QFileInfo::exists(paths.launchDaemonPlist()));
  const auto daemon = helperDaemonPid();
  ASSERT_TRUE(daemon) << "macsim's launchctl runs no helper";
  EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(*daemon)).symLinkTarget(), paths.installedHelper());
  EXPECT_EQ(helperStatus(), QStringLiteral("running"));

  QStringList added = tool(QStringLiteral("ifconfig"), {QStringLiteral("-l")}).trimmed().split(u' ');
  for (const QString& name : interfacesBefore.split(u' ')) added.removeAll(name);
  ASSERT_EQ(added.size(), 1) << "the engine's interface is missing: " << added.join(u' ').toStdString();
  const QString engineInterface = added.front();
  EXPECT_TRUE(engineInterface.startsWith(QStringLiteral("utun")));
  EXPECT_TRUE(tool(QStringLiteral("netstat"), {QStringLiteral("-rn")}).contains(engineInterface))
      << "no route over " << engineInterface.toStdString();
  const QString dns = tool(QStringLiteral("networksetup"), {QStringLiteral("-getdnsservers"), QStringLiteral("Wi-Fi")});
  EXPECT_FALSE(before.contains(QStringLiteral("Wi-Fi -getdnsservers\n") + dns)) << "the DNS servers did not change: " << dns.toStdString();
  expectRuleSetsInTheEnginesGeoDirectory();
  expectTheConnectionCheckFindsTheNetworkWorking();
  expectTheProxyRowToFailThroughANodeWhosePortRefuses();
  if (HasFatalFailure()) return;

  // 5. Off: the machine's routes, DNS and proxies exactly as before.
  turnSwitch(false);
  EXPECT_TRUE(waitUntil([&] { return machineNetwork() == before; }, 30s));
  EXPECT_EQ(machineNetwork().toStdString(), before.toStdString());

  // 6. Connected again, then the delegate's quit: the tunnel stops before the program ends with 0.
  connecting.restart();
  turnSwitch(true);
  figure("switch on to connected, helper installed", static_cast<double>(connecting.elapsed()), "ms");
  if (const auto engine = engineStartTime()) figure("the engine's own start (its log)", *engine, "ms");
  startup->delegate().quit();
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }, 60s));
  EXPECT_EQ(exitStatus, 0);
  EXPECT_TRUE(waitUntil([&] { return helperStatus() == QStringLiteral("stopped"); }, 30s)) << helperLog().toStdString();
  EXPECT_TRUE(waitUntil([&] { return machineNetwork() == before; }, 30s));
  EXPECT_EQ(machineNetwork().toStdString(), before.toStdString());
}

// The update that the sandbox offers: the version and build of its package's file name.
std::pair<QString, QString> offeredUpdate(const QString& root) {
  const QStringList packages = QDir(root + QStringLiteral("/update")).entryList({QStringLiteral("Movaro-*-*.zip")});
  if (packages.size() != 1) return {};
  const auto match = QRegularExpression(QStringLiteral("^Movaro-(.+)-([0-9]+)\\.zip$")).match(packages.front());
  return {match.captured(1), match.captured(2)};
}

QString appLog() {
  return readText(SystemPaths::fromEnvironment().resolve(u"~/Library") + QStringLiteral("/Logs/Movaro/app.log"));
}

// The update's first half, run by sandbox_e2e_test.sh after the new user's path: the offer that
// the automatic check finds, downloaded and verified, shown by the shell as a higher version;
// Update Now hands the bundle to the swap script and the program quits for it. The script then
// swaps the bundle once this process has ended and opens the new version.
TEST_F(SandboxEndToEnd, DISABLED_UpdateNowHandsTheBundleToTheSwap) {
  const auto [version, build] = offeredUpdate(root);
  ASSERT_FALSE(version.isEmpty()) << "no update package in the sandbox";
  ASSERT_TRUE(startup->start());
  ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }));
  UpdateSheetBody* body = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    body = window().findChild<UpdateSheetBody*>();
    return body && body->isVisible() && body->view() == UpdateSheetBody::View::offer && MovaroSheet::enclosing(body) &&
           MovaroSheet::enclosing(body)->title() == texts()->updateReadyTitle();
  }, 120s)) << appLog().toStdString();
  const auto shows = [&](const QString& text) {
    const auto lines = body->texts();
    return std::any_of(lines.begin(), lines.end(), [&](MovaroText* line) { return line->text() == text; });
  };
  EXPECT_TRUE(shows(texts()->updateVersionLine(version))) << version.toStdString();
  const QString running =
      QString::fromStdString(BuildMainBundle(bundle + QStringLiteral("/Contents/MacOS/movaro"))
                                 .infoDictionary()
                                 .value("CFBundleShortVersionString", std::string()));
  EXPECT_FALSE(running.isEmpty());
  EXPECT_NE(version, running) << "the offer is the running version";
  saveScreenshot(window(), QStringLiteral("sandbox-6-update"));
  MovaroButton* now = nullptr;
  for (MovaroButton* button : body->buttons())
    if (button->text() == texts()->updateNow()) now = button;
  click(now);
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }, 240s)) << appLog().toStdString();
  EXPECT_EQ(exitStatus, 0);
  EXPECT_TRUE(waitUntil([&] { return appLog().contains(QStringLiteral("handed off to installer; app will quit")); }, 30s))
      << appLog().toStdString();
  EXPECT_TRUE(appLog().contains(QStringLiteral("installing macos %1+%2").arg(version, build))) << appLog().toStdString();
}

// The update's second half, once the swapped bundle's Movaro has run and ended: that run found
// the upgrade, and Movaro started from the bundle now reports the new version in its about
// sheet and is offered nothing more.
TEST_F(SandboxEndToEnd, DISABLED_AfterTheSwapAboutShowsTheNewVersion) {
  const auto [version, build] = offeredUpdate(root);
  ASSERT_FALSE(version.isEmpty()) << "no update package in the sandbox";
  const QString relaunched = appLog();
  EXPECT_TRUE(relaunched.contains(QStringLiteral("[INFO] update: start: build %1,").arg(build))) << relaunched.toStdString();
  EXPECT_TRUE(relaunched.contains(QStringLiteral("upgraded to %1; clearing download cache").arg(build)))
      << relaunched.toStdString();
  EXPECT_FALSE(relaunched.contains(QStringLiteral("[WARN] update:"))) << relaunched.toStdString();

  ASSERT_TRUE(startup->start());
  ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }));
  AboutVersionLine* line = nullptr;
  QAction* about = nullptr;
  for (QAction* action : window().QMainWindow::menuBar()->findChildren<QAction*>())
    if (action->property("macAction").toString() == QLatin1String("orderFrontStandardAboutPanel:")) about = action;
  ASSERT_NE(about, nullptr);
  about->trigger();
  ASSERT_TRUE(waitUntil([&] {
    line = topSheet() ? topSheet()->findChild<AboutVersionLine*>() : nullptr;
    return line != nullptr && line->isVisible();
  }, 10s));
  // The automatic check 8 s after the start finds nothing newer than the new version.
  ASSERT_TRUE(waitUntil([&] { return appLog().count(QStringLiteral(": no update")) > relaunched.count(QStringLiteral(": no update")); }, 60s))
      << appLog().toStdString();
  EXPECT_EQ(line->label()->text(), version);
  saveScreenshot(window(), QStringLiteral("sandbox-6-updated"));
  EXPECT_FALSE(appLog().contains(QStringLiteral("[WARN] update:"))) << appLog().toStdString();
  startup->delegate().quit();
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }, 60s));
}

// ---- A save that fails -------------------------------------------------------------------------

// The encrypted state file under the sandbox's support directory; empty while there is none.
QString stateFileUnder(const QString& root) {
  QDirIterator files(root, {QStringLiteral("state.json.enc")}, QDir::Files, QDirIterator::Subdirectories);
  return files.hasNext() ? files.next() : QString();
}

// A subscription added while the state file cannot be replaced: its card shows, and so does the
// line that it is not saved and why; once the file can be written again the retry saves it.
TEST_F(SandboxEndToEnd, ASubscriptionThatCannotBeSavedIsToldOnItsPage) {
  ASSERT_TRUE(startup->start());
  ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }));
  if (home()->emptyCard()) {
    addThroughTheFlow(link, home()->emptyAddButton(), QString());
    if (HasFatalFailure()) return;
  }
  QString stateFile;
  ASSERT_TRUE(waitUntil([&] { return !(stateFile = stateFileUnder(root)).isEmpty(); })) << "nothing was saved";
  click(window().findChild<SidebarButton*>(QStringLiteral("nav-subscriptions")));
  SubscriptionsPage* page = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    page = window().findChild<SubscriptionsPage*>();
    return page && page->isVisible() && !page->cards().isEmpty();
  }));
  // Earlier saves (the first refresh's nodes) are done once the page shows them; let them land.
  ASSERT_TRUE(waitUntil([&] { return !page->cards().front()->subscription()->updating; }, 120s));
  const qsizetype before = page->cards().size();
  const QByteArray savedBefore = readBytes(stateFile);
  {
    test_support::ImmutablePath locked(stateFile);
    ASSERT_TRUE(locked.active()) << "cannot make " << stateFile.toStdString() << " immutable here";
    addThroughTheFlow(link + QStringLiteral("?second=1"), page->addButton(), QString());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return page->saveNotice()->isVisible(); })) << "the page never said it is not saved";
    EXPECT_TRUE(waitUntil([&] { return page->cards().size() == before + 1; })) << "the new card stays";
    const auto pageTexts = l10n::MovaroL10n::l10n(page);
    EXPECT_EQ(page->saveNotice()->text(), pageTexts->unsavedNotice(pageTexts->coreDiskNoWritePermission()));
    EXPECT_EQ(readBytes(stateFile), savedBefore);
    saveScreenshot(window(), QStringLiteral("sandbox-5-not-saved"));
  }
  // Writable again: the retry saves it and the line goes.
  ASSERT_TRUE(waitUntil([&] { return !page->saveNotice()->isVisible(); }, 120s)) << "the change was never saved";
  EXPECT_NE(readBytes(stateFile), savedBefore);
  startup->delegate().quit();
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }, 60s));
  EXPECT_EQ(exitStatus, 0);
}

// ---- Settings that cannot be saved, and a quit with a failed save --------------------------------

// The settings page, from the sidebar.
SettingsPage* openSettingsPage(MainWindow& window) {
  QTest::mouseClick(window.findChild<SidebarButton*>(QStringLiteral("nav-settings")), Qt::LeftButton);
  SettingsPage* settings = nullptr;
  const bool shown = waitUntil([&] {
    settings = window.findChild<SettingsPage*>();
    return settings && settings->isVisible();
  });
  return shown ? settings : nullptr;
}

// Appearance Dark while the preferences file cannot be replaced: the page keeps Dark and says in
// its language that the settings are not saved and why; the file stays as it was.
void SandboxEndToEnd::expectAnUnsavedSettingToBeTold(const QString& preferencesFile) {
  SettingsPage* settings = openSettingsPage(window());
  ASSERT_NE(settings, nullptr);
  const QByteArray before = readBytes(preferencesFile);
  click(settings->appearanceRow());
  ASSERT_TRUE(waitUntil([&] { return topSheet() && topSheet()->content()->findChildren<MovaroRow*>().size() == 3; }));
  QPointer<MovaroSheet> sheet = topSheet();
  click(sheet->content()->findChildren<MovaroRow*>().at(2));  // Dark
  ASSERT_TRUE(waitUntil([&] { return !sheet || sheet->isClosed(); }));
  const auto pageTexts = l10n::MovaroL10n::l10n(settings);
  ASSERT_TRUE(waitUntil([&] { return settings->saveNotice()->isVisible(); })) << "the page never said it is not saved";
  // The notice follows the engine at once, the page's rows at their next rebuild.
  waitUntil([&] { return settings->appearanceRow()->value() == pageTexts->themeDark(); });
  EXPECT_EQ(settings->saveNotice()->text(), pageTexts->settingsUnsavedNotice(pageTexts->coreDiskNoWritePermission()));
  EXPECT_EQ(settings->appearanceRow()->value(), pageTexts->themeDark());
  EXPECT_EQ(readBytes(preferencesFile), before);
  saveScreenshot(window(), QStringLiteral("sandbox-5-settings-not-saved"));
}

// Another node chosen while the state file cannot be replaced: Home says it is not saved; the quit
// saves once more, fails again, and the log names what was lost.
void SandboxEndToEnd::expectAQuitWithAFailedSaveToLogTheLoss() {
  click(window().findChild<SidebarButton*>(QStringLiteral("nav-home")));
  ASSERT_TRUE(waitUntil([&] { return home() && home()->isVisible() && !home()->groups().isEmpty(); }, 60s));
  NodeGroup* group = home()->groups().front();
  if (!group->isExpanded()) click(group->header());
  ASSERT_TRUE(waitUntil([&] { return group->list() && group->list()->rows().size() > 3; }, 60s));
  const int row = group->list()->rows().at(2).selected ? 3 : 2;
  QTest::mouseClick(group->list(), Qt::LeftButton, Qt::NoModifier, group->list()->rowRect(row).center());
  ASSERT_TRUE(waitUntil([&] { return home()->saveNotice()->isVisible(); })) << "Home never said it is not saved";
  saveScreenshot(window(), QStringLiteral("sandbox-5-quit-not-saved"));
  const qsizetype logged = appLog().size();
  startup->delegate().quit();
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }, 60s));
  EXPECT_EQ(exitStatus, 0);
  const QRegularExpression loss(QStringLiteral("\\[ERROR\\] engine: quit with unsaved changes; lost: (.*)\n"));
  QRegularExpressionMatch found;
  EXPECT_TRUE(waitUntil([&] { return (found = loss.match(appLog(), logged)).hasMatch(); }, 30s)) << appLog().toStdString();
  const QStringList lost = found.captured(1).split(QStringLiteral(", "));
  EXPECT_TRUE(lost.contains(QStringLiteral("selection"))) << lost.join(u' ').toStdString();
  EXPECT_TRUE(lost.contains(QStringLiteral("settings"))) << lost.join(u' ').toStdString();
}

TEST_F(SandboxEndToEnd, ASettingThatCannotBeSavedIsToldAndAQuitThatCannotSaveLogsTheLoss) {
  ASSERT_TRUE(startup->start());
  ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }));
  if (home()->emptyCard()) {
    addThroughTheFlow(link, home()->emptyAddButton(), QString());
    if (HasFatalFailure()) return;
  }
  const QString preferencesFile = MovaroDefaults::in(SystemPaths::fromEnvironment()).filePath();
  QString stateFile;
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(preferencesFile) && !(stateFile = stateFileUnder(root)).isEmpty(); }))
      << "nothing was saved";
  test_support::ImmutablePath preferences(preferencesFile);
  ASSERT_TRUE(preferences.active()) << "cannot make " << preferencesFile.toStdString() << " immutable here";
  expectAnUnsavedSettingToBeTold(preferencesFile);
  if (HasFatalFailure()) return;
  test_support::ImmutablePath state(stateFile);
  ASSERT_TRUE(state.active());
  expectAQuitWithAFailedSaveToLogTheLoss();
}

// Seconds since this process started, from the kernel's record of its start.
double processAge() {
  const QStringList stat = readText(QStringLiteral("/proc/self/stat")).section(u')', -1).split(u' ', Qt::SkipEmptyParts);
  const double startTicks = stat.value(19).toDouble();  // field 22 of the whole line
  const double uptime = readText(QStringLiteral("/proc/uptime")).section(u' ', 0, 0).toDouble();
  return uptime - startTicks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentMegabytes() {
  const QString status = readText(QStringLiteral("/proc/self/status"));
  const auto match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(status);
  return match.captured(1).toDouble() / 1024.0;
}

// The process's own pages (heap, arenas, buffers), without the shared libraries.
double anonymousMegabytes() {
  const QString rollup = readText(QStringLiteral("/proc/self/smaps_rollup"));
  const auto match = QRegularExpression(QStringLiteral("Anonymous:\\s+(\\d+) kB")).match(rollup);
  return match.captured(1).toDouble() / 1024.0;
}

// User and system time of this process in seconds, finer than the clock ticks of /proc/self/stat.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the event loop for a while, as the program's own loop would.
void runFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// The first paint of any widget of a type, as the process's age.
template <typename Widget>
class FirstPaint : public QObject {
 public:
  FirstPaint() { QCoreApplication::instance()->installEventFilter(this); }
  ~FirstPaint() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !at && qobject_cast<Widget*>(watched)) at = processAge();
    return QObject::eventFilter(watched, event);
  }
  std::optional<double> at;
};

// Figures for the closing note, never asserted: run by measure.sh in a sandbox of its own.
// The 5,000-node subscription added through the add flow, its group expanded, connected with
// traffic live: resident memory after a minute, processor time over the next, start to first frame.
TEST_F(SandboxEndToEnd, DISABLED_FiguresWithTheLargeSubscription) {
  FirstPaint<MainWindow> windowFrame;
  FirstPaint<HomePage> homeFrame;
  ASSERT_TRUE(startup->start());
  ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }));
  ASSERT_TRUE(waitUntil([&] { return windowFrame.at && homeFrame.at; }, 30s));
  figure("process start to the window's first frame", *windowFrame.at * 1000, "ms");
  figure("process start to the first frame of the home page", *homeFrame.at * 1000, "ms");

  addThroughTheFlow(largeLink, home()->emptyAddButton(), QString());
  if (HasFatalFailure()) return;
  NodeGroup* group = expandedGroup(5000);
  ASSERT_NE(group, nullptr);
  QElapsedTimer connecting;
  connecting.start();
  turnSwitch(true);
  figure("switch on to connected, first connect with install (5,000 nodes)", static_cast<double>(connecting.elapsed()), "ms");
  if (const auto engine = engineStartTime()) figure("the engine's own start (its log)", *engine, "ms");
  // Where the engine's start spent its time: its phase lines.
  for (const QString& line : readText(brand().kernelLogPath()).split(u'\n'))
    if (line.contains(QStringLiteral("阶段 "))) std::printf("%s\n", line.toStdString().c_str());
  const auto live = [&] {
    TrafficCard* card = home()->trafficCard();
    return card && card->downloadFigure()->rate().value != QStringLiteral("0");
  };
  std::printf("traffic live: %s\n", waitUntil(live, 30s) ? "yes" : "no");

  runFor(60s);
  figure("resident memory after a minute connected", residentMegabytes(), "MB");
  figure("anonymous memory after a minute connected", anonymousMegabytes(), "MB");
  const double cpuBefore = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  runFor(60s);
  figure("processor time over the next minute", (cpuSeconds() - cpuBefore) * 100000.0 / static_cast<double>(wall.elapsed()),
         "% of one core", 2);
  std::printf("traffic still live: %s\n", live() ? "yes" : "no");
  figure("resident memory after two minutes", residentMegabytes(), "MB");
  figure("anonymous memory after two minutes", anonymousMegabytes(), "MB");

  turnSwitch(false);
  startup->delegate().quit();
  EXPECT_TRUE(waitUntil([&] { return exitStatus.has_value(); }, 60s));
}

}  // namespace
}  // namespace movaro::runner
