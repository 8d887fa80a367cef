/*
 * Shows network throughput. The card listens to the controller's traffic snapshots, and each
 * rebuild turns the latest snapshot and connection phase into two figures and one bundle of chart
 * inputs. The chart repaints only when those inputs change. The chart's scale follows the peak
 * with hysteresis, and the body switches between stacked and side by side with the width and text
 * scale. Accessible interfaces give the chart its name and give each figure a spoken label, rate
 * and unit.
 */
#include "ui/traffic_card.h"

#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/movaro_card.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/section_label.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Binary units: 1024² and 1024³, so "MB/s" here means 1,048,576 bytes per second.
constexpr double kMiB = 1048576;
constexpr double kGiB = 1073741824;

// Goes through MovaroTextStyle so the text scale is applied the same way as for styled text.
QFont styleFont(double size, double scale, int weight = 400) {
  MovaroTextStyle style;
  style.fontSize = size;
  style.weight = weight;
  return style.font(scale);
}

double textScaleOf(const QWidget* w) { return UiEnvironment::textScaleOf(w); }

// y is the top of the text, and adding the ascent turns it into the baseline drawText expects.
// Right alignment moves x left by the full width and centring by half: a 40 px label right-aligned
// at x = 100 starts at 60.
void drawLabel(QPainter& painter, const QString& text, double x, double y, const QFont& font, Qt::Alignment align) {
  const QFontMetricsF metrics(font);
  // Measuring shapes the text once more: only a label placed by its width pays for it.
  if (align & (Qt::AlignRight | Qt::AlignHCenter)) {
    const double width = metrics.horizontalAdvance(text);
    if (align & Qt::AlignRight) x -= width;
    if (align & Qt::AlignHCenter) x -= width / 2;
  }
  painter.setFont(font);
  painter.drawText(QPointF(x, y + metrics.ascent()), text);
}

// Each segment is a cubic whose control points sit at the horizontal midpoint, level with each
// end. The curve therefore leaves and enters each point flat and never leaves the y range of its
// two ends, so it cannot overshoot the grid lines. A single point yields only a moveTo.
QPainterPath softPath(const QList<QPointF>& points) {
  QPainterPath path;
  if (points.isEmpty()) return path;
  path.moveTo(points.first());
  for (qsizetype i = 1; i < points.size(); ++i) {
    const QPointF& a = points[i - 1];
    const QPointF& b = points[i];
    const double mid = (a.x() + b.x()) / 2;
    path.cubicTo(QPointF(mid, a.y()), QPointF(mid, b.y()), b);
  }
  return path;
}

class ChartAccessible final : public QAccessibleWidget {
 public:
  explicit ChartAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Graphic) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return widget()->accessibleName();
    return QAccessibleWidget::text(t);
  }
};

// The name is built from the figure's current label and rate on each request, so it follows every
// set() without an accessible name being stored.
class FigureAccessible final : public QAccessibleWidget {
 public:
  explicit FigureAccessible(TrafficFigure* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<TrafficFigure*>(widget())->spokenText();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* trafficAccessibleFactory(const QString&, QObject* object) {
  if (auto* chart = qobject_cast<TrafficChart*>(object)) return new ChartAccessible(chart);
  if (auto* figure = qobject_cast<TrafficFigure*>(object)) return new FigureAccessible(figure);
  // Any other object gets nullptr, which leaves it to Qt's other factories.
  return nullptr;
}

void ensureTrafficAccessibility() {
  // The static initializer runs once, however many charts and figures are built, so the factory is
  // installed a single time.
  static const bool installed = [] {
    QAccessible::installFactory(trafficAccessibleFactory);
    return true;
  }();
  (void)installed;
}

// The two figures side by side with a divider between them.
class FigureRow final : public QWidget {
 public:
  FigureRow(TrafficFigure* download, TrafficFigure* upload, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(download, 1);
    layout->addSpacing(37);  // 18, the 1-wide divider, 18
    layout->addWidget(upload, 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QPen pen(MovaroColors::of(this).border, 0.7);
    painter.setPen(pen);
    // The row's centre falls in the middle of the 37 px gap, because both figures have equal
    // stretch.
    const double x = width() / 2.0;
    painter.drawLine(QPointF(x, 0), QPointF(x, height()));
  }
};

}  // namespace

TrafficRate TrafficRate::of(double rate) {
  // NaN, infinities and negatives show as 0. For example, 1,572,864 B/s reaches kMiB and shows
  // "1.5 MB/s", while 5,000 B/s gives round(4.88) = "5 KB/s".
  if (!std::isfinite(rate) || rate < 0) rate = 0;
  if (rate >= kGiB) return {QString::number(rate / kGiB, 'f', 1), QStringLiteral("GB/s")};
  if (rate >= kMiB) return {QString::number(rate / kMiB, 'f', 1), QStringLiteral("MB/s")};
  return {QString::number(static_cast<long long>(std::round(rate / 1024))), QStringLiteral("KB/s")};
}

const QList<TrafficPoint>& TrafficChartInputs::points() const {
  // With no source this returns an empty static list, so callers can always hold a reference.
  static const QList<TrafficPoint> none;
  return source ? source->points() : none;
}

void paintTrafficChart(QPainter& painter, const QSizeF& size, const TrafficChartInputs& in) {
  const double w = size.width();
  const double h = size.height();
  if (w < 1 || h < 1) return;
  painter.setRenderHint(QPainter::Antialiasing);
  // Text scale above 1 moves both grid lines inward by 8 px per unit of extra scale. At scale 1.5,
  // e = 4, yt = 26 and yb = h - 28, which leaves room for the larger labels. A chart under 1 px in
  // either direction draws nothing.
  const double e = 8 * std::max(in.textScale - 1, 0.0);
  const double yt = 22 + e;
  const double yb = h - 24 - e;
  const double xl = 3;
  const double xr = w - 3;
  // f is the nominal label height at this scale. It places the bottom labels and centres the
  // status text.
  const double f = 10 * in.textScale;
  const QFont font = styleFont(10, in.textScale);

  // The grid colour keeps its own alpha, multiplied by 0.65.
  QPen grid(withOpacity(in.grid, in.grid.alphaF() * 0.65), 0.7);
  painter.setPen(grid);
  painter.drawLine(QPointF(0, yt), QPointF(w, yt));
  painter.drawLine(QPointF(0, yb), QPointF(w, yb));

  painter.setPen(in.label);
  drawLabel(painter, in.startLabel, 0, h - f - 1, font, Qt::AlignLeft);
  drawLabel(painter, in.endLabel, w, h - f - 1, font, Qt::AlignRight);
  // "0" sits just above the bottom line and the ceiling rate at the top-left, so the two lines
  // read as zero and the ceiling.
  drawLabel(painter, QStringLiteral("0"), 0, yb - f - 4, font, Qt::AlignLeft);

  const QList<TrafficPoint>& all = in.points();
  if (in.live && !all.isEmpty()) {
    drawLabel(painter, TrafficRate::of(in.ceiling).text(), 0, 0, font, Qt::AlignLeft);
    // Only the newest 31 samples are drawn, over 30 equal steps. With fewer samples they are
    // right-aligned so the newest is always at xr. With n = 10, the first x is xl + 21 × (xr - xl)
    // / 30.
    const QList<TrafficPoint> points = all.mid(std::max<qsizetype>(0, all.size() - 31));
    const auto n = points.size();
    QList<QPointF> down, up;
    auto yOf = [&](double rate) {
      // A zero ceiling puts every point on the baseline. Rates above the ceiling are clamped to
      // the top line.
      const double r = in.ceiling > 0 ? std::clamp(rate / in.ceiling, 0.0, 1.0) : 0.0;
      return yb - r * (yb - yt);
    };
    for (qsizetype i = 0; i < n; ++i) {
      const double x = xl + static_cast<double>(31 - n + i) * (xr - xl) / 30;
      down.append(QPointF(x, yOf(points[i].download)));
      up.append(QPointF(x, yOf(points[i].upload)));
    }
    const QPainterPath downPath = softPath(down);
    // The fill is the download curve closed straight down to the baseline at its last and first x.
    QPainterPath fill = downPath;
    fill.lineTo(QPointF(down.last().x(), yb));
    fill.lineTo(QPointF(down.first().x(), yb));
    fill.closeSubpath();
    painter.fillPath(fill, withOpacity(in.download, 0.045));
    QPen downPen(withOpacity(in.download, 0.8), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.strokePath(downPath, downPen);
    QPen upPen(withOpacity(in.upload, 0.82), 1.25, Qt::CustomDashLine, Qt::RoundCap, Qt::RoundJoin);
    // Qt measures dash patterns in pen widths, so dividing by the 1.25 width gives 3 px dashes and
    // 3 px gaps.
    upPen.setDashPattern({3 / 1.25, 3 / 1.25});
    painter.strokePath(softPath(up), upPen);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(in.download, 0.85));
    // The dots mark the newest sample of each line.
    painter.drawEllipse(down.last(), 2.2, 2.2);
    painter.setBrush(withOpacity(in.upload, 0.85));
    painter.drawEllipse(up.last(), 1.7, 1.7);
  } else {
    painter.setPen(in.label);
    // Without live data, the status text is centred between the grid lines instead of the curves.
    drawLabel(painter, in.statusText, w / 2, (yt + yb - f) / 2, font, Qt::AlignHCenter);
  }
}

TrafficChart::TrafficChart(QWidget* parent) : QWidget(parent) {
  ensureTrafficAccessibility();
  // The chart does not claim to fill its whole area, so Qt keeps the background behind it.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TrafficChart::setInputs(TrafficChartInputs inputs) {
  // Equal inputs stop here without a repaint. repaintRequests_ counts only the changes that were
  // accepted.
  if (inputs == inputs_) return;
  inputs_ = std::move(inputs);
  ++repaintRequests_;
  update();
}

void TrafficChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintTrafficChart(painter, size(), inputs_);
}

TrafficFigure::TrafficFigure(bool download, QWidget* parent) : QWidget(parent), download_(download) {
  ensureTrafficAccessibility();
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TrafficFigure::set(const QString& label, const TrafficRate& rate, const QColor& colour) {
  if (label == label_ && rate == rate_ && colour == colour_) return;
  // Only a new label asks the layout for new geometry; a new rate or colour just repaints.
  const bool resized = label != label_;
  label_ = label;
  rate_ = rate;
  colour_ = colour;
  if (resized) updateGeometry();
  update();
}

// For example: "Download 1.5 MB/s".
QString TrafficFigure::spokenText() const { return label_ + QLatin1Char(' ') + rate_.value + QLatin1Char(' ') + rate_.unit; }

QSize TrafficFigure::sizeHint() const {
  const double s = textScaleOf(this);
  // The top row is at least 14 px, the arrow's height, then a 6 px gap and the value line. The
  // Fixed vertical policy holds the figure at this height.
  const double top = std::max(14.0, QFontMetricsF(styleFont(12, s)).height());
  const double value = QFontMetricsF(styleFont(26, s)).height();
  return QSize(160, static_cast<int>(std::ceil(top + 6 + value)));
}

void TrafficFigure::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MovaroColors colors = MovaroColors::of(this);
  const double s = textScaleOf(this);
  const QFont labelFont = styleFont(12, s);
  const QFontMetricsF labelMetrics(labelFont);
  const double top = std::max(14.0, labelMetrics.height());

  // The arrow, 14 px, pointing down for download and up for upload.
  QPen arrowPen(colour_, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(arrowPen);
  const double cx = 7;
  // The arrow is centred in the top row and dir flips it. The shaft runs from cy - 5 to cy + 5,
  // and both head strokes meet at the tip, cy + 5 × dir.
  const double cy = top / 2;
  const double dir = download_ ? 1 : -1;
  painter.drawLine(QPointF(cx, cy - 5 * dir), QPointF(cx, cy + 5 * dir));
  painter.drawLine(QPointF(cx - 4, cy + 1 * dir), QPointF(cx, cy + 5 * dir));
  painter.drawLine(QPointF(cx + 4, cy + 1 * dir), QPointF(cx, cy + 5 * dir));

  painter.setPen(colors.textMuted);
  painter.setFont(labelFont);
  const double labelX = 14 + 5;
  // The label is elided to the width right of the 14 px arrow and a 5 px gap, with a floor of
  // zero.
  const QString label = labelMetrics.elidedText(label_, Qt::ElideRight, std::max(0.0, width() - labelX));
  painter.drawText(QPointF(labelX, (top - labelMetrics.height()) / 2 + labelMetrics.ascent()), label);

  QFont valueFont = styleFont(26, s);
  valueFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  const QFontMetricsF valueMetrics(valueFont);
  const double baseline = top + 6 + valueMetrics.ascent();
  painter.setFont(valueFont);
  painter.setPen(colors.text);
  painter.drawText(QPointF(0, baseline), rate_.value);
  const QFont unitFont = styleFont(10, s);
  painter.setFont(unitFont);
  painter.setPen(colors.textMuted);
  // The unit follows the value 7 px after its advance, on the same baseline, in the smaller muted
  // font.
  painter.drawText(QPointF(valueMetrics.horizontalAdvance(rate_.value) + 7, baseline), rate_.unit);
}

TrafficCard::TrafficCard(MovaroController& controller, LayoutProfile profile, QWidget* parent)
    : QWidget(parent), controller_(controller), profile_(profile) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // The trailing text is made separately so the section label can place it at the end of the title
  // line.
  trailing_ = new MovaroText({}, [](const QWidget* w) { return styleOf(12, std::nullopt, MovaroColors::of(w).textMuted); });
  title_ = new SectionLabel(QString(), trailing_);
  column->addWidget(title_);

  body_ = new QWidget;
  bodyLayout_ = new QBoxLayout(QBoxLayout::TopToBottom, body_);
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  bodyLayout_->setSpacing(14);
  download_ = new TrafficFigure(true);
  upload_ = new TrafficFigure(false);
  // The figures, the row and the chart are made without a parent; the body layout reparents them
  // to body_.
  figures_ = new FigureRow(download_, upload_, nullptr);
  chart_ = new TrafficChart;
  bodyLayout_->addWidget(figures_);
  bodyLayout_->addWidget(chart_);
  // The desktop profile shows the body bare. Otherwise it is wrapped in a card with 16 px padding,
  // which is why relayout subtracts 32 from the width when card_ exists.
  if (profile_.desktop()) {
    column->addWidget(body_);
  } else {
    card_ = new MovaroCard(body_, QMargins(16, 16, 16, 16));
    column->addWidget(card_);
  }
  // Every new traffic value runs a full rebuild. The first rebuild is called directly so the card
  // is filled before any value arrives.
  trafficHold_ = controller_.traffic().listen([this](const auto&) { rebuild(); });
  rebuild();
}

TrafficCard::~TrafficCard() = default;

void TrafficCard::setProfile(const LayoutProfile& profile) {
  profile_ = profile;
  relayout();
}

double TrafficCard::niceCeiling(double x) {
  // Rounds up to 1, 2, 3, 5 or 10 times a power of ten, counted in KiB below kMiB and in MiB from
  // kMiB up. With x = 2,500,000, v ≈ 2.38 and p = 1, so step 3 gives 3 MiB. With x = 0, v = 1,
  // which gives 1024.
  const double u = x >= kMiB ? kMiB : 1024;
  const double v = std::max(1.0, x / u);
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  const double m = v / p;
  for (double step : {1.0, 2.0, 3.0, 5.0, 10.0}) {
    if (step >= m) return p * step * u;
  }
  return p * 10 * u;
}

double TrafficCard::chartCeiling(const std::shared_ptr<const TrafficSnapshot>& snapshot) {
  // The same snapshot pointer returns the last ceiling, so rebuilds triggered by palette or
  // environment events do not count toward lowCount_.
  if (snapshot == lastSnapshot_) return ceiling_;
  lastSnapshot_ = snapshot;
  double peak = 0;
  if (snapshot) {
    for (const auto& point : snapshot->points()) peak = std::max({peak, point.download, point.upload});
  }
  // A peak above 95% refits the ceiling at once with 10% headroom. A peak below half must persist
  // for 30 distinct snapshots before the scale shrinks, and a zero or in-between peak resets the
  // count. With a 3 MiB ceiling and a 1 MiB peak, the 30th snapshot gives niceCeiling(1.1 MiB) = 2
  // MiB.
  if (peak > 0.95 * ceiling_) {
    ceiling_ = niceCeiling(peak * 1.1);
    lowCount_ = 0;
  } else if (peak > 0 && peak < 0.5 * ceiling_) {
    if (++lowCount_ >= 30) {
      ceiling_ = niceCeiling(peak * 1.1);
      lowCount_ = 0;
    }
  } else {
    lowCount_ = 0;
  }
  return ceiling_;
}

void TrafficCard::rebuild() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const MovaroColors colors = MovaroColors::of(this);
  const auto& snapshot = controller_.traffic().value();
  const ConnectionPhase phase = controller_.phase();
  const bool live = phase == ConnectionPhase::connected;
  const double ceiling = chartCeiling(snapshot);

  title_->label()->setText(l10n->trafficTitle());
  static_cast<MovaroText*>(trailing_)->setText(l10n->trafficLast30s());
  // The snapshot is dereferenced only when connected; in every other phase both figures show 0.
  const TrafficRate down = TrafficRate::of(live ? snapshot->download() : 0);
  const TrafficRate up = TrafficRate::of(live ? snapshot->upload() : 0);
  download_->set(l10n->trafficDownload(), down, colors.accent);
  upload_->set(l10n->trafficUpload(), up, colors.neutral);

  // Both setters notify (tool tip, accessibility) even for an equal text: most samples leave them.
  if (QString tip = l10n->trafficTooltip(down.text(), up.text()); tip != chart_->toolTip()) chart_->setToolTip(tip);
  if (QString name = live ? l10n->trafficChartSemantics(down.text(), up.text()) : l10n->trafficIdleSemantics();
      name != chart_->accessibleName())
    chart_->setAccessibleName(name);

  TrafficChartInputs inputs;
  // Only a connected chart receives data; otherwise it paints statusText.
  inputs.source = live ? snapshot : nullptr;
  inputs.ceiling = ceiling;
  inputs.download = colors.accent;
  inputs.upload = colors.neutral;
  inputs.grid = colors.border;
  inputs.label = colors.textMuted;
  inputs.textScale = textScaleOf(this);
  inputs.live = live;
  // Connected uses the waiting text, which the chart shows only while it has no points yet.
  inputs.statusText = phase == ConnectionPhase::connecting ? l10n->statusConnecting()
                      : phase == ConnectionPhase::failed   ? l10n->statusFailed()
                      : live                               ? l10n->trafficWaiting()
                                                           : l10n->statusDisconnected();
  inputs.startLabel = l10n->traffic30sAgo();
  inputs.endLabel = l10n->trafficNow();
  chart_->setInputs(std::move(inputs));
  // relayout runs last because an environment change that triggered this rebuild can also change
  // the text scale.
  relayout();
}

void TrafficCard::relayout() {
  const double s = textScaleOf(this);
  // At scale 1.5, e = 13, so the stacked chart is 104 + 13 = 117 px tall.
  const double e = 26 * std::max(s - 1, 0.0);
  const int inner = card_ ? width() - 32 : width();
  // Side by side needs 580 px inside any card padding and a text scale of at most 1.3.
  const bool wide = inner >= 580 && s <= 1.3;
  // The layout's actual direction is compared too, so it is corrected even when wide_ already
  // matches.
  if (wide != wide_ || bodyLayout_->direction() != (wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom)) {
    wide_ = wide;
    bodyLayout_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    bodyLayout_->setStretchFactor(chart_, wide ? 1 : 0);
  }
  if (wide) {
    // Side by side, the figure row is pinned to 222 px. Stacked, both limits are cleared so the
    // row spans the full width.
    figures_->setFixedWidth(222);
  } else {
    figures_->setMinimumWidth(0);
    figures_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  chart_->setFixedHeight(static_cast<int>(std::round((wide ? 126 : 104) + e)));
}

void TrafficCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The width is read after the base handler, so relayout sees the new size.
  relayout();
}

bool TrafficCard::event(QEvent* event) {
  // Texts and colours come from the scope above: read them again when it changes.
  if (event->type() == UiEnvironment::changeEventType() || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::ParentChange) {
    rebuild();
  }
  return QWidget::event(event);
}

}  // namespace movaro
