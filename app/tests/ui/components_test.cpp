/*
 * Exercises the shared widgets inside one themed, shown 800×600 window, with an injected
 * SystemAccessibility whose text scale, reduced motion, high contrast and accessible-navigation
 * flags the tests flip, and optionally a FakeScheduler as animation clock. It covers how fit
 * labels, segments and rows choose between plain, wrapped, scaled or stacked layouts and how their
 * cached measures stay current; selection and copy in MovaroText; input and accessibility of
 * switches, rows and buttons; focus looks; and keyboard movement through lists and lone controls
 * with ListKeys and FocusFollower. Colours are often checked as drawn, by reading pixels of
 * grab().
 */
#include <cmath>
#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QAccessibleActionInterface>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components.h"
#include "ui/focus_follower.h"
#include "ui/list_keys.h"
#include "ui/small_glyph.h"
#include "ui/system_accessibility.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;

// A themed window with an injected accessibility object.
// Where the character at `position` starts in a one-line text.
double xOf(const MovaroText* text, int position) {
  // The advance of the first `position` characters in the text's resolved font is where that
  // character starts on a single line.
  QFontMetricsF metrics(text->resolvedFont());
  return metrics.horizontalAdvance(text->text().left(position));
}

class ComponentsTest : public testing::Test {
 protected:
  void SetUp() override {
    MovaroThemeScope::apply(&window, MovaroTheme::light());
    // No clock: animations in these widgets settle at once unless a test installs a FakeScheduler.
    UiEnvironment::install(&window, &accessibility, nullptr);
    window.resize(800, 600);
    window.show();
    // Made active so focus and key clicks reach the widgets.
    QApplication::setActiveWindow(&window);
  }
  template <typename W>
  W* place(W* widget, int width) {
    widget->setParent(&window);
    // QWidget::heightForWidth gives -1 for widgets without height-for-width, so the size hint's
    // height covers them.
    widget->resize(width, std::max(widget->heightForWidth(width), widget->sizeHint().height()));
    widget->show();
    return widget;
  }

  QWidget window;
  SystemAccessibility accessibility;
};

TEST_F(ComponentsTest, FitLabelWrapsWordsOrScalesALongWord) {
  auto* words = place(new MovaroFitLabel(QStringLiteral("Route all traffic")), 60);
  // At 60 wide the words go on several lines; at 400 or without a width limit they stay on one.
  EXPECT_EQ(words->fitFor(60), MovaroFitLabel::Fit::wrapWords);
  EXPECT_GT(words->heightForWidth(60), words->heightForWidth(400));
  EXPECT_EQ(words->fitFor(400), MovaroFitLabel::Fit::plain);
  EXPECT_EQ(words->fitFor(std::nullopt), MovaroFitLabel::Fit::plain);

  auto* longWord = place(new MovaroFitLabel(QStringLiteral("Internationalisation")), 60);
  // A single word too long for 60 is shrunk onto one line, so its height is that of 1000 wide.
  EXPECT_EQ(longWord->fitFor(60), MovaroFitLabel::Fit::scaledLine);
  EXPECT_EQ(longWord->heightForWidth(60), longWord->heightForWidth(1000));  // one line

  // An empty text fits even a negative width; any other text does not.
  EXPECT_TRUE(movaroFitsOneLine(&window, QString(), std::nullopt, -5));
  EXPECT_FALSE(movaroFitsOneLine(&window, QStringLiteral("x"), std::nullopt, -5));
  // A larger style or a larger text scale needs more room.
  MovaroTextStyle big;
  big.fontSize = 28;
  const QString text = QStringLiteral("Smart");
  double width = 1;
  while (!movaroFitsOneLine(&window, text, std::nullopt, width)) width += 1;
  EXPECT_FALSE(movaroFitsOneLine(&window, text, big, width));
  // The scale stays for the rest of this test only; the fixture is built anew per test.
  accessibility.setTextScale(2);
  EXPECT_FALSE(movaroFitsOneLine(&window, text, std::nullopt, width));
}

enum class Mode { smart, global };

TEST_F(ComponentsTest, SegmentStacksBelowItsMinimumWidth) {
  struct Case {
    double scale;
    int width;
    bool horizontal;
  };
  // At scale 1 the segment stacks below 152; at scale 2 the edge moves to 304, about twice as
  // wide.
  for (const Case& c : {Case{1, 151, false}, Case{1, 152, true}, Case{2, 303, false}, Case{2, 304, true}}) {
    // Set before each segment is built, which then measures with it.
    accessibility.setTextScale(c.scale);
    MovaroSegment<Mode> segment({{Mode::smart, "Smart"}, {Mode::global, "Global"}}, Mode::smart, [](Mode) {}, false,
                                {}, &window);
    SCOPED_TRACE(c.width);
    EXPECT_EQ(segment.isHorizontalAt(c.width), c.horizontal);
    // Without a width limit it never stacks.
    EXPECT_TRUE(segment.isHorizontalAt(std::nullopt));
  }
}

TEST_F(ComponentsTest, SegmentUsesShortLabelsOnlyWhenTheLongOnesDoNotFit) {
  const QList<std::pair<Mode, QString>> labels{{Mode::smart, "Smart routing by rules"}, {Mode::global, "Global"}};
  MovaroSegment<Mode> withShort(labels, Mode::smart, [](Mode) {}, false, {{Mode::smart, "Rules"}});
  EXPECT_EQ(withShort.labelsAt(1000), (QStringList{"Smart routing by rules", "Global"}));
  // At 200 only the cell with a short label swaps; "Global" has none and keeps its own.
  EXPECT_EQ(withShort.labelsAt(200), (QStringList{"Rules", "Global"}));
  EXPECT_EQ(withShort.labelsAt(std::nullopt), (QStringList{"Smart routing by rules", "Global"}));
  // At 100 the cells stack, each gets the full width, and the long labels come back.
  EXPECT_EQ(withShort.labelsAt(100), (QStringList{"Smart routing by rules", "Global"}));  // stacked

  auto* without = place(new MovaroSegment<Mode>(labels, Mode::smart, [](Mode) {}), 200);
  EXPECT_EQ(without->labelsAt(200), (QStringList{"Smart routing by rules", "Global"}));
  EXPECT_EQ(without->cell(0)->label()->text(), "Smart routing by rules");
  // Without short labels the long one wraps its words in the cell instead.
  EXPECT_EQ(without->cell(0)->label()->fitFor(without->cell(0)->label()->width()),
            MovaroFitLabel::Fit::wrapWords);
}

TEST_F(ComponentsTest, SegmentCellsAreButtonsWithSelectedStateAndReportEveryTap) {
  QList<Mode> taps;
  auto* segment = place(new MovaroSegment<Mode>({{Mode::smart, "Smart"}, {Mode::global, "Global"}}, Mode::smart,
                                                [&](Mode m) { taps.append(m); }),
                        300);
  // A tap is reported even on the cell already chosen.
  QTest::mouseClick(segment->cell(0), Qt::LeftButton);  // already selected: reported again
  segment->cell(1)->setFocus();
  QTest::keyClick(segment->cell(1), Qt::Key_Return);
  EXPECT_EQ(taps, (QList<Mode>{Mode::smart, Mode::global}));
  // Taps only report; the value changes when the owner calls setValue.
  EXPECT_EQ(segment->value(), Mode::smart);  // the owner decides

  segment->setValue(Mode::global);
  QAccessibleInterface* cell0 = QAccessible::queryAccessibleInterface(segment->cell(0));
  QAccessibleInterface* cell1 = QAccessible::queryAccessibleInterface(segment->cell(1));
  ASSERT_TRUE(cell0 && cell1);
  EXPECT_EQ(cell1->role(), QAccessible::Button);
  EXPECT_TRUE(cell1->state().selected);
  EXPECT_FALSE(cell0->state().selected);
  EXPECT_EQ(cell0->text(QAccessible::Name), "Smart");
  // 1.0 is fully decorated, the selected look.
  EXPECT_EQ(segment->cell(1)->decoration(), 1.0);  // no clock: settles at once
  EXPECT_GE(segment->cell(0)->height(), 44);
}

// With a clock the chosen cell's decoration moves over time; with reduced motion it jumps.
TEST_F(ComponentsTest, SegmentDecorationAnimatesUnlessMotionIsReduced) {
  FakeScheduler clock;
  UiEnvironment::install(&window, &accessibility, &clock);
  auto* segment = place(new MovaroSegment<Mode>({{Mode::smart, "Smart"}, {Mode::global, "Global"}}, Mode::smart,
                                                [](Mode) {}),
                        300);
  segment->setValue(Mode::global);
  clock.advance(80ms);
  // 80 ms in, the decoration is between 0.3 and 0.7; by 180 ms it is exactly 1.0.
  EXPECT_GT(segment->cell(1)->decoration(), 0.3);
  EXPECT_LT(segment->cell(1)->decoration(), 0.7);
  clock.advance(100ms);
  EXPECT_EQ(segment->cell(1)->decoration(), 1.0);

  accessibility.setReduceMotion(true);
  segment->setValue(Mode::smart);
  // Reduced motion sets both cells at once, though the clock is still installed.
  EXPECT_EQ(segment->cell(0)->decoration(), 1.0);
  EXPECT_EQ(segment->cell(1)->decoration(), 0.0);
}

TEST_F(ComponentsTest, RowStacksWhenNarrowOrWithLargeText) {
  auto* row = place(new MovaroRow("Language", QStringLiteral("English")), 400);
  // The edge lies between 339 and 340 at scale 1.
  EXPECT_TRUE(row->isStackedAt(339));
  EXPECT_FALSE(row->isStackedAt(340));
  row->resize(340, row->heightForWidth(340));
  EXPECT_FALSE(row->isStacked());
  EXPECT_GT(row->valueText()->x(), row->titleText()->x());
  row->resize(339, row->heightForWidth(339));
  EXPECT_TRUE(row->isStacked());
  // Stacked, the value sits under the title at the same x.
  EXPECT_EQ(row->valueText()->x(), row->titleText()->x());
  EXPECT_GT(row->valueText()->y(), row->titleText()->y());
  EXPECT_GE(row->heightForWidth(339), 54);

  accessibility.setTextScale(1.4);
  // With the 14 point base that 18.9 implies, 1.4 gives 19.6 points: the row stacks at any width,
  // while 1.35 does not.
  EXPECT_TRUE(row->isStackedAt(2000));
  accessibility.setTextScale(1.35);  // 18.9 points
  EXPECT_FALSE(row->isStackedAt(2000));
}

// A row remembers its measures between layout passes; each thing they depend on still moves them.
TEST_F(ComponentsTest, RowHeightFollowsWhatItDependsOnAfterItWasMeasured) {
  auto* trailing = new QLabel(QStringLiteral("x"));
  // A QLabel as trailing widget, so the test can change its height from outside the row.
  auto* row = place(new MovaroRow("Language", QStringLiteral("English"), {}, {}, trailing), 400);
  const int plain = row->heightForWidth(400);
  // Asked twice, the cached measure gives the same answer.
  EXPECT_EQ(row->heightForWidth(400), plain);

  row->setTitle(QStringLiteral("A title long enough to wrap over several lines in a row this narrow"));
  const int wrapped = row->heightForWidth(400);
  EXPECT_GT(wrapped, plain);

  accessibility.setTextScale(2);
  const int scaled = row->heightForWidth(400);
  EXPECT_GT(scaled, wrapped);

  // The trailing widget grows: its layout request reaches the row.
  trailing->setText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"));
  // Delivers the layout request the label posted after setText.
  QCoreApplication::sendPostedEvents();
  const int tall = row->heightForWidth(400);
  EXPECT_GT(tall, scaled);

  // A hidden row is told nothing, and still measures what it holds.
  row->hide();
  trailing->setText(QStringLiteral("1"));
  // Measuring reads what the row holds now, not a cached value that a hidden row was never told to
  // drop.
  EXPECT_LT(row->heightForWidth(400), tall);
  trailing->setText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"));
  row->show();
  // Back to the tall measure once shown again.
  EXPECT_EQ(row->heightForWidth(400), tall);
}

// What a row holds grows or shrinks on its own (its texts, its trailing widget): the row takes
// the new height in its layout at once, and its children are placed again.
TEST_F(ComponentsTest, ARowTakesItsNewHeightAtOnceWhenWhatItHoldsChanges) {
  const QString tall = QStringLiteral("A text long enough to wrap over several lines in a row as narrow as this one");
  const QString tallLines = QStringLiteral("1\n2\n3\n4\n5\n6");
  struct Case {
    const char* name;
    std::function<void(MovaroRow*, QLabel*, const QString&)> change;
    QString from, to;
  };
  // Each case has a tall and a short text for one part of the row: its title, its value or the
  // trailing label.
  const Case cases[] = {
      {"title", [](MovaroRow* row, QLabel*, const QString& t) { row->titleText()->setText(t); }, tall,
       QStringLiteral("Short")},
      {"value", [](MovaroRow* row, QLabel*, const QString& t) { row->valueText()->setText(t); }, tall,
       QStringLiteral("On")},
      {"trailing", [](MovaroRow*, QLabel* label, const QString& t) { label->setText(t); }, tallLines,
       QStringLiteral("1")},
  };
  // The turns of the event loop that carry a layout request up to the box and back down.
  const auto settle = [] {
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
  };
  for (const Case& c : cases) {
    for (const bool grows : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (grows ? " grows" : " shrinks"));
      // A fresh box for each case, deleted at the end, so the cases do not affect one another.
      auto* box = new QWidget(&window);
      auto* layout = new QVBoxLayout(box);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      auto* trailing = new QLabel(QStringLiteral("1"));
      auto* row = new MovaroRow(QStringLiteral("Title"), QStringLiteral("Value"), {}, {}, trailing);
      auto* below = new QLabel(QStringLiteral("below"));
      layout->addWidget(row);
      layout->addWidget(below);
      layout->addStretch();
      box->setGeometry(0, 0, 260, 600);
      box->show();
      // First the starting state: short if the row is to grow, tall if it is to shrink.
      c.change(row, trailing, grows ? c.to : c.from);
      settle();
      const int before = row->height();
      // The starting layout must already match the measure, so any later difference comes from the
      // change.
      ASSERT_EQ(before, row->heightForWidth(row->width()));

      c.change(row, trailing, grows ? c.from : c.to);
      settle();
      EXPECT_NE(row->height(), before);
      EXPECT_EQ(row->height(), row->heightForWidth(row->width()));
      // Zero margins and spacing place `below` right under the row, so it moves with the row's new
      // height.
      EXPECT_EQ(below->y(), row->height());
      for (QWidget* child : {static_cast<QWidget*>(row->titleText()), static_cast<QWidget*>(row->valueText())}) {
        EXPECT_EQ(child->height(), child->heightForWidth(child->width()));
        EXPECT_TRUE(row->rect().contains(child->geometry()));
      }
      EXPECT_TRUE(row->rect().contains(trailing->geometry()));
      EXPECT_EQ(trailing->height(), trailing->sizeHint().height());
      delete box;
    }
  }
}

// A mark of a fixed size that gives no size hint of its own, as a chosen entry's tick does.
TEST_F(ComponentsTest, ARowPlacesATrailingWidgetOfAFixedSizeInsideItself) {
  auto* mark = new QWidget;
  mark->setFixedSize(18, 18);
  // A plain QWidget without a layout gives an invalid size hint; the row must use the fixed size.
  ASSERT_FALSE(mark->sizeHint().isValid());
  auto* row = place(new MovaroRow(QStringLiteral("Every 24 hours"), std::nullopt, {}, [] {}, mark), 400);
  EXPECT_TRUE(row->rect().contains(mark->geometry())) << mark->x() << "," << mark->y();
  // Centred vertically within a pixel, and right of the title.
  EXPECT_NEAR(mark->geometry().center().y(), row->rect().center().y(), 1);
  EXPECT_LT(row->titleText()->geometry().right(), mark->x());
}

TEST_F(ComponentsTest, RowTapAndItsAnnouncement) {
  int taps = 0;
  auto* tappable = place(new MovaroRow("Diagnostics", std::nullopt, {}, [&] { ++taps; }), 400);
  // A click anywhere on the row and Space with focus both tap it.
  QTest::mouseClick(tappable, Qt::LeftButton, {}, QPoint(200, 20));
  tappable->setFocus();
  QTest::keyClick(tappable, Qt::Key_Space);
  EXPECT_EQ(taps, 2);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(tappable);
  EXPECT_EQ(a->role(), QAccessible::Button);

  QList<bool> requests;
  auto* sw = new MovaroSwitch(false, [&](bool v) { requests.append(v); });
  auto* merged = place(new MovaroRow("Launch at login", QStringLiteral("Off"), {}, {}, sw), 400);
  QAccessibleInterface* m = QAccessible::queryAccessibleInterface(merged);
  // A row with a switch is one accessible element: no children, the name joins title and value,
  // and it is checkable as the switch is.
  EXPECT_EQ(m->childCount(), 0);
  EXPECT_EQ(m->text(QAccessible::Name), "Launch at login, Off");
  EXPECT_TRUE(m->state().checkable);
  EXPECT_FALSE(m->state().checked);
  // The row's toggle action asks the switch for the opposite value.
  m->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(requests, QList<bool>{true});
}

TEST_F(ComponentsTest, SwitchAsksForTheOppositeValue) {
  QList<bool> requests;
  auto* sw = place(new MovaroSwitch(false, [&](bool v) { requests.append(v); }), 56);
  // Placed 56 wide, it still comes out 48 tall.
  EXPECT_EQ(sw->size(), QSize(56, 48));
  // The whole box takes clicks, not just the drawn track.
  QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(2, 2));  // a corner of the box
  EXPECT_EQ(requests.size(), 1);
  sw->setFocus();
  QTest::keyClick(sw, Qt::Key_Space);
  EXPECT_EQ(requests.size(), 2);
  QTest::keyClick(sw, Qt::Key_Return);
  EXPECT_EQ(requests.size(), 3);
  QTest::keyClick(sw, Qt::Key_Enter);
  QTest::keyClick(sw, Qt::Key_Space, Qt::ShiftModifier);  // only without modifiers
  // Every request asks for true, since nothing set the value; Enter counts too, Shift+Space does
  // not.
  EXPECT_EQ(requests, (QList<bool>{true, true, true, true}));
  EXPECT_FALSE(sw->value());
  EXPECT_FALSE(sw->isChecked());

  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(sw);
  EXPECT_TRUE(a->state().checkable);
  EXPECT_FALSE(a->state().checked);
  // The accessible toggle is a fifth request.
  a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(requests.size(), 5);
  sw->setValue(true);
  EXPECT_TRUE(a->state().checked);
  // No clock: the thumb is at the end at once.
  EXPECT_EQ(sw->thumbPosition(), 1.0);
}

TEST_F(ComponentsTest, SwitchThumbMovesOnTheAnimationClock) {
  FakeScheduler clock;
  UiEnvironment::install(&window, &accessibility, &clock);
  auto* sw = place(new MovaroSwitch(false, [](bool) {}), 56);
  sw->setValue(true);
  // With a clock the thumb starts where it was and moves as time advances.
  EXPECT_EQ(sw->thumbPosition(), 0.0);
  clock.advance(96ms);
  // 96 ms in it is between 0.2 and 0.8; after 296 ms it is at 1.0.
  EXPECT_GT(sw->thumbPosition(), 0.2);
  EXPECT_LT(sw->thumbPosition(), 0.8);
  clock.advance(200ms);
  EXPECT_EQ(sw->thumbPosition(), 1.0);
}

// Measurements are kept between layouts, but never outlive the text or the style they were made for.
TEST_F(ComponentsTest, TextMeasuresFollowItsTextAndStyle) {
  double size = 12;
  // The style function reads `size` by reference each time it is called, so changing `size`
  // changes the style without telling the text.
  auto* text = place(new MovaroText(QStringLiteral("one two three four five six seven eight nine ten"),
                                    [&size](const QWidget*) {
                                      MovaroTextStyle style;
                                      style.fontSize = size;
                                      return style;
                                    }),
                     300);
  // A new text with the same string and style, measured from scratch, to compare the cached
  // answers with.
  auto fresh = [&] {
    MovaroText probe(text->text(), [&size](const QWidget*) {
      MovaroTextStyle style;
      style.fontSize = size;
      return style;
    }, &window);
    return std::pair{probe.heightForWidth(120), probe.sizeHint()};
  };
  const int small = text->heightForWidth(120);
  EXPECT_EQ(text->heightForWidth(120), small);
  EXPECT_EQ(std::pair(small, text->sizeHint()), fresh());
  size = 24;
  // The cached measure follows the new size of 24.
  EXPECT_GT(text->heightForWidth(120), small);
  EXPECT_EQ(std::pair(text->heightForWidth(120), text->sizeHint()), fresh());
  text->setText(text->text() + QStringLiteral(" eleven twelve thirteen fourteen"));
  EXPECT_EQ(std::pair(text->heightForWidth(120), text->sizeHint()), fresh());
  text->setMaxLines(2);
  // Two lines at most: the height is two line heights rounded up.
  EXPECT_EQ(text->heightForWidth(120), static_cast<int>(std::ceil(text->resolvedStyle().lineHeight() * 2)));
}

// Heights come out the same whether the text's one-line width was measured first or not.
TEST_F(ComponentsTest, TextHeightsDoNotDependOnWhatWasMeasuredFirst) {
  // Includes an empty text, a line feed and a Unicode line separator, each with its own path
  // through measuring.
  const QStringList texts = {QStringLiteral("Connected for 15 s"), QString(), QStringLiteral("two\nlines"),
                             QStringLiteral("first") + QChar(QChar::LineSeparator) + QStringLiteral("second"),
                             QStringLiteral("A long provider name that wraps on a narrow card")};
  for (const QString& text : texts) {
    MovaroText probe(text, {}, &window);
    const int oneLine = probe.sizeHint().width();
    // Widths just under, at and over the one-line width, plus a wider and a narrow one.
    for (int width : {oneLine - 1, oneLine, oneLine + 1, oneLine + 40, 60}) {
      // Zero or less comes up when oneLine - 1 is taken from a hint at most one pixel wide.
      if (width <= 0) continue;
      // `hinted` has measured its one-line size before being asked a height; `fresh` has not.
      MovaroText hinted(text, {}, &window);
      (void)hinted.sizeHint();
      MovaroText fresh(text, {}, &window);
      EXPECT_EQ(hinted.heightForWidth(width), fresh.heightForWidth(width)) << text.toStdString() << " at " << width;
    }
  }
}

// Counts the layout requests a widget receives.
class LayoutRequests : public QObject {
 public:
  explicit LayoutRequests(QWidget* watched) { watched->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++count;
    // False lets every event through; the filter only counts.
    return false;
  }
  int count = 0;
};

// A new text of the same size repaints the text alone; one of another size lays the window out again.
TEST_F(ComponentsTest, TextOfTheSameSizeCausesNoNewLayout) {
  const QString before = QStringLiteral("Connected for 15 s");
  // Digits swapped: the same width, hence the same size hint.
  const QString same = QStringLiteral("Connected for 51 s");  // the same glyphs
  const QString longer = QStringLiteral("Connected for 1 min 15 s, and then some more words that wrap");
  auto* column = new QWidget(&window);
  auto* layout = new QVBoxLayout(column);
  auto* text = new MovaroText(before);
  layout->addWidget(text);
  layout->addStretch(1);
  column->resize(160, 300);
  column->show();
  QApplication::processEvents();
  // Twice, so the layout the column posted on showing has run before anything is recorded.
  QApplication::processEvents();
  {
    // The precondition: both texts give the same hint and height at this width.
    MovaroText a(before, {}, &window), b(same, {}, &window);
    ASSERT_EQ(a.sizeHint(), b.sizeHint());
    ASSERT_EQ(a.heightForWidth(text->width()), b.heightForWidth(text->width()));
  }
  const QRect placed = text->geometry();
  const QImage shown = text->grab().toImage();
  // Installed after settling, so only requests caused by the new texts count.
  LayoutRequests requests(column);

  text->setText(same);
  QApplication::processEvents();
  EXPECT_EQ(requests.count, 0);
  EXPECT_EQ(text->geometry(), placed);
  // Though nothing was laid out again, the new text is painted.
  EXPECT_NE(text->grab().toImage(), shown);  // the new text is drawn
  EXPECT_EQ(text->heightForWidth(text->width()), placed.height());

  text->setText(longer);
  QApplication::processEvents();
  // A text of another height does request a new layout, and ends up at its new measure.
  EXPECT_GT(requests.count, 0);
  EXPECT_GT(text->height(), placed.height());
  EXPECT_EQ(text->height(), text->heightForWidth(text->width()));
}

TEST_F(ComponentsTest, TextIsNotSelectableByDefault) {
  auto* text = place(new MovaroText(QStringLiteral("https://sub.example.com/…")), 300);
  EXPECT_FALSE(text->isSelectable());
  EXPECT_EQ(text->focusPolicy(), Qt::NoFocus);
  // A drag across an unselectable text selects nothing.
  QTest::mousePress(text, Qt::LeftButton, {}, QPoint(1, 8));
  QTest::mouseMove(text, QPoint(200, 8));
  QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(200, 8));
  EXPECT_TRUE(text->selectedText().isEmpty());
}

TEST_F(ComponentsTest, SelectableTextSelectsByDragAndCopies) {
  const QString link = QStringLiteral("https://sub.example.com/…");
  auto* text = place(new MovaroText(link), 400);
  text->setAttribute(Qt::WA_TransparentForMouseEvents);  // as the passive texts of a card
  text->setSelectable(true);
  // Turning selection on clears the transparency so the text can take the mouse, and lets it take
  // focus.
  EXPECT_FALSE(text->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(text->focusPolicy(), Qt::StrongFocus);
  const QImage plain = text->grab().toImage();

  // From before the first character to past the end of the line: everything.
  const int y = text->height() / 2;
  // From x 0 to 399 on a 400 wide text spans every character.
  QTest::mousePress(text, Qt::LeftButton, {}, QPoint(0, y));
  QTest::mouseMove(text, QPoint(399, y));
  QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(399, y));
  EXPECT_EQ(text->selectedText(), link);
  EXPECT_NE(text->grab().toImage(), plain);  // the selection is drawn

  // A drag from the end of "https" to the end of "https://sub" selects "://sub", either way.
  const int afterScheme = 5;
  const int afterSub = 11;
  // An empty selection at 5 drops the full one before the next checks.
  text->select(afterScheme, afterScheme);
  for (int at : {afterScheme, afterSub}) EXPECT_EQ(text->positionAt(QPointF(xOf(text, at), y)), at);
  // Dragged backwards, from position 11 to 5: the selection still starts at the smaller end.
  QTest::mousePress(text, Qt::LeftButton, {}, QPoint(int(std::round(xOf(text, afterSub))), y));
  QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(int(std::round(xOf(text, afterScheme))), y));
  EXPECT_EQ(text->selectedText(), QStringLiteral("://sub"));
  EXPECT_EQ(text->selectionStart(), afterScheme);

  // Emptied so the copy below is seen to put the text there.
  QGuiApplication::clipboard()->clear();
  text->setFocus();
  QTest::keySequence(text, QKeySequence::Copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("://sub"));
  QTest::keySequence(text, QKeySequence::SelectAll);
  EXPECT_EQ(text->selectedText(), link);
  QTest::keySequence(text, QKeySequence::Copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), link);

  // A new text starts without a selection; nothing selected copies nothing.
  text->setText(QStringLiteral("https://other.example"));
  EXPECT_TRUE(text->selectedText().isEmpty());
  QTest::keySequence(text, QKeySequence::Copy);
  // With nothing selected, Copy leaves the clipboard as it was: still the full link.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
}

TEST_F(ComponentsTest, SelectableTextFindsPositionsOnWrappedLines) {
  const QString words = QStringLiteral("alpha beta gamma delta epsilon zeta eta theta");
  auto* text = place(new MovaroText(words), 90);
  text->setSelectable(true);
  const double line = text->resolvedStyle().lineHeight(1.0);
  // At 90 wide the words take at least three lines.
  ASSERT_GE(text->height(), 3 * line);
  EXPECT_EQ(text->positionAt(QPointF(0, line / 2)), 0);
  const int second = text->positionAt(QPointF(0, line * 1.5));
  EXPECT_GT(second, 0);
  // Wrapping breaks after a blank, so the character before the second line's start is one.
  EXPECT_EQ(words.at(second - 1), QLatin1Char(' '));  // a line starts after a blank
  EXPECT_EQ(text->positionAt(QPointF(0, -5)), 0);
  // Above the text gives 0, below and right of it the end of the text.
  EXPECT_EQ(text->positionAt(QPointF(89, text->height() + 20)), words.size());
  QTest::mousePress(text, Qt::LeftButton, {}, QPoint(0, int(line / 2)));
  QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(0, int(line * 1.5)));
  // A drag from the first line down to the second selects what lies between the two positions.
  EXPECT_EQ(text->selectedText(), words.left(second));
}

// Paragraphs joined by "\n\n" (the start sheet's) stand apart with a blank line between them,
// however wide the text is.
TEST_F(ComponentsTest, TextStartsANewLineAtEachLineFeed) {
  const QString first = QStringLiteral("The file was kept aside as /s/state.json.enc.unreadable-20261216T031552Z.");
  const QString second = QStringLiteral("Your saved settings could not be read.");
  const QString paragraphs = first + QStringLiteral("\n\n") + second;
  auto* text = place(new MovaroText(paragraphs), 2000);
  text->setSelectable(true);
  const double line = text->resolvedStyle().lineHeight(1.0);
  // At 2000 wide the first paragraph fits one line; with the empty line and the second paragraph,
  // three lines.
  EXPECT_EQ(text->heightForWidth(2000), static_cast<int>(std::ceil(3 * line)));
  EXPECT_EQ(text->sizeHint().height(), static_cast<int>(std::ceil(3 * line)));
  // first.size() + 1 is just past the first line feed, the empty line; + 2 is past the second,
  // where the second paragraph starts.
  EXPECT_EQ(text->positionAt(QPointF(0, line * 2.5)), first.size() + 2) << "the second paragraph starts the third line";
  EXPECT_EQ(text->positionAt(QPointF(0, line * 1.5)), first.size() + 1) << "the blank line between";
  text->selectAll();
  // The line feeds stay in the selected text.
  EXPECT_EQ(text->selectedText(), paragraphs) << "copied as it was given";
}

TEST_F(ComponentsTest, IconOnlyButtonIsSquareWithTheIconCentred) {
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::black);
  auto* button = place(new MovaroButton({}, [] {}, QIcon(pixmap)), 44);
  // Without a label the button is a 44 square.
  EXPECT_EQ(button->sizeHint(), QSize(44, 44));
  button->resize(80, 44);
  const QImage picture = button->grab().toImage();
  const QColor ink = button->foregroundColor();
  int left = picture.width(), right = -1;
  for (int x = 0; x < picture.width(); ++x) {
    // Row 22 crosses the icon's middle; only pixels exactly in the ink colour count.
    if (picture.pixelColor(x, 22) == ink) {
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  ASSERT_GE(right, left);
  // Centred means left + right + 1 is the width: at 80, an 18 wide icon spans 31 to 48, and 31 +
  // 48 + 1 = 80.
  EXPECT_NEAR(left + right + 1, picture.width(), 1);  // as much room on either side
  // The 36 pixel image is drawn 18 wide.
  EXPECT_EQ(right - left + 1, 18);
  // With a label the button grows to hold it.
  EXPECT_GT(MovaroButton(QStringLiteral("Paste"), [] {}, QIcon(pixmap)).sizeHint().width(), 44);
}

TEST_F(ComponentsTest, SmallGlyphColoursAndPassiveInput) {
  struct Case {
    const MovaroThemeData& theme;
    SmallGlyph::Shape shape;
    QColor color;
  };
  // A chevron takes the muted text colour, a check the accent, per theme.
  const Case cases[] = {
      {MovaroTheme::light(), SmallGlyph::Shape::chevron, MovaroColors::light().textMuted},
      {MovaroTheme::light(), SmallGlyph::Shape::check, MovaroColors::light().accent},
      {MovaroTheme::dark(), SmallGlyph::Shape::check, MovaroColors::dark().accent},
  };
  for (const Case& c : cases) {
    MovaroThemeScope::apply(&window, c.theme);
    auto* glyph = place(new SmallGlyph(c.shape), 18);
    EXPECT_EQ(glyph->color(), c.color);
    EXPECT_EQ(glyph->sizeHint(), QSize(18, 18));
    EXPECT_TRUE(glyph->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(glyph->focusPolicy(), Qt::NoFocus);
    const QImage picture = glyph->grab().toImage();
    bool drawn = false;
    for (int y = 0; y < picture.height() && !drawn; ++y) {
      // At least one pixel in exactly the expected colour proves the glyph is drawn in it.
      for (int x = 0; x < picture.width() && !drawn; ++x) drawn = picture.pixelColor(x, y) == c.color;
    }
    EXPECT_TRUE(drawn);
  }
}

TEST_F(ComponentsTest, ButtonColours) {
  struct Case {
    const MovaroThemeData& theme;
    bool enabled, destructive, filled;
    QColor background, foreground;
  };
  const MovaroColors& l = MovaroColors::light();
  const MovaroColors& d = MovaroColors::dark();
  // A null callback makes the button disabled; disabled, it takes the fill and muted text whatever
  // its kind.
  const Case cases[] = {
      {MovaroTheme::light(), false, true, true, l.fill, l.textMuted},
      {MovaroTheme::light(), true, false, true, l.accent, Qt::white},
      {MovaroTheme::dark(), true, false, true, d.accent, QColor("#152234")},
      {MovaroTheme::dark(), true, true, true, d.danger, Qt::white},
      {MovaroTheme::light(), true, true, false, l.fill, l.danger},
      {MovaroTheme::dark(), true, false, false, d.fill, d.accent},
  };
  for (const Case& c : cases) {
    MovaroThemeScope::apply(&window, c.theme);
    auto* b = place(new MovaroButton("Save", c.enabled ? std::function<void()>([] {}) : nullptr, {}, c.destructive,
                                     c.filled),
                    120);
    EXPECT_EQ(b->backgroundColor(), c.background);
    EXPECT_EQ(b->foregroundColor(), c.foreground);
    EXPECT_EQ(b->isEnabled(), c.enabled);
    EXPECT_GE(b->minimumSizeHint().height(), 44);
    // At least 44 tall even when squeezed to 10 wide.
    EXPECT_GE(b->heightForWidth(10), 44);
  }
}

// The largest difference of one colour channel between two grabs of the same size.
int largestDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  // Grabs of different sizes count as fully different.
  if (x.size() != y.size()) return 255;
  int largest = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row);
      const QRgb q = y.pixel(col, row);
      // Alpha is left out; only colour channels count.
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return largest;
}

TEST_F(ComponentsTest, AKeyboardFocusedButtonLooksFocusedAlsoWhenFilled) {
  // What an eye tells apart, not a rounding step of the tint.
  constexpr int kVisible = 32;
  struct Case {
    const MovaroThemeData& theme;
    bool destructive, filled;
  };
  const Case cases[] = {
      {MovaroTheme::light(), false, true}, {MovaroTheme::dark(), false, true}, {MovaroTheme::light(), true, true},
      {MovaroTheme::light(), false, false}, {MovaroTheme::dark(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.theme == MovaroTheme::dark() ? "dark" : "light") << " destructive "
                                    << c.destructive << " filled " << c.filled);
    MovaroThemeScope::apply(&window, c.theme);
    auto* b = place(new MovaroButton("Start Check", [] {}, {}, c.destructive, c.filled), 160);
    // Takes the focus from the button so `plain` shows it unfocused.
    window.setFocus();
    const QImage plain = b->grab().toImage();
    // Keyboard focus of any of these kinds must change the look visibly.
    for (Qt::FocusReason reason : {Qt::TabFocusReason, Qt::BacktabFocusReason, Qt::OtherFocusReason}) {
      b->setFocus(reason);
      ASSERT_TRUE(b->hasFocus());
      EXPECT_GE(largestDifference(b->grab().toImage(), plain), kVisible) << reason;
      // The focus goes back to the window before each next reason, so each starts unfocused.
      window.setFocus();
    }
    if (c.filled && !c.destructive) {
      // A click gives focus too, but asks for no ring (the tint alone vanishes into the tone).
      b->setFocus(Qt::MouseFocusReason);
      ASSERT_TRUE(b->hasFocus());
      EXPECT_LT(largestDifference(b->grab().toImage(), plain), kVisible);
      window.setFocus();
    }
    // Deleted before the next case places its own button at the same spot.
    delete b;
  }
}

// The keys move along a list's rows in their order down the list, whatever the Tab order; a
// switch or a button among the rows follows the list too. A hidden row is passed over, and at
// either end the keys change nothing: neither the focus nor the view.
TEST_F(ComponentsTest, ListKeysMoveTheFocusFromRowToRowAndKeepItInSight) {
  auto* scroll = new QScrollArea(&window);
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setSpacing(0);
  auto* button = new MovaroButton(QStringLiteral("Add"), [] {});
  auto* toggle = new MovaroSwitch(false, [](bool) {});
  QList<QWidget*> rows;
  // Twenty entries; entry 8 is a switch inside a row, and the list holds the switch itself; entry
  // 9 is a bare button.
  for (int i = 0; i < 20; ++i) {
    if (i == 8) {
      rows.append(toggle);
      column->addWidget(new MovaroRow(QStringLiteral("Toggle"), std::nullopt, {}, {}, toggle));
    } else if (i == 9) {
      rows.append(button);
      column->addWidget(button);
    } else {
      rows.append(new MovaroRow(QStringLiteral("Row %1").arg(i), std::nullopt, {}, [] {}));
      column->addWidget(rows.last());
    }
  }
  scroll->setWidget(list);
  new FocusFollower(scroll);
  ListKeys::install(list);
  // Last for Tab, yet among the rows on screen.
  QWidget::setTabOrder(rows.last(), button);
  scroll->setGeometry(0, 0, 400, 300);
  scroll->show();
  QApplication::processEvents();
  // More than two views tall, so moving does scroll and a page is less than the list.
  ASSERT_GT(list->height(), 2 * scroll->viewport()->height());
  // The switch and the button stand among the rows where they sit in the column.
  ASSERT_EQ(ListKeys::rowsOf(list), rows);

  const auto at = [&] { return static_cast<int>(rows.indexOf(QApplication::focusWidget())); };
  const auto inSight = [&] {
    QWidget* focus = QApplication::focusWidget();
    return scroll->viewport()->rect().contains(QRect(focus->mapTo(scroll->viewport(), QPoint(0, 0)), focus->size()));
  };
  const auto press = [&](Qt::Key key) {
    QTest::keyClick(QApplication::focusWidget(), key);
    QApplication::processEvents();
  };
  QScrollBar* bar = scroll->verticalScrollBar();

  rows[7]->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Down);
  EXPECT_EQ(at(), 8);
  press(Qt::Key_Down);
  EXPECT_EQ(at(), 9);
  press(Qt::Key_Down);
  EXPECT_EQ(at(), 10);
  press(Qt::Key_Up);
  press(Qt::Key_Up);
  EXPECT_EQ(at(), 8);
  // With the button hidden, Down from 8 goes straight to 10.
  rows[9]->hide();
  press(Qt::Key_Down);
  EXPECT_EQ(at(), 10);
  rows[9]->show();

  struct Step {
    Qt::Key key;
    int to;
  };
  // Each step: End to the last row, Down there stays, Home to the first, Up and Page Up there
  // stay.
  for (const Step step : {Step{Qt::Key_End, 19}, Step{Qt::Key_Down, 19}, Step{Qt::Key_Home, 0}, Step{Qt::Key_Up, 0},
                          Step{Qt::Key_PageUp, 0}}) {
    SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
    press(step.key);
    // The scroll position right after the step, for the repeated key below.
    const int value = bar->value();
    EXPECT_EQ(at(), step.to);
    EXPECT_TRUE(inSight());
    // Again where it is: the view stays.
    if (step.key == Qt::Key_End || step.key == Qt::Key_Home) {
      press(step.key == Qt::Key_End ? Qt::Key_Down : Qt::Key_Up);
      EXPECT_EQ(at(), step.to);
      EXPECT_EQ(bar->value(), value);
    }
  }
  // A page: the rows from the one it left to the one it is on fill the view; one more would not fit.
  const auto bottomOf = [&](int row) { return rows[row]->mapTo(list, QPoint(0, rows[row]->height())).y(); };
  const auto topOf = [&](int row) { return rows[row]->mapTo(list, QPoint(0, 0)).y(); };
  const int view = scroll->viewport()->height();
  // From row 0 a page down goes to the last row a view starting at row 0 shows whole.
  press(Qt::Key_PageDown);
  const int down = at();
  ASSERT_GT(down, 1);
  EXPECT_LE(bottomOf(down) - topOf(0), view);
  EXPECT_GT(bottomOf(down + 1) - topOf(0), view);
  EXPECT_TRUE(inSight());
  press(Qt::Key_End);
  // From the last row a page up goes to the first row a view ending with row 19 holds.
  press(Qt::Key_PageUp);
  const int up = at();
  ASSERT_LT(up, 18);
  EXPECT_LE(bottomOf(19) - topOf(up), view);
  EXPECT_GT(bottomOf(19) - topOf(up - 1), view);
  EXPECT_TRUE(inSight());
}

// Controls that stand alone in a scrolling column (no list): Up and Down go to the control above
// or below, the one most in line where two stand side by side, never to the one beside; a text
// field keeps the keys; the page keys move by a view's height, and where no control lies that
// way they show the rest of the column only as far as the control stays whole in the view.
TEST_F(ComponentsTest, KeysOnLoneControlsMoveTheFocusUpAndDownAndNeverScrollItAway) {
  auto* scroll = new QScrollArea(&window);
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  // Spacing 12, so the controls stand apart and the page measures count it.
  layout->setSpacing(12);
  auto* top = new MovaroRow(QStringLiteral("Top"), std::nullopt, {}, [] {});
  layout->addWidget(top);
  auto* pair = new QHBoxLayout;
  auto* left = new MovaroButton(QStringLiteral("Left"), [] {});
  auto* right = new MovaroButton(QStringLiteral("Right"), [] {});
  pair->addWidget(left);
  pair->addWidget(right);
  layout->addLayout(pair);
  auto* lone = new MovaroRow(QStringLiteral("Lone"), std::nullopt, {}, [] {});
  layout->addWidget(lone);
  auto* field = new QLineEdit;
  layout->addWidget(field);
  QList<QWidget*> far;
  // Six switches, each 120 pixels below the one before, at the right edge.
  for (int i = 0; i < 6; ++i) {
    layout->addSpacing(120);
    far.append(new MovaroSwitch(false, [](bool) {}));
    layout->addWidget(far.last(), 0, Qt::AlignRight);
  }
  // Text without a control below the last one.
  layout->addSpacing(400);
  scroll->setWidget(column);
  new FocusFollower(scroll);
  scroll->setGeometry(0, 0, 400, 300);
  scroll->show();
  QApplication::processEvents();
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 600);
  const auto inSight = [&](QWidget* w) {
    return scroll->viewport()->rect().contains(QRect(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size()));
  };
  const auto press = [&](QWidget* from, Qt::Key key) {
    // Tab focus first, then the key on whatever holds the focus; the focus must end up whole in
    // the view.
    from->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), key);
    QApplication::processEvents();
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus && inSight(focus)) << QKeySequence(key).toString().toStdString();
    return focus;
  };

  EXPECT_EQ(press(top, Qt::Key_Down), left);
  // Down from the right button goes to the row below, not to the next control beside it.
  EXPECT_EQ(press(right, Qt::Key_Down), lone) << "not on to the next Tab stop";
  EXPECT_EQ(press(right, Qt::Key_Up), top);
  QWidget* above = press(lone, Qt::Key_Up);
  // Either button of the line above will do.
  EXPECT_TRUE(above == left || above == right) << "the line above";
  EXPECT_EQ(press(lone, Qt::Key_Down), field);
  // A line edit keeps Up, Down and the page keys for itself.
  EXPECT_EQ(press(field, Qt::Key_Down), field) << "a text field keeps the keys";
  EXPECT_EQ(press(field, Qt::Key_PageDown), field);
  EXPECT_EQ(press(top, Qt::Key_Up), top);
  EXPECT_EQ(bar->value(), 0) << "Up above the first control moves nothing";
  EXPECT_EQ(press(top, Qt::Key_End), far.last());
  EXPECT_EQ(press(far.last(), Qt::Key_Home), top);
  // Home back at the top brings the view back to the start.
  EXPECT_EQ(bar->value(), 0);

  // A page down: the farthest control a view starting at this one shows whole.
  QList<QWidget*> down{top, left, lone, field};
  down.append(far);
  const auto bottomOf = [&](QWidget* w) { return w->mapTo(column, QPoint(0, w->height())).y(); };
  const int view = scroll->viewport()->height();
  // From the top row and from the first switch.
  for (int from : {0, 4}) {
    QWidget* paged = press(down[from], Qt::Key_PageDown);
    // The right button is mapped to the left so indexOf finds its line.
    const auto reach = down.indexOf(paged == right ? left : paged);
    ASSERT_GT(reach, from);
    const int start = down[from]->mapTo(column, QPoint(0, 0)).y();
    EXPECT_LE(bottomOf(down[reach]) - start, view);
    if (reach + 1 < down.size()) {
      EXPECT_GT(bottomOf(down[reach + 1]) - start, view);
    }
  }

  // Past the last control the page keys show the text below, as far as the control stays in view.
  press(far.last(), Qt::Key_Down);
  const int before = bar->value();
  EXPECT_EQ(press(far.last(), Qt::Key_PageDown), far.last());
  EXPECT_GT(bar->value(), before);
  EXPECT_EQ(press(far.last(), Qt::Key_PageDown), far.last());
  // Repeated page downs stop short of pushing the last control out of view, and so does End.
  EXPECT_TRUE(inSight(far.last()));
  EXPECT_EQ(press(far.last(), Qt::Key_End), far.last());
  EXPECT_TRUE(inSight(far.last()));
}

TEST_F(ComponentsTest, CardRadiusFollowsThePlatform) {
  auto* card = place(new MovaroCard(new QWidget), 100);
  // The presets target macOS, which gives 16; Windows 12 and Android 17.
  EXPECT_EQ(card->radius(), 16);
  MovaroThemeData t = MovaroTheme::light();
  t.platform = TargetPlatform::windows;
  // Applying a new theme to the window reaches the card already placed in it.
  MovaroThemeScope::apply(&window, t);
  EXPECT_EQ(card->radius(), 12);
  t.platform = TargetPlatform::android;
  MovaroThemeScope::apply(&window, t);
  EXPECT_EQ(card->radius(), 17);
  // A radius given to the card overrides the platform's.
  EXPECT_EQ(MovaroCard(new QWidget, std::nullopt, 8.0).radius(), 8);
}

TEST_F(ComponentsTest, HeadingsAndLogoAreAnnounced) {
  auto* label = place(new SectionLabel("Appearance"), 300);
  QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(label->label());
  EXPECT_EQ(heading->role(), QAccessible::Heading);
  EXPECT_EQ(heading->text(QAccessible::Name), "Appearance");
  // The heading's text takes bodySmall in the muted text colour.
  EXPECT_EQ(label->label()->resolvedStyle(), MovaroTheme::light().textTheme.bodySmall.merge({}).withColor(
                                                  MovaroColors::light().textMuted));

  auto* logo = place(new MovaroLogo(46), 46);
  EXPECT_EQ(logo->size(), QSize(46, 46));
  QAccessibleInterface* image = QAccessible::queryAccessibleInterface(logo);
  EXPECT_EQ(image->role(), QAccessible::Graphic);
  EXPECT_EQ(image->text(QAccessible::Name), QStringLiteral("Movaro 沐岚"));
  // The centre pixel of the drawn image is not transparent.
  EXPECT_FALSE(logo->grab().toImage().pixelColor(23, 23).alpha() == 0);  // the brand image is drawn
  const int edge = static_cast<int>(std::ceil(46 * logo->devicePixelRatioF()));
  // For example, 92 by 92 at a device pixel ratio of 2.
  EXPECT_EQ(logo->keptPixels(), QSize(edge, edge)) << "only the drawn size is kept, not the full image";
}

TEST_F(ComponentsTest, MarkFillsItsBoxInOneColour) {
  auto* mark = place(new MovaroMark(QColor("#297BC8")), 22);
  EXPECT_EQ(mark->size(), QSize(22, 22));
  QImage image(22, 22, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // Rendered onto a transparent image, so untouched pixels keep alpha 0.
  mark->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(image.pixelColor(11, 11).alpha(), 0);                     // the ring's hole
  EXPECT_EQ(image.pixelColor(11, 3).rgb(), QColor("#297BC8").rgb());  // on the ring, at the top
  EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);                       // the margin
}

TEST_F(ComponentsTest, GlassReducesUnderHighContrast) {
  auto* glass = place(new MovaroGlass(new QWidget, std::nullopt, 24, true), 200);
  EXPECT_FALSE(glass->isReduced());
  // Not reduced: a translucent fill at 0.86 opacity and corners of 26.
  EXPECT_EQ(glass->fillColor(), withOpacity(QColor("#F9FAFC"), 0.86));
  EXPECT_EQ(glass->radii(), CornerRadii::all(26));
  accessibility.setHighContrast(true);
  EXPECT_TRUE(glass->isReduced());
  // Under high contrast the fill turns opaque, the surface colour, with a muted border 1.5 wide.
  EXPECT_EQ(glass->fillColor(), MovaroColors::light().surface);
  EXPECT_EQ(glass->borderColor(), MovaroColors::light().textMuted);
  EXPECT_EQ(glass->borderWidth(), 1.5);
  accessibility.setHighContrast(false);
  accessibility.setAccessibleNavigation(true);
  // With high contrast off, accessible navigation alone leaves the border in the plain border
  // colour.
  EXPECT_EQ(glass->borderColor(), MovaroColors::light().border);
}

}  // namespace
}  // namespace movaro
