/*
 * Drives MovaroSheet as a user would, inside a real shown window. A desktop profile opens a
 * centred dialog and a phone profile a bottom sheet. Both sheets are overlays parented to the
 * window, not separate windows. The tests cover geometry, barrier colour, dismissal by Escape,
 * barrier tap and drag, scrolling, a live title, focus trapping and restoring, and the awaited
 * result. Each test opens sheets from the outside button via the fixture and dismisses them,
 * draining events before the next case.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/run_until_done.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/focus_ring.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test_support::runUntilDone;

// Desktop and phone profiles that fix form and sizing, independent of the window's real size.
const LayoutProfile kDesktop{MovaroPlatform::macos, 1040, 840};
// 800 wide but android, so it opens a bottom sheet regardless of width.
const LayoutProfile kPhone{MovaroPlatform::android, 800, 500};

// Each test gets a fresh shown, active window in the light theme with a button to open sheets from
// and to receive focus back.
class SheetTest : public testing::Test {
 protected:
  void SetUp() override {
    window = new QWidget;
    MovaroThemeScope::apply(window, MovaroTheme::light());
    window->resize(1040, 840);
    outside = new QPushButton("outside", window);
    outside->setGeometry(10, 10, 100, 30);
    window->show();
    QApplication::setActiveWindow(window);
  }
  // window is a QPointer, so when a test has already deleted the window, data() is null and the
  // delete does nothing.
  void TearDown() override { delete window.data(); }

  // Sheets are opened from outside with title "Title"; without given content an empty widget is
  // used, so only the frame is tested.
  MovaroSheet* open(const LayoutProfile& profile, MovaroSheetOptions options = {}, QWidget* content = nullptr) {
    return MovaroSheet::open(outside, content ? content : new QWidget, profile, QStringLiteral("Title"),
                             std::move(options));
  }
  // Clicks the barrier at the window's top-left corner.
  static void tapBarrier(MovaroSheet* sheet) { QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(2, 2)); }
  // Runs one pass of pending events so a dismissed sheet finishes closing before the next case
  // opens another.
  static void drain() { QCoreApplication::processEvents(); }

  QPointer<QWidget> window;
  QPushButton* outside = nullptr;
};

TEST_F(SheetTest, DesktopOpensADialogAndPhonesABottomSheet) {
  MovaroSheet* dialog = open(kDesktop);
  EXPECT_EQ(dialog->form(), MovaroSheet::Form::dialog);
  // The desktop dialog is 540 wide with radius 22 and no drag handle, centred vertically in the
  // window.
  EXPECT_EQ(dialog->surface()->width(), 540);
  EXPECT_EQ(dialog->cornerRadius(), 22);
  EXPECT_EQ(dialog->dragHandle(), nullptr);
  EXPECT_EQ(dialog->surface()->geometry().center().y(), window->rect().center().y());
  EXPECT_EQ(dialog->parentWidget(), window.data());  // an overlay inside the window
  EXPECT_FALSE(dialog->isWindow());
  dialog->dismiss();

  MovaroSheet* sheet = open(kPhone);
  EXPECT_EQ(sheet->form(), MovaroSheet::Form::bottomSheet);
  // The bottom sheet is 680 wide with radius 26, and its bottom edge sits 12 above the window's
  // bottom.
  EXPECT_EQ(sheet->surface()->width(), 680);
  EXPECT_EQ(sheet->cornerRadius(), 26);
  ASSERT_NE(sheet->dragHandle(), nullptr);
  EXPECT_EQ(sheet->surface()->geometry().bottom() + 1, window->height() - 12);

  // Narrowing the window to 300 shrinks the sheet to 300 - 24 = 276, a 12 margin on each side.
  window->resize(300, 840);
  EXPECT_EQ(sheet->surface()->width(), 300 - 24);
  EXPECT_NEAR(sheet->barrierColor().alphaF(), 0.24, 0.001);
  // Switching theme while the sheet is open changes the barrier alpha from 0.24 (light) to 0.50
  // (dark).
  MovaroThemeScope::apply(window, MovaroTheme::dark());
  EXPECT_NEAR(sheet->barrierColor().alphaF(), 0.50, 0.001);
}

TEST_F(SheetTest, ResultIsTheContentsValueOrNoneWhenDismissed) {
  auto* content = new QWidget;
  // showMovaroSheet returns a task; closeMovaroSheet called with a widget inside the sheet ends it
  // with that value and returns true.
  auto task = showMovaroSheet<QString>(outside, content, kDesktop, QStringLiteral("Pick"));
  EXPECT_TRUE(closeMovaroSheet(content, QStringLiteral("chosen")));
  EXPECT_EQ(runUntilDone(std::move(task)), std::optional<QString>(QStringLiteral("chosen")));

  auto dismissed = showMovaroSheet<QString>(outside, new QWidget, kDesktop, QStringLiteral("Pick"));
  // The sheet just opened is the last MovaroSheet child found in the window.
  MovaroSheet* sheet = window->findChildren<MovaroSheet*>().last();
  sheet->closeButton()->click();
  // Closing through the close button yields no value, so the task ends with nullopt.
  EXPECT_EQ(runUntilDone(std::move(dismissed)), std::nullopt);
  // closeMovaroSheet returns false for a widget that is not inside an open sheet.
  EXPECT_FALSE(closeMovaroSheet(outside, QStringLiteral("nowhere")));
}

// Escape and the close button follow dismissible. barrierDismissible left unset follows
// dismissible, and when set it decides the barrier tap alone, in either direction.
TEST_F(SheetTest, DismissalRules) {
  struct Case {
    bool dismissible;
    std::optional<bool> barrier;
    bool closeButton, escapeCloses, barrierCloses;
  };
  const Case cases[] = {
      {true, std::nullopt, true, true, true},
      {true, false, true, true, false},
      {false, std::nullopt, false, false, false},
      {false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dismissible << " " << c.barrier.value_or(-1));
    MovaroSheetOptions options;
    options.dismissible = c.dismissible;
    options.barrierDismissible = c.barrier;
    MovaroSheet* sheet = open(kDesktop, options);
    EXPECT_EQ(sheet->closeButton() != nullptr, c.closeButton);
    EXPECT_GE(sheet->header()->sizeHint().height(), 44);  // the header keeps its height
    // Escape goes to the focused widget when there is one, as a real key press would.
    QTest::keyClick(sheet->focusWidget() ? sheet->focusWidget() : sheet, Qt::Key_Escape);
    EXPECT_EQ(sheet->isClosed(), c.escapeCloses);
    // The barrier is only tried while the sheet is still open, since a closed sheet takes no
    // click.
    if (!sheet->isClosed()) {
      tapBarrier(sheet);
      EXPECT_EQ(sheet->isClosed(), c.barrierCloses);
    }
    if (!sheet->isClosed()) {
      // A click on the surface itself must never close the sheet, whatever the options.
      QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->surface()->geometry().center());  // on the surface
      EXPECT_FALSE(sheet->isClosed());
    }
    sheet->dismiss();
    drain();
  }
}

// A 400 px downward drag that starts near the top of the scroll viewport closes a phone sheet only
// when it is dismissible.
TEST_F(SheetTest, DraggingABottomSheetDownClosesItOnlyWhenDismissible) {
  for (bool dismissible : {true, false}) {
    MovaroSheetOptions options;
    options.dismissible = dismissible;
    MovaroSheet* sheet = open(kPhone, options);
    QWidget* viewport = sheet->scrollArea()->viewport();
    const QPointF start(20, 5);
    // Events are sent straight to the viewport with matching global positions, so the sheet sees a
    // real press, move and release.
    const auto send = [&](QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
      QMouseEvent e(type, local, viewport->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
      QApplication::sendEvent(viewport, &e);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    send(QEvent::MouseMove, start + QPointF(0, 400), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, start + QPointF(0, 400), Qt::NoButton);
    EXPECT_EQ(sheet->isClosed(), dismissible);
    sheet->dismiss();
    drain();
  }
}

// In a window 120 high the surface stays 100 high even though the content asks for 400, so the
// content scrolls instead.
TEST_F(SheetTest, ShortWindowKeepsASurfaceOf100ThatScrolls) {
  window->resize(600, 120);
  auto* content = new QWidget;
  content->setMinimumHeight(400);
  MovaroSheet* sheet = open(kDesktop, {}, content);
  EXPECT_EQ(sheet->maxSurfaceHeight(), 100);
  EXPECT_EQ(sheet->surface()->height(), 100);
  QApplication::processEvents();
  EXPECT_GT(sheet->scrollArea()->verticalScrollBar()->maximum(), 0);
}

// Fills a slider option the way the bar itself would, so subControlRect reports the geometry the
// bar really paints.
QStyleOptionSlider sliderOptionOf(const QScrollBar* bar) {
  QStyleOptionSlider o;
  o.initFrom(bar);
  o.subControls = QStyle::SC_All;
  o.orientation = bar->orientation();
  o.minimum = bar->minimum();
  o.maximum = bar->maximum();
  o.sliderPosition = bar->sliderPosition();
  o.sliderValue = bar->value();
  o.singleStep = bar->singleStep();
  o.pageStep = bar->pageStep();
  return o;
}

// A bar only when the content overflows; then a slim one, no arrow buttons, its track inside
// the surface's rounded shape.
TEST_F(SheetTest, ScrollBarShowsOnlyOnOverflowSlimAndInsideTheRoundedSurface) {
  // Each case pairs a profile and window size with content that either fits or overflows, and
  // states whether a bar should show.
  struct Case {
    const char* name;
    LayoutProfile profile;
    QSize window;
    int contentHeight;
    bool overflows;
  };
  const Case cases[] = {
      {"dialog, fits", kDesktop, {1040, 840}, 200, false},
      {"dialog, taller than the window", kDesktop, {700, 400}, 900, true},
      {"bottom sheet, fits", kPhone, {800, 700}, 200, false},
      {"bottom sheet, taller than the window", kPhone, {800, 400}, 900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->resize(c.window);
    auto* content = new QWidget;
    content->setMinimumHeight(c.contentHeight);
    MovaroSheet* sheet = open(c.profile, {}, content);
    QApplication::processEvents();
    QScrollBar* bar = sheet->scrollArea()->verticalScrollBar();
    EXPECT_EQ(bar->isVisible(), c.overflows);
    if (c.overflows) {
      EXPECT_GT(bar->maximum(), 0);
      EXPECT_LE(bar->width(), 10);
      const QStyleOptionSlider option = sliderOptionOf(bar);
      QStyle* style = bar->style();
      // Empty add-line and sub-line rects mean the style draws no arrow buttons.
      EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty());
      EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, bar).isEmpty());
      const QRect groove = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
      ASSERT_FALSE(groove.isEmpty());
      QPainterPath shape;
      shape.addRoundedRect(QRectF(sheet->surface()->rect()), sheet->cornerRadius(), sheet->cornerRadius());
      // Maps the groove into the surface's coordinates, so it can be tested against the rounded
      // outline that clips the surface.
      const QRectF onSurface(QPointF(bar->mapTo(sheet->surface(), groove.topLeft())), QSizeF(groove.size()));
      EXPECT_TRUE(shape.contains(onSurface)) << onSurface.top() << " " << onSurface.bottom();
    }
    sheet->dismiss();
    drain();
  }
}

// The title tracks the notifier only when both titleListenable and titleOf are given. With the
// notifier alone, the sheet keeps the "Title" passed by open.
TEST_F(SheetTest, TitleFollowsItsNotifierOnlyWithBothParts) {
  ChangeNotifier notifier;
  QString name = QStringLiteral("First");
  MovaroSheetOptions both;
  both.titleListenable = &notifier;
  both.titleOf = [&] { return name; };
  MovaroSheet* live = open(kDesktop, both);
  MovaroSheetOptions onlyNotifier;
  onlyNotifier.titleListenable = &notifier;
  MovaroSheet* fixed = open(kDesktop, onlyNotifier);
  name = QStringLiteral("Second");
  notifier.notifyListeners();
  EXPECT_EQ(live->title(), "Second");
  EXPECT_EQ(fixed->title(), "Title");
}

// Six Tabs never move focus out of the sheet and visit both fields and the close button. Focus set
// outside while the sheet is open is pulled back. Dismissing returns focus to the widget that held
// it before opening.
TEST_F(SheetTest, FocusStaysInsideAndReturnsAfterwards) {
  outside->setFocus();
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  auto* first = new QLineEdit;
  auto* second = new QLineEdit;
  layout->addWidget(first);
  layout->addWidget(second);
  MovaroSheet* sheet = open(kDesktop, {}, content);
  QList<QWidget*> seen;
  for (int i = 0; i < 6; ++i) {
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(sheet->isAncestorOf(now)) << i;
    seen.append(now);
    QTest::keyClick(now, Qt::Key_Tab);
  }
  EXPECT_TRUE(seen.contains(first));
  EXPECT_TRUE(seen.contains(second));
  EXPECT_TRUE(seen.contains(sheet->closeButton()));

  outside->setFocus();  // focus taken from outside comes back in
  EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget()));
  sheet->dismiss();
  EXPECT_EQ(QApplication::focusWidget(), outside);
}

// The keyboard's control is scrolled into sight when the focus is handed to it (a sheet above
// closing) and when new rows push it down; not once the user scrolled, nor after a mouse click.
TEST_F(SheetTest, TheControlTheKeyboardIsOnStaysInSight) {
  // The focus ring must be tracking input so the sheet can tell keyboard focus from a click.
  focus_ring::ensureWatching();
  window->resize(600, 400);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  // Twelve rows push the add button below the viewport of a 400-high window.
  for (int i = 0; i < 12; ++i) layout->addWidget(new QPushButton(QStringLiteral("row %1").arg(i)));
  auto* last = new QPushButton(QStringLiteral("add"));
  layout->addWidget(last);
  MovaroSheet* sheet = open(kDesktop, {}, content);
  QScrollArea* scroll = sheet->scrollArea();
  // Several event passes let the queued layout and scroll updates run in turn.
  const auto settle = [] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };
  // True when the add button lies wholly inside the viewport's visible height.
  const auto inSight = [&] {
    const QPoint top = last->mapTo(scroll->viewport(), QPoint(0, 0));
    return top.y() >= 0 && top.y() + last->height() <= scroll->viewport()->height();
  };
  const auto addRows = [&](int count) {
    // Inserting at index 0 pushes the add button further down.
    for (int i = 0; i < count; ++i) layout->insertWidget(0, new QPushButton(QStringLiteral("new")));
    settle();
  };
  settle();
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
  ASSERT_FALSE(inSight());

  // A key press marks the keyboard as the current input before focus arrives programmatically.
  QTest::keyClick(sheet->closeButton(), Qt::Key_Right);  // the keyboard leads
  last->setFocus(Qt::OtherFocusReason);                   // as a closing sheet above hands it back
  settle();
  EXPECT_TRUE(inSight());
  addRows(6);
  EXPECT_TRUE(inSight());

  // Once the user has scrolled to the top, new rows must not pull the view back to the focused
  // control.
  scroll->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
  addRows(3);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);

  // After a click the focus shows no ring, and the rows stay where the user sees them.
  QTest::mouseClick(last, Qt::LeftButton);
  // Resetting to the top after the click checks that mouse focus does not trigger scrolling
  // either.
  scroll->verticalScrollBar()->setValue(0);
  addRows(3);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
  sheet->dismiss();
}

// On open, focus goes to the first editable field, then the first button, then the close button.
// With none of these and no close button, focus stays on the sheet itself.
TEST_F(SheetTest, OpensWithTheKeyboardOnTheFirstFieldElseTheFirstControl) {
  enum class Part { button, field, readOnlyField, text };
  struct Case {
    const char* name;
    QList<Part> parts;
    bool dismissible;
    // Read-only fields and text are skipped, so in the first case index 3, the first editable
    // field, wins over the button at 1.
    int expected;  // index into parts; -1 the close button, -2 the sheet itself
  };
  const Case cases[] = {
      {"a field after a button", {Part::text, Part::button, Part::readOnlyField, Part::field, Part::field}, true, 3},
      {"buttons only", {Part::text, Part::button, Part::button}, true, 1},
      {"nothing to press", {Part::text}, true, -1},
      {"nothing at all", {}, false, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outside->setFocus();
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    QList<QWidget*> made;
    for (Part part : c.parts) {
      QWidget* w = nullptr;
      switch (part) {
        case Part::button:
          w = new QPushButton(QStringLiteral("press"));
          break;
        case Part::field:
          w = new QLineEdit;
          break;
        case Part::readOnlyField:
          w = new QLineEdit;
          static_cast<QLineEdit*>(w)->setReadOnly(true);
          break;
        case Part::text:
          w = new MovaroText(QStringLiteral("words"), {});
          break;
      }
      layout->addWidget(w);
      made.append(w);
    }
    MovaroSheetOptions options;
    options.dismissible = c.dismissible;
    MovaroSheet* sheet = open(kDesktop, options, content);
    QWidget* expected = sheet;
    if (c.expected >= 0) expected = made[c.expected];
    if (c.expected == -1) expected = sheet->closeButton();
    EXPECT_EQ(QApplication::focusWidget(), expected);
    // firstFocus is null when the sheet itself ends up holding focus.
    EXPECT_EQ(sheet->firstFocus(), c.expected == -2 ? nullptr : expected);
    // The scroll area must never take focus, or typing would not reach a field.
    EXPECT_NE(QApplication::focusWidget(), sheet->scrollArea());
    if (c.expected == 3) {
      // Typing goes straight into the field, and Tab moves on to the next field, not to Close.
      QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("example.com"));
      EXPECT_EQ(static_cast<QLineEdit*>(made[3])->text(), QStringLiteral("example.com"));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), made[4]);
    }
    sheet->dismiss();
  }
}

// Awaits a sheet and records whether it gave a value. It returns false without touching ranOn when
// the opener was destroyed during the wait.
QCoro::Task<bool> openAndReport(QWidget* opener, bool* ranOn) {
  QPointer<QWidget> guard(opener);
  const auto value = co_await showMovaroSheet<int>(opener, new QWidget, kDesktop, QStringLiteral("Title"));
  if (!guard) co_return false;  // the opener went away while the sheet was open
  *ranOn = value.has_value();
  co_return true;
}

// Deleting the window while the sheet is open must still end the await, through the guard path, so
// the task finishes.
TEST_F(SheetTest, AwaitEndsWhenTheWindowGoesAway) {
  bool ranOn = false;
  auto task = openAndReport(outside, &ranOn);
  delete window.data();
  EXPECT_FALSE(runUntilDone(std::move(task)));
  EXPECT_FALSE(ranOn);
}

}  // namespace
}  // namespace movaro
