#pragma once

#include <memory>

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include "core/async/registration.h"
#include "models/movaro_models.h"
#include "ui/layout_profile.h"

class QBoxLayout;
class QPainter;

namespace movaro {

class MovaroCard;
class MovaroController;
class SectionLabel;

// A rate as a value and a unit, in powers of 1,024: "512" "KB/s", "1.5" "MB/s".
struct TrafficRate {
  QString value;
  QString unit;

  static TrafficRate of(double bytesPerSecond);
  QString text() const { return value + QLatin1Char(' ') + unit; }
  bool operator==(const TrafficRate&) const = default;
};

// What the chart draws; a new picture only when one of these changed. The point list counts as
// changed when it is another snapshot's.
struct TrafficChartInputs {
  std::shared_ptr<const TrafficSnapshot> source;  // identity of the points; none: no points
  double ceiling = 0;
  QColor download, upload, grid, label;
  double textScale = 1;
  bool live = false;
  QString statusText, startLabel, endLabel;

  bool operator==(const TrafficChartInputs&) const = default;
  const QList<TrafficPoint>& points() const;
};

// Paints the chart on a canvas of `size`.
void paintTrafficChart(QPainter& painter, const QSizeF& size, const TrafficChartInputs& inputs);

// The chart of the last 30 seconds, announced as an image with its label.
class TrafficChart : public QWidget {
  Q_OBJECT

 public:
  explicit TrafficChart(QWidget* parent = nullptr);
  void setInputs(TrafficChartInputs inputs);
  const TrafficChartInputs& inputs() const { return inputs_; }
  // How many times the inputs asked for a new picture.
  int repaintRequests() const { return repaintRequests_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TrafficChartInputs inputs_;
  int repaintRequests_ = 0;
};

// One rate figure: arrow and label, then the value with its unit; read out as one text.
class TrafficFigure : public QWidget {
  Q_OBJECT

 public:
  TrafficFigure(bool download, QWidget* parent = nullptr);
  void set(const QString& label, const TrafficRate& rate, const QColor& colour);
  const TrafficRate& rate() const { return rate_; }
  QString spokenText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return QSize(60, sizeHint().height()); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool download_;
  QString label_;
  TrafficRate rate_;
  QColor colour_;
};

// The live speed section of the home page: two rate figures and the chart. It follows the
// controller's traffic value by itself; the home page calls rebuild() for everything else.
class TrafficCard : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kInitialCeiling = 3145728;  // 3 MiB/s

  TrafficCard(MovaroController& controller, LayoutProfile profile, QWidget* parent = nullptr);
  ~TrafficCard() override;

  void setProfile(const LayoutProfile& profile);
  // Reads the controller and the theme again; the ceiling moves only for a new snapshot.
  void rebuild();

  double ceiling() const { return ceiling_; }
  int lowCount() const { return lowCount_; }
  // Works the ceiling out for `snapshot`; the same object again changes nothing.
  double chartCeiling(const std::shared_ptr<const TrafficSnapshot>& snapshot);
  static double niceCeiling(double rate);

  bool isWide() const { return wide_; }
  TrafficChart* chart() const { return chart_; }
  TrafficFigure* downloadFigure() const { return download_; }
  TrafficFigure* uploadFigure() const { return upload_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void relayout();

  MovaroController& controller_;
  LayoutProfile profile_;
  Registration trafficHold_;
  double ceiling_ = kInitialCeiling;
  int lowCount_ = 0;
  std::shared_ptr<const TrafficSnapshot> lastSnapshot_;
  bool wide_ = false;
  SectionLabel* title_;
  QWidget* trailing_;
  QWidget* body_;
  MovaroCard* card_ = nullptr;
  QBoxLayout* bodyLayout_;
  QWidget* figures_;
  TrafficFigure* download_;
  TrafficFigure* upload_;
  TrafficChart* chart_;
};

}  // namespace movaro
