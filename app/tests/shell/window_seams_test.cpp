/*
 * Tests the seams between the app and the windowing toolkit. Development environment variables are
 * parsed into AppearanceOverrides, and QtSystemAppearance answers from those overrides or else
 * from the system and the application palette. WindowLifecycle turns the window's shown, minimized
 * and focused flags into lifecycle states, and the fake window control offers two displays and a
 * pointer. QtWindowControl is checked on a real QWidget. The last test uses an application-wide
 * event filter to watch native surface creation and check that every native window, including one
 * made again after close, is created translucent.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QProcessEnvironment>
#include <QWidget>
#include <QWindow>

#include "app/qt_window_control.h"
#include "app/system_appearance.h"
#include "app/window_lifecycle.h"
#include "fake_window_control.h"
#include "ui/system_accessibility.h"

namespace movaro {
namespace {

// Builds an environment holding only the given pairs, so no real process variable reaches a test;
// names are read as Latin-1 and values as UTF-8.
QProcessEnvironment environmentOf(std::initializer_list<std::pair<const char*, const char*>> values) {
  QProcessEnvironment env;
  for (const auto& [name, value] : values) env.insert(QString::fromLatin1(name), QString::fromUtf8(value));
  return env;
}

TEST(AppearanceOverridesTest, TheSandboxsVariablesAreRead) {
  // Each variable is written loosely on purpose: padded, repeated locales, a capitalised
  // brightness word, and accessibility flags in both the plain and the "no-" form, plus a
  // key=value scale.
  const AppearanceOverrides o = AppearanceOverrides::fromEnvironment(
      environmentOf({{"MOVARO_DEV_LOCALES", " zh-Hant-TW , en ,zh-Hant-TW"},
                     {"MOVARO_DEV_APPEARANCE", "Dark"},
                     {"MOVARO_DEV_ACCESSIBILITY", "high-contrast,no-reduce-motion,text-scale=1.5"}}));
  ASSERT_TRUE(o.locales);
  // Spaces around entries are dropped, the second zh-Hant-TW is dropped as a duplicate, and "en"
  // gets an empty script and region.
  EXPECT_EQ(*o.locales, (QList<l10n::AppLocale>{{"zh", "Hant", "TW"}, {"en", "", ""}}));
  EXPECT_EQ(o.dark, std::optional<bool>(true));
  EXPECT_EQ(o.highContrast, std::optional<bool>(true));
  EXPECT_EQ(o.reduceMotion, std::optional<bool>(false));
  // Accessible navigation is not named in the variable, so it stays unset and the system's answer
  // is kept for it.
  EXPECT_EQ(o.accessibleNavigation, std::nullopt);
  EXPECT_EQ(o.textScale, std::optional<double>(1.5));
}

TEST(AppearanceOverridesTest, MissingOrMalformedValuesLeaveTheSystemsAnswer) {
  struct Case {
    const char* name;
    const char* value;
  };
  // Each case sets one variable alone: an empty list, a list of only separators, an unknown
  // brightness word, a scale that is not a number, and a scale of 40 that is rejected.
  const Case cases[] = {{"MOVARO_DEV_LOCALES", ""},
                        {"MOVARO_DEV_LOCALES", ",,"},
                        {"MOVARO_DEV_APPEARANCE", "purple"},
                        {"MOVARO_DEV_ACCESSIBILITY", "text-scale=abc"},
                        {"MOVARO_DEV_ACCESSIBILITY", "text-scale=40"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const AppearanceOverrides o = AppearanceOverrides::fromEnvironment(environmentOf({{c.name, c.value}}));
    EXPECT_FALSE(o.locales);
    EXPECT_FALSE(o.dark);
    EXPECT_FALSE(o.textScale);
  }
}

TEST(QtSystemAppearanceTest, OverridesReplaceTheSystemsLocalesBrightnessAndAccessibility) {
  AppearanceOverrides o;
  o.locales = QList<l10n::AppLocale>{{"ko", "", "KR"}};
  o.dark = true;
  o.accessibleNavigation = true;
  o.textScale = 1.3;
  QtSystemAppearance appearance(o);
  // When overrides are set, locales and accessibility come straight from them.
  EXPECT_EQ(appearance.preferredLocales(), o.locales);
  EXPECT_TRUE(appearance.prefersDark());
  EXPECT_TRUE(appearance.accessibility().accessibleNavigation());
  EXPECT_DOUBLE_EQ(appearance.accessibility().textScale(), 1.3);

  // With no overrides, locales come from l10n and brightness from the application palette.
  QtSystemAppearance plain{AppearanceOverrides{}};
  EXPECT_EQ(plain.preferredLocales(), l10n::systemPreferredLocales());
  int changes = 0;
  Registration r = plain.changes([&] { ++changes; });
  QPalette dark;
  dark.setColor(QPalette::Window, Qt::black);
  dark.setColor(QPalette::WindowText, Qt::white);
  const QPalette before = QGuiApplication::palette();
  // A palette with a black window and white text must read as dark; sendPostedEvents delivers the
  // palette change so that the registered listener runs.
  QGuiApplication::setPalette(dark);
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(plain.prefersDark());
  EXPECT_GE(changes, 1);
  // Puts the palette back so that later tests in the same process see the original.
  QGuiApplication::setPalette(before);
}

TEST(WindowLifecycleTest, StatesFromTheWindow) {
  struct Case {
    bool shown, minimized, focused;
    AppLifecycleState state;
  };
  // Shown, not minimized and focused means resumed; shown but unfocused means inactive; minimized
  // or not shown means hidden.
  const Case cases[] = {{true, false, true, AppLifecycleState::resumed},
                        {true, false, false, AppLifecycleState::inactive},
                        {true, true, false, AppLifecycleState::hidden},
                        {false, false, false, AppLifecycleState::hidden}};
  for (const Case& c : cases) {
    EXPECT_EQ(WindowLifecycle::stateOf(c.shown, c.minimized, c.focused), c.state);
  }
  test::FakeWindowControl window;
  WindowLifecycle lifecycle(window);
  QList<AppLifecycleState> heard;
  Registration r = lifecycle.changes([&](AppLifecycleState s) { heard << s; });
  window.show();
  window.focus();
  window.setTitle("x");  // no state change, nothing heard
  window.minimize();
  // show gives inactive because the window is shown but unfocused, focus gives resumed and
  // minimize gives hidden; the title change adds nothing, so only real transitions are heard.
  EXPECT_EQ(heard, (QList<AppLifecycleState>{AppLifecycleState::inactive, AppLifecycleState::resumed,
                                             AppLifecycleState::hidden}));
}

TEST(FakeWindowControlTest, TwoDisplaysAndAPointer) {
  test::FakeWindowControl window;
  ASSERT_EQ(window.displays().size(), 2);
  EXPECT_EQ(window.primaryDisplay(), window.displays().first());
  // The second display's frame holds (2000, 500), which is where the pointer is then placed.
  EXPECT_TRUE(window.displays()[1].frame.contains(QPoint(2000, 500)));
  window.setCursor({2000, 500});
  EXPECT_EQ(window.cursorScreenPoint(), QPoint(2000, 500));
}

TEST(QtWindowControlTest, ActsOnTheToolkitWindow) {
  QWidget widget;
  QtWindowControl window(widget);
  int changes = 0;
  Registration r = window.changes([&] { ++changes; });
  auto ready = window.waitUntilReadyToShow();
  // The hidden title bar style makes the widget frameless.
  window.setTitleBarStyle(TitleBarStyle::hidden, true);
  EXPECT_TRUE(widget.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window.titleBarStyle(), TitleBarStyle::hidden);
  window.setSize({1040, 840});
  window.setMinimumSize({360, 440});
  window.setPosition({30, 40});
  window.setTitle(QStringLiteral("Movaro 沐岚"));
  // An alpha of 0 turns on WA_TranslucentBackground on the widget.
  window.setBackgroundColor(QColor(0, 0, 0, 0));
  EXPECT_EQ(widget.size(), QSize(1040, 840));
  EXPECT_EQ(widget.minimumSize(), QSize(360, 440));
  EXPECT_EQ(window.position(), QPoint(30, 40));
  EXPECT_EQ(widget.windowTitle(), QStringLiteral("Movaro 沐岚"));
  EXPECT_TRUE(widget.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(window.backgroundColor().alpha(), 0);
  // Setting size, position and title does not show the window; only show() does.
  EXPECT_FALSE(window.isShown());
  window.show();
  EXPECT_TRUE(window.isShown());
  EXPECT_GE(changes, 1);
  window.maximize();
  EXPECT_TRUE(window.isMaximized());
  window.unmaximize();
  EXPECT_FALSE(window.isMaximized());
  EXPECT_FALSE(window.displays().isEmpty());
  EXPECT_FALSE(window.primaryDisplay().frame.isEmpty());
  // close leaves the window not shown.
  window.close();
  EXPECT_FALSE(window.isShown());
}

// Records, for every native window the toolkit makes for `widget`, whether the widget was
// translucent at that moment.
class SurfaceWatch : public QObject {
 public:
  explicit SurfaceWatch(QWidget& widget) : widget_(widget) {
    // Installed on the application rather than on one QWindow, because the widget's windowHandle
    // is replaced when the window is made again; a filter on the first handle would miss the later
    // one.
    QCoreApplication::instance()->installEventFilter(this);
  }
  // Removed on destruction, so the filter never outlives the widget reference it reads.
  ~SurfaceWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Matches only SurfaceCreated events sent to the widget's current native window, and records
    // the attribute as it stands at that moment.
    if (event->type() == QEvent::PlatformSurface &&
        watched == static_cast<QObject*>(widget_.windowHandle()) &&
        static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceCreated)
      translucentAtCreation.append(widget_.testAttribute(Qt::WA_TranslucentBackground));
    // The event is always passed on, never swallowed.
    return QObject::eventFilter(watched, event);
  }
  QList<bool> translucentAtCreation;

 private:
  QWidget& widget_;
};

// Closing destroys the native window and showing makes a new one. The drawing buffer is made
// with the first, so every one must be made as the transparent background asks: a first one
// made opaque leaves a later translucent one with a buffer it cannot show (a black window).
TEST(QtWindowControlTest, EveryNativeWindowIsMadeWithTheTransparentBackground) {
  QWidget widget;
  SurfaceWatch watch(widget);
  QtWindowControl window(widget);
  // The start-up's preparation, then the first show.
  auto ready = window.waitUntilReadyToShow();
  // These steps run before the first show, so the very first native window is created after the
  // transparent background has been asked for.
  window.setTitleBarStyle(TitleBarStyle::hidden, true);
  window.setSize({1040, 840});
  window.setBackgroundColor(QColor(0, 0, 0, 0));
  window.show();
  ASSERT_TRUE(window.isShown());
  window.close();
  EXPECT_FALSE(window.isShown());
  window.show();
  EXPECT_TRUE(window.isShown());
  // Two creations, from the first show and from the show after close, and both were translucent.
  EXPECT_EQ(watch.translucentAtCreation, (QList<bool>{true, true}));
}

}  // namespace
}  // namespace movaro
