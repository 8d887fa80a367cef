/*
 * Screenshot tests for the status item menu and the main menu. Each test builds the real Qt
 * widgets, feeds them localized labels, checks key texts and composes one picture of what a user
 * would see. Pictures are written only when MOVARO_SCREENSHOT_DIR is set, so the checks run
 * everywhere and saving images is opt-in.
 */
#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "MainMenu.h"
#include "MenuBarController.h"
#include "MenuBarIcon.h"
#include "ShellFakes.h"
#include "StatusItem.h"
#include "adapter_fixture.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "core/async/fake_scheduler.h"
#include "l10n/app_locale.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/native_labels.h"

namespace movaro::runner {
namespace {

using channels::Value;
using test_support::drainEvents;

// Builds the label map the app side sends over the bridge: the native labels for the language,
// taken from its generated localizations and turned into a JSON object of key to text.
Value labelsFor(const char* language) {
  const auto l10n = l10n::lookupAppLocalizations(l10n::AppLocale::fromTag(QString::fromLatin1(language)));
  Value wire = Value::object();
  for (const auto& [key, text] : l10n::nativeLabelsFor(*l10n, true).toWire()) wire[key.toStdString()] = text.toStdString();
  return wire;
}

void save(const QImage& image, const QString& name) {
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  // An empty or unset directory skips saving; otherwise a failed save fails the test.
  if (!dir.isEmpty()) {
    EXPECT_TRUE(image.save(QDir(dir).filePath(name)));
  }
}

// A strip of menu bar with the item's icon at its right end, its tooltip, and the open menu.
QImage statusShot(TrayStatusItem& item) {
  QMenu& menu = item.menu();
  menu.popup(QPoint(0, 0));  // opening rebuilds it
  // Lets the popup lay out and paint before it is grabbed.
  QApplication::processEvents();
  const QPixmap menuShot = menu.grab();
  menu.hide();
  const QPixmap icon = item.icon().icon().pixmap(QSize(18, 18));

  const int width = std::max(menuShot.width() + 40, 360);
  // The height is a 28-pixel bar, a 24-pixel tooltip line and then the menu; e.g. a 200-pixel menu
  // gives 252.
  QImage shot(width, 28 + 24 + menuShot.height(), QImage::Format_ARGB32_Premultiplied);
  shot.fill(Qt::white);
  QPainter p(&shot);
  p.fillRect(QRect(0, 0, width, 28), QColor(236, 236, 236));
  p.drawPixmap(width - 30, 5, icon);
  p.setPen(Qt::darkGray);
  p.drawText(QRect(8, 28, width - 16, 24), Qt::AlignVCenter | Qt::AlignLeft, item.icon().toolTip());
  // Right-aligns the menu with the icon: its right edge lands at width - 12, where the 18-pixel
  // icon ends.
  p.drawPixmap(width - 30 - menuShot.width() + 18, 52, menuShot);
  p.end();
  return shot;
}

TEST(ShellScreens, StatusItemMenuStoppedAndRunning) {
  // Each of the four language and status pairs starts from fresh state: a new temporary directory,
  // scheduler, bridge pair and controller.
  for (const char* language : {"zh", "en"}) {
    for (const char* status : {"stopped", "running"}) {
      SCOPED_TRACE(std::string(language) + " " + status);
      QTemporaryDir dir;
      FakeScheduler fake;
      channels::MessengerPair pair;
      channels::MethodChannel app(pair.app(), "bridge/tray");
      MovaroDefaults defaults(dir.filePath(QStringLiteral("prefs.json")));
      TrayStatusItem* item = nullptr;
      MenuBarSetup setup;
      setup.scheduler = &fake;
      setup.defaults = &defaults;
      setup.loadIcon = [] { return std::optional(menuBarIcon()); };
      // Keeps a raw pointer to the item the controller creates; the returned unique_ptr hands
      // ownership away, so item is only a view.
      setup.makeStatusItem = [&item] {
        auto made = std::make_unique<TrayStatusItem>();
        item = made.get();
        return made;
      };
      MenuBarController controller(std::move(setup));
      controller.install(pair.native());
      // drainEvents then runs the pending events, so both calls reach the controller before the
      // item is checked.
      app.invoke("labels", labelsFor(language));
      app.invoke("model", Value{{"connStatus", status}, {"canConnect", true}, {"node", "Tokyo 1"}});
      drainEvents();
      ASSERT_NE(item, nullptr);

      const QImage shot = statusShot(*item);
      const auto toggle = item->menu().actions().at(0);
      // The toggle's text follows the status: running offers to disconnect, any other status
      // offers to connect.
      const bool running = QLatin1String(status) == QLatin1String("running");
      EXPECT_EQ(toggle->text(), QLatin1String(language) == QLatin1String("en")
                                    ? (running ? QStringLiteral("Disconnect") : QStringLiteral("Connect"))
                                    : (running ? QStringLiteral("断开连接") : QStringLiteral("连接")));
      EXPECT_TRUE(toggle->isEnabled());
      save(shot, QStringLiteral("status-item-%1-%2.png").arg(QLatin1String(status), QLatin1String(language)));
    }
  }
}

TEST(ShellScreens, MainMenuRelabelledInEnglish) {
  QMainWindow window;
  MainMenu menu(*window.menuBar(), {});
  Labels labels;
  const Value english = labelsFor("en");
  // Turns the wire JSON back into Labels, the form the native side works with.
  for (const auto& [key, text] : english.items())
    labels.insert(QString::fromStdString(key), QString::fromStdString(text.get<std::string>()));
  MainMenuLocalizer::apply(labels, &menu);
  window.resize(640, 60);
  window.show();
  QApplication::processEvents();
  // The quit action, looked up by its selector name, must carry the English label after
  // relabelling.
  EXPECT_EQ(menu.item(QStringLiteral("terminate:"))->text(), QStringLiteral("Quit Movaro"));

  // The bar, and below it each top-level menu as it opens.
  QList<QPixmap> menus;
  // Grabs each top-level menu that has actions; empty menus are left out of the picture.
  for (QAction* top : window.menuBar()->actions())
    if (QMenu* m = top->menu(); m && !m->actions().isEmpty()) menus << m->grab();
  const QPixmap barShot = window.menuBar()->grab();
  // Menus sit side by side with 12-pixel gaps; e.g. menus 100 and 150 wide give a width of 274 and
  // the taller one's height.
  int width = 0, height = 0;
  for (const auto& m : menus) {
    width += m.width() + 12;
    height = std::max(height, m.height());
  }
  // The picture is never narrower than the bar, and the menus start 12 pixels below it.
  QImage shot(std::max(width, barShot.width()), barShot.height() + 12 + height, QImage::Format_ARGB32_Premultiplied);
  shot.fill(Qt::white);
  QPainter p(&shot);
  p.drawPixmap(0, 0, barShot);
  int x = 0;
  for (const auto& m : menus) {
    p.drawPixmap(x, barShot.height() + 12, m);
    x += m.width() + 12;
  }
  p.end();
  save(shot, QStringLiteral("main-menu-en.png"));
}

}  // namespace
}  // namespace movaro::runner
