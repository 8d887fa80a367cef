/*
 * Tests for the traffic card. TrafficRate turns bytes per second into a rounded value and a unit,
 * and niceCeiling picks a chart ceiling. The card's ceiling rises at once but falls only after
 * thirty distinct low snapshots in a row. Chart inputs, figures and accessible texts follow the
 * display phase, and repaints and tool tip changes happen only when a shown input really changes.
 * The layout depends on width and text scale, and the chart painter is checked on its own. The
 * fixture's connect() must come before sample(); sample() grows one TrafficSeries and publishes it
 * through the harness engine, which is where the card reads its snapshots.
 */
#include "ui/traffic_card.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include "engine_state_builders.h"
#include "screen_harness.h"
#include "theme/movaro_colors.h"

namespace movaro {
namespace {

using test::engineStateOf;
using test::ScreenHarness;
using test::withPhase;

// Rates are bytes per second. Below 1 MiB they show as whole KB, so 511/1024 ≈ 0.499 gives "0",
// 512 gives 0.5 and rounds to "1", and 1048575 rounds to "1024" while still in KB. From 1048576
// the unit is MB with one decimal, and from 2^30 it is GB. Negative, infinite and NaN rates all
// read as zero KB/s.
TEST(TrafficRateTest, Texts) {
  const struct {
    double rate;
    const char* value;
    const char* unit;
  } cases[] = {{0, "0", "KB/s"},
               {511, "0", "KB/s"},
               {512, "1", "KB/s"},
               {1048575, "1024", "KB/s"},
               {1048576, "1.0", "MB/s"},
               {1572864, "1.5", "MB/s"},
               {1073741824, "1.0", "GB/s"},
               {-5, "0", "KB/s"},
               {std::numeric_limits<double>::infinity(), "0", "KB/s"},
               {std::numeric_limits<double>::quiet_NaN(), "0", "KB/s"}};
  for (const auto& c : cases) {
    const TrafficRate rate = TrafficRate::of(c.rate);
    EXPECT_EQ(rate.value, QString::fromLatin1(c.value)) << c.rate;
    EXPECT_EQ(rate.unit, QString::fromLatin1(c.unit)) << c.rate;
  }
  // The card's starting ceiling, formatted, reads as 3.0 MB/s.
  EXPECT_EQ(TrafficRate::of(TrafficCard::kInitialCeiling).text(), "3.0 MB/s");
}

TEST(TrafficCeilingTest, NiceCeilings) {
  // Worked cases: 0 and 110 both land on the 1024 floor, 11000 gives 20480, 3300000 gives 5 MiB,
  // an exact 1 MiB stays, 7.5 MiB gives 10 MiB, and 1000000 gives 1024000, which formats as 1000
  // KB/s rather than MB.
  const std::pair<double, double> cases[] = {{110, 1024},           {1000000, 1024000}, {3300000, 5242880},
                                             {11000, 20480},        {0, 1024},          {1048576, 1048576},
                                             {1048576 * 7.5, 1048576 * 10}};
  for (auto [rate, expected] : cases) EXPECT_DOUBLE_EQ(TrafficCard::niceCeiling(rate), expected) << rate;
  EXPECT_EQ(TrafficRate::of(TrafficCard::niceCeiling(1000000)).text(), "1000 KB/s");
}

// Makes 31 zero points whose last download equals `peak`, and also hands `peak` to the snapshot
// constructor beside a zero and a zero duration. Each call builds a new object, so the card treats
// every call as a fresh snapshot even when the peak repeats.
std::shared_ptr<const TrafficSnapshot> snapshotWithPeak(double peak) {
  QList<TrafficPoint> points(31, TrafficPoint::zero());
  points.last().download = peak;
  return std::make_shared<const TrafficSnapshot>(points, peak, 0, std::chrono::microseconds(0));
}

class TrafficCardTest : public ::testing::Test {
 protected:
  TrafficCardTest() {
    // The card is parented to the harness window, which owns and deletes it, and it starts at
    // 700×300.
    card = new TrafficCard(*h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 720}, &h.window);
    card->resize(700, 300);
  }
  void connect() {
    // The state must be connected, with connectedSince set to the scheduler's current time, before
    // samples give the card a live chart.
    EngineState state = withPhase(engineStateOf(1, 1), DisplayPhase::connected);
    state.connectedSince = h.scheduler.now();
    h.engine.setState(state);
  }
  void sample(std::int64_t down, std::int64_t up) {
    // The whole growing series is republished each time, so every call yields a new snapshot even
    // when the values repeat.
    series = series.append(TrafficSample{.up = up, .down = down});
    h.engine.publishTraffic(series);
  }

  ScreenHarness h;
  TrafficCard* card;
  TrafficSeries series;
};

// A 3,000,000 peak lifts the ceiling straight to niceCeiling(3000000) = 5 MiB. On an unparented
// card, 29 low snapshots leave the ceiling at its initial value with lowCount 29. The 30th drops
// it to niceCeiling(10000) = 20480 and resets the count to zero.
TEST_F(TrafficCardTest, CeilingRisesAtOnceAndFallsAfterThirtyLowSnapshots) {
  EXPECT_DOUBLE_EQ(card->ceiling(), TrafficCard::kInitialCeiling);
  EXPECT_DOUBLE_EQ(card->chartCeiling(snapshotWithPeak(3000000)), 5242880);

  TrafficCard fresh(*h.controller, LayoutProfile{}, nullptr);
  for (int i = 1; i <= 29; ++i) fresh.chartCeiling(snapshotWithPeak(10000));
  EXPECT_DOUBLE_EQ(fresh.ceiling(), TrafficCard::kInitialCeiling);
  EXPECT_EQ(fresh.lowCount(), 29);
  EXPECT_DOUBLE_EQ(fresh.chartCeiling(snapshotWithPeak(10000)), 20480);
  EXPECT_EQ(fresh.lowCount(), 0);
}

// A zero peak or a 1600000 peak, which is above half of the 3 MiB starting ceiling, resets the low
// count. Only 29 further lows then follow, so the ceiling must not fall. Passing one shared
// snapshot 40 times counts as a single low.
TEST_F(TrafficCardTest, AZeroOrAHalfPeakStartsTheCountAgainAndTheSameSnapshotCountsOnce) {
  const std::shared_ptr<const TrafficSnapshot> breaks[] = {snapshotWithPeak(0), snapshotWithPeak(1600000)};
  for (const auto& interruption : breaks) {
    TrafficCard fresh(*h.controller, LayoutProfile{}, nullptr);
    for (int i = 0; i < 20; ++i) fresh.chartCeiling(snapshotWithPeak(10000));
    fresh.chartCeiling(interruption);
    EXPECT_EQ(fresh.lowCount(), 0);
    for (int i = 0; i < 29; ++i) fresh.chartCeiling(snapshotWithPeak(10000));
    EXPECT_DOUBLE_EQ(fresh.ceiling(), TrafficCard::kInitialCeiling);
  }
  TrafficCard fresh(*h.controller, LayoutProfile{}, nullptr);
  const auto same = snapshotWithPeak(10000);
  for (int i = 0; i < 40; ++i) fresh.chartCeiling(same);
  EXPECT_EQ(fresh.lowCount(), 1);
}

// Samples arrive through the engine, so 29 equal ones count 29 times. rebuild() and a theme switch
// re-read the same snapshot and add nothing. The next sample is the 30th and drops the ceiling to
// 20480.
TEST_F(TrafficCardTest, EqualSamplesCountButRebuildsDoNot) {
  connect();
  for (int i = 0; i < 29; ++i) sample(10000, 10);
  EXPECT_EQ(card->lowCount(), 29);
  for (int i = 0; i < 5; ++i) card->rebuild();  // a theme change, a language change
  h.setDark(true);
  EXPECT_EQ(card->lowCount(), 29);
  sample(10000, 10);
  EXPECT_DOUBLE_EQ(card->ceiling(), 20480);
}

TEST_F(TrafficCardTest, FiguresChartTextsAndSemanticsFollowThePhase) {
  const struct {
    DisplayPhase phase;
    const char* status;
  } cases[] = {{DisplayPhase::disconnected, "Not connected"},
               {DisplayPhase::connecting, "Connecting"},
               {DisplayPhase::failed, "Connection failed"}};
  for (const auto& c : cases) {
    // The third argument is a message string passed to withPhase; the expected status text per
    // phase does not depend on it.
    h.engine.setState(withPhase(engineStateOf(1, 1), c.phase, QStringLiteral("失败")));
    card->rebuild();
    EXPECT_EQ(card->chart()->inputs().statusText, QString::fromLatin1(c.status));
    EXPECT_FALSE(card->chart()->inputs().live);
    EXPECT_TRUE(card->chart()->inputs().points().isEmpty());
    EXPECT_EQ(card->downloadFigure()->spokenText(), "Download 0 KB/s");
    EXPECT_EQ(card->uploadFigure()->spokenText(), "Upload 0 KB/s");
    // All three phases give the same accessible name, including connecting and failed.
    EXPECT_EQ(card->chart()->accessibleName(), "Not connected; download and upload speeds are zero");
  }
  connect();
  // Sends 2 MiB/s down and 2048 B/s up. The expected figures are "2.0 MB/s" and "2 KB/s", and the
  // status text is still set even though the chart is live.
  sample(1048576 * 2, 2048);
  EXPECT_TRUE(card->chart()->inputs().live);
  EXPECT_EQ(card->chart()->inputs().statusText, "Waiting for data");
  EXPECT_EQ(card->chart()->inputs().startLabel, "30 s ago");
  EXPECT_EQ(card->chart()->inputs().endLabel, "Now");
  EXPECT_EQ(card->downloadFigure()->spokenText(), "Download 2.0 MB/s");
  EXPECT_EQ(card->uploadFigure()->spokenText(), "Upload 2 KB/s");
  EXPECT_EQ(card->chart()->toolTip(), "Download 2.0 MB/s · Upload 2 KB/s");
  EXPECT_TRUE(card->chart()->accessibleName().startsWith("Speed over the last thirty seconds. Download 2.0 MB/s, upload 2 KB/s."));

  // The chart's accessible interface must report the Graphic role and the same name the widget
  // holds; the download figure exposes its spoken text as its name.
  QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(card->chart());
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->role(), QAccessible::Graphic);
  EXPECT_EQ(chart->text(QAccessible::Name), card->chart()->accessibleName());
  QAccessibleInterface* figure = QAccessible::queryAccessibleInterface(card->downloadFigure());
  ASSERT_NE(figure, nullptr);
  EXPECT_EQ(figure->text(QAccessible::Name), "Download 2.0 MB/s");
}

TEST_F(TrafficCardTest, TheChartAsksForAPictureOnlyWhenAnInputChanged) {
  connect();
  sample(1000, 1000);
  // The count is read after the first sample so that only later causes are measured. Rebuilding
  // with unchanged inputs must not ask for a paint, while a new snapshot and a theme change each
  // ask once.
  const int before = card->chart()->repaintRequests();
  card->rebuild();
  card->rebuild();
  EXPECT_EQ(card->chart()->repaintRequests(), before);
  sample(1000, 1000);  // equal values, new snapshot
  EXPECT_EQ(card->chart()->repaintRequests(), before + 1);
  h.setDark(true);
  EXPECT_EQ(card->chart()->repaintRequests(), before + 2);
}

// Counts the tool tip changes a widget is told of.
class ToolTipChanges : public QObject {
 public:
  // The filter only counts events; it returns the base class result, so the widget still handles
  // every event normally.
  explicit ToolTipChanges(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ToolTipChange) ++count;
    return QObject::eventFilter(watched, event);
  }
  int count = 0;
};

TEST_F(TrafficCardTest, ASampleWithTheSameRatesLeavesTheToolTipAndTheSpokenTextAlone) {
  connect();
  sample(4096, 1024);
  ToolTipChanges changes(card->chart());
  const QString name = card->chart()->accessibleName();
  // 4100 and 1030 round to the same 4 KB/s and 1 KB/s as 4096 and 1024. The tool tip and
  // accessible name must therefore stay as they are and raise no ToolTipChange event.
  sample(4096, 1024);
  sample(4100, 1030);  // the same figures once rounded
  EXPECT_EQ(changes.count, 0);
  EXPECT_EQ(card->chart()->toolTip(), "Download 4 KB/s · Upload 1 KB/s");
  EXPECT_EQ(card->chart()->accessibleName(), name);

  // Doubling the download changes the rounded figure, so exactly one tool tip change follows and
  // the accessible name is rewritten.
  sample(8192, 1024);
  EXPECT_EQ(changes.count, 1);
  EXPECT_EQ(card->chart()->toolTip(), "Download 8 KB/s · Upload 1 KB/s");
  EXPECT_NE(card->chart()->accessibleName(), name);
  EXPECT_TRUE(card->chart()->accessibleName().startsWith("Speed over the last thirty seconds. Download 8 KB/s, upload 1 KB/s."));
}

TEST_F(TrafficCardTest, LayoutsByWidthAndTextScale) {
  h.window.resize(700, 600);
  // The card is put into a laid-out, shown window so that setFixedWidth and settle() produce real
  // geometry.
  auto* layout = new QVBoxLayout(&h.window);
  layout->addWidget(card);
  h.window.show();
  const struct {
    int width;
    double scale;
    bool wide;
    int chartHeight;
  } cases[] = {{600, 1.0, true, 126}, {579, 1.0, false, 104}, {700, 1.3, true, 126 + 8}, {700, 1.5, false, 104 + 13}};
  for (const auto& c : cases) {
    h.accessibility.setTextScale(c.scale);
    card->setFixedWidth(c.width);
    h.settle();
    EXPECT_EQ(card->isWide(), c.wide) << c.width << " " << c.scale;
    EXPECT_EQ(card->chart()->height(), c.chartHeight) << c.width << " " << c.scale;
    if (!c.wide) {
      // In the narrow layout the chart sits below the container that holds the figures.
      EXPECT_GT(card->chart()->y(), card->downloadFigure()->parentWidget()->y());
    }
  }
}

// Counts pixels near `colour` in a region (the strokes are drawn translucent).
int pixelsNear(const QImage& image, const QRect& region, const QColor& colour) {
  // Works by scanning every pixel of the inclusive region.
  int count = 0;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) {
      const QColor p = image.pixelColor(x, y);
      // A pixel counts as near when the summed per-channel RGB distance is under 140, which
      // tolerates the strokes being blended with the white background.
      if (std::abs(p.red() - colour.red()) + std::abs(p.green() - colour.green()) + std::abs(p.blue() - colour.blue()) < 140) {
        ++count;
      }
    }
  }
  return count;
}

TEST(TrafficChartPaintTest, ACurveOnlyWhileLive) {
  const MovaroColors colors = MovaroColors::light();
  QList<TrafficPoint> points;
  // Downloads cycle 0, 1000, 2000, 3000, 4000 under a ceiling of 5000, so the curve stays inside
  // the plot.
  for (int i = 0; i < 31; ++i) points.append(TrafficPoint{.download = 1000.0 * (i % 5), .upload = 300});
  TrafficChartInputs inputs;
  inputs.source = std::make_shared<const TrafficSnapshot>(points, 4000, 300, std::chrono::microseconds(0));
  inputs.ceiling = 5000;
  inputs.download = colors.accent;
  inputs.upload = colors.neutral;
  inputs.grid = colors.border;
  inputs.label = colors.textMuted;
  inputs.live = true;
  // A status text is set even while live: the curve is drawn and the words are not, which shows
  // that `live` picks between them.
  inputs.statusText = "Not connected";
  inputs.startLabel = "30 s ago";
  inputs.endLabel = "Now";
  auto paint = [](const TrafficChartInputs& in) {
    QImage image(400, 126, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    paintTrafficChart(painter, image.size(), in);
    return image;
  };
  // The region the test treats as the plot, on a 400×126 image.
  const QRect plot(4, 24, 392, 76);
  EXPECT_GT(pixelsNear(paint(inputs), plot, colors.accent), 100);
  inputs.live = false;
  inputs.source = nullptr;
  const QImage idle = paint(inputs);
  // When idle with no source, no accent pixels may appear in the plot, and the muted status text
  // must land in the centre.
  EXPECT_EQ(pixelsNear(idle, plot, colors.accent), 0);
  EXPECT_GT(pixelsNear(idle, QRect(150, 50, 100, 30), colors.textMuted), 5) << "the state in words, centred";
}

}  // namespace
}  // namespace movaro
