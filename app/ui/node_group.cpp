/*
 * Shows one subscription as a group: a header button with its name, badge, summary and latency,
 * and while expanded a body with speed-test and refresh actions above a NodeList. rebuild reads
 * the controller (expanded groups, current subscription and node, connection phase) and sets the
 * header texts; setExpanded builds the body on demand and animates its height, and fillRows turns
 * the subscription's nodes into rows led by an automatic row. NodeList paints all rows itself at
 * one row height, keeps the focused and pressed row, and passes a chosen row index back, which
 * NodeGroup turns into a controller call. An accessibility factory gives the list one button
 * interface per row and the header a button whose name is its accessible name.
 */
#include "ui/node_group.h"

#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "assets/bundle_asset_source.h"
#include "core/async/detach.h"
#include "core/selection/flag_assets.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "models/movaro_models.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/movaro_card.h"
#include "ui/movaro_text.h"
#include "ui/button_flow.h"
#include "ui/focus_follower.h"
#include "ui/focus_ring.h"
#include "ui/list_keys.h"
#include "ui/page_parts.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

using namespace std::chrono_literals;

constexpr double kPadH = 14;

// A default style with only size and weight set, at the widget's text scale.
QFont fontOf(double size, double scale, int weight = 400) {
  MovaroTextStyle style;
  style.fontSize = size;
  style.weight = weight;
  return style.font(scale);
}

// Flags are drawn from their vector images once per region, size and pixel ratio.
const QPixmap& flagPixmap(const QString& code, QSize size, double ratio) {
  // Static for the program's life, shared by every list; one entry per key.
  static QHash<QString, QPixmap> cache;
  // The key holds code, logical size and pixel ratio, as "<code>/20x14@2".
  const QString key = QStringLiteral("%1/%2x%3@%4").arg(code).arg(size.width()).arg(size.height()).arg(ratio);
  auto it = cache.find(key);
  if (it == cache.end()) {
    // The pixmap has size times ratio in device pixels and is drawn at its logical size: 20 x 14
    // at ratio 2 is 40 x 28.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(BundleAssetSource::resourcePath(FlagAssets::assetKey(code)));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // Rounded corners of 2.5 px are clipped before the image is rendered into them.
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 2.5, 2.5);
    painter.setClipPath(clip);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    it = cache.insert(key, pixmap);
  }
  return *it;
}

void paintGlobe(QPainter& painter, const QRectF& r, const QColor& colour) {
  painter.save();
  painter.setPen(QPen(colour, 1.2));
  painter.setBrush(Qt::NoBrush);
  // A circle as wide as `r` is tall, centred in `r`; the inner ellipse is narrowed by 28 % at each
  // side for the meridian.
  const QRectF circle = QRectF(0, 0, r.height(), r.height()).translated(r.center() - QPointF(r.height() / 2, r.height() / 2));
  painter.drawEllipse(circle);
  painter.drawEllipse(circle.adjusted(circle.width() * 0.28, 0, -circle.width() * 0.28, 0));
  painter.drawLine(QPointF(circle.left(), circle.center().y()), QPointF(circle.right(), circle.center().y()));
  painter.restore();
}

void paintWand(QPainter& painter, const QRectF& r, const QColor& colour) {
  painter.save();
  painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
  // The wand's shaft runs from near the lower left to near the upper right.
  painter.drawLine(QPointF(r.left() + 2, r.bottom() - 2), QPointF(r.right() - 6, r.top() + 6));
  auto star = [&](QPointF c, double s) {
    painter.drawLine(c - QPointF(s, 0), c + QPointF(s, 0));
    painter.drawLine(c - QPointF(0, s), c + QPointF(0, s));
  };
  // Three cross-shaped sparkles around the tip and the shaft.
  star(QPointF(r.right() - 3, r.top() + 3), 2.5);
  star(QPointF(r.left() + 5, r.top() + 4), 1.8);
  star(QPointF(r.right() - 2, r.bottom() - 6), 1.8);
  painter.restore();
}

void paintCheck(QPainter& painter, const QRectF& r, const QColor& colour) {
  painter.save();
  painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath path;
  // Points given as fractions of `r`, so the mark scales with it.
  path.moveTo(r.left() + r.width() * 0.15, r.top() + r.height() * 0.55);
  path.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.8);
  path.lineTo(r.left() + r.width() * 0.88, r.top() + r.height() * 0.22);
  painter.drawPath(path);
  painter.restore();
}

// A small label in accent type on a faint accent background.
class SmallBadge final : public MovaroText {
 public:
  SmallBadge() : MovaroText({}, [](const QWidget* w) { return styleOf(11, 600, MovaroColors::of(w).accent); }) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QSize text = MovaroText::sizeHint();
    // 6 px at each side and 2 px above and below, the same inset paintWrapped gets below.
    return QSize(text.width() + 12, text.height() + 4);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Sized by its hint alone, so a layout never narrows it to wrap.
  bool hasHeightForWidth() const override { return false; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(MovaroColors::of(this).accent, 0.12));
    painter.drawRoundedRect(QRectF(rect()), 4, 4);
    paintWrapped(painter, QRectF(rect()).adjusted(6, 2, -6, -2));
  }
};

// A one-pixel line in the border colour.
// Node rows announced one by one, each as a button with its name and selected state.
class NodeRowAccessible final : public QAccessibleInterface {
 public:
  // Holds an index only: name, rect and state are read from the list's current rows on each call.
  NodeRowAccessible(NodeList* list, int row) : list_(list), row_(row) {}
  // After the rows shrink, an interface for an index past the end reports itself invalid.
  bool isValid() const override { return list_ && row_ < list_->rows().size(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(list_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!isValid() || t != QAccessible::Name) return {};
    const NodeChoice& row = list_->rows().at(row_);
    QString name = row.title;
    // Title then subtitle, as "Tokyo, 120 ms".
    if (row.subtitle) name += QStringLiteral(", ") + *row.subtitle;
    return name;
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = list_->rowRect(row_);
    // Row rect in list coordinates, mapped to the screen.
    return QRect(list_->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.focusable = true;
    s.selectable = true;
    if (isValid()) {
      s.selected = list_->rows().at(row_).selected;
      // Focused only when the list has the keyboard and this is its focused row.
      s.focused = list_->hasFocus() && list_->focusedRow() == row_;
    }
    return s;
  }
  int row() const { return row_; }

 private:
  QPointer<NodeList> list_;
  int row_;
};

class NodeListAccessible final : public QAccessibleWidget {
 public:
  explicit NodeListAccessible(NodeList* list) : QAccessibleWidget(list, QAccessible::List) {}
  // The registered row interfaces are deleted with the list's interface.
  ~NodeListAccessible() override { clear(); }
  NodeList* list() const { return static_cast<NodeList*>(widget()); }
  int childCount() const override { return static_cast<int>(list()->rows().size()); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    auto it = ids_.find(index);
    if (it == ids_.end()) {
      auto* row = new NodeRowAccessible(list(), index);
      // Created once per index and registered, so repeated calls give the same interface and its
      // id.
      it = ids_.insert(index, QAccessible::registerAccessibleInterface(row));
    }
    return QAccessible::accessibleInterface(*it);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (auto it = ids_.begin(); it != ids_.end(); ++it) {
      if (QAccessible::accessibleInterface(*it) == child) return it.key();
    }
    return -1;
  }
  // The focused row's interface, made on demand like any other row.
  QAccessibleInterface* focusChild() const override { return child(list()->focusedRow()); }
  // Called when the row count changes, since kept indices may point past the new end.
  void clear() {
    for (auto id : std::as_const(ids_)) QAccessible::deleteAccessibleInterface(id);
    ids_.clear();
  }

 private:
  mutable QHash<int, QAccessible::Id> ids_;
};

class HeaderAccessible final : public QAccessibleWidget {
 public:
  explicit HeaderAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    // The name is the header's accessible name, which rebuild sets to the expand or collapse text.
    if (t == QAccessible::Name) return widget()->accessibleName();
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return 0; }  // the texts inside are not read out again
  QAccessibleInterface* child(int) const override { return nullptr; }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // The press action clicks the header, as a mouse click would.
    if (name == pressAction()) static_cast<QAbstractButton*>(widget())->click();
  }
};

QAccessibleInterface* nodeGroupAccessibleFactory(const QString&, QObject* object) {
  if (auto* list = qobject_cast<NodeList*>(object)) return new NodeListAccessible(list);
  if (auto* header = qobject_cast<NodeGroupHeader*>(object)) return new HeaderAccessible(header);
  return nullptr;
}

void ensureNodeGroupAccessibility() {
  // The static's initialiser runs once, so the factory is installed once however many lists and
  // headers are made.
  static const bool installed = [] {
    QAccessible::installFactory(nodeGroupAccessibleFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace

QColor colourOf(TextTone tone, const MovaroColors& colors) {
  switch (tone) {
    case TextTone::success:
      return colors.success;
    case TextTone::warning:
      return colors.warning;
    case TextTone::danger:
      return colors.danger;
    case TextTone::muted:
      break;
  }
  // Muted, and any tone not handled above, uses the muted text colour.
  return colors.textMuted;
}

TextTone latencyTone(int ms) {
  // 0 or less means the check timed out or failed; otherwise 150 ms is success, 350 ms a warning
  // and 500 ms or more danger.
  if (ms <= 0) return TextTone::danger;
  if (ms < 200) return TextTone::success;
  if (ms < 500) return TextTone::warning;
  return TextTone::danger;
}

// ---------------------------------------------------------------- NodeList

NodeList::NodeList(std::function<void(int)> onChoose, QWidget* parent) : QWidget(parent), onChoose_(std::move(onChoose)) {
  ensureNodeGroupAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  // Fixed height that depends on width: rows times the row height at that width.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

NodeList::~NodeList() = default;

void NodeList::setRows(QList<NodeChoice> rows) {
  // A new row count replaces everything at once: 10 rows becoming 4 move focus 7 to 3, row
  // interfaces are dropped and every index is marked dirty.
  const bool resized = rows.size() != rows_.size();
  if (resized) {
    rows_ = std::move(rows);
    focused_ = std::clamp(focused_, 0, std::max(0, static_cast<int>(rows_.size()) - 1));
    if (auto* iface = QAccessible::queryAccessibleInterface(this)) static_cast<NodeListAccessible*>(iface)->clear();
    updateGeometry();
    update();
    for (int i = 0; i < rows_.size(); ++i) dirty_.append(i);
    return;
  }
  QList<int> changed;
  for (int i = 0; i < rows.size(); ++i) {
    // Same count: only rows that differ are replaced, marked and repainted.
    if (rows[i] == rows_[i]) continue;
    rows_[i] = std::move(rows[i]);
    changed.append(i);
  }
  // Many small regions cost more to merge than one repaint of the visible part.
  if (changed.size() > 32) {
    update();
  } else {
    // Each changed row's own rect.
    for (int i : changed) update(rowRect(i));
  }
  dirty_.append(changed);
}

void NodeList::setLabels(const QString& recommended, const QString& current) {
  // Unchanged labels: no repaint.
  if (recommended == recommendedLabel_ && current == currentLabel_) return;
  recommendedLabel_ = recommended;
  currentLabel_ = current;
  update();
}

// Large text in a narrow list puts the trailing part on a second line under the title.
bool NodeList::isStacked() const { return UiEnvironment::textScaleOf(this) > 1.35 && width() < 400; }

int NodeList::rowHeightAt(int width) const {
  const double s = UiEnvironment::textScaleOf(this);
  const double line = QFontMetricsF(fontOf(14, s)).height();
  // The same rule as isStacked, but for the width asked, so heightForWidth can answer for widths
  // other than the current one.
  const bool stacked = s > 1.35 && width < 400;
  // The title line plus 20, or two lines and 4 when stacked, at least 44: a 17 px line gives 37,
  // so 44; stacked at 24 px it is 72.
  return static_cast<int>(std::ceil(std::max(44.0, (stacked ? 2 * line + 4 : line) + 20)));
}

int NodeList::rowHeight() const { return rowHeightAt(width()); }

// Rows are of equal height, row i starting at i times that height.
QRect NodeList::rowRect(int row) const { return QRect(0, row * rowHeight(), width(), rowHeight()); }

int NodeList::rowAt(const QPoint& point) const {
  // max(1) avoids division by zero; the y check is needed because integer division gives row 0 for
  // y = -5.
  const int row = point.y() / std::max(1, rowHeight());
  return point.y() >= 0 && row < rows_.size() ? row : -1;
}

// A preferred width of 320, height from the rows at that width.
QSize NodeList::sizeHint() const { return QSize(320, heightForWidth(320)); }

int NodeList::heightForWidth(int width) const { return static_cast<int>(rows_.size()) * rowHeightAt(width); }

void NodeList::choose(int row) {
  // Out-of-range rows (from keys on an empty list) are ignored.
  if (row < 0 || row >= rows_.size()) return;
  if (onChoose_) onChoose_(row);
}

void NodeList::moveFocus(int row) {
  if (rows_.isEmpty()) return;
  // Clamped, so Page Down near the end lands on the last row; the same row sends nothing.
  row = std::clamp(row, 0, static_cast<int>(rows_.size()) - 1);
  if (row == focused_) return;
  update(rowRect(focused_));
  focused_ = row;
  update(rowRect(focused_));
  // The cursor rectangle inputMethodQuery reports has moved with the focused row.
  updateMicroFocus(Qt::ImCursorRectangle);
  FocusFollower::focusedPartMoved(this);
  if (auto* iface = QAccessible::queryAccessibleInterface(this)) {
    // Assistive technology is told which row interface now has focus.
    QAccessibleEvent event(iface->child(focused_), QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
  }
}

int NodeList::pageRows() const {
  // The rows below this one that the view still shows when it starts at this one; at least one.
  return std::max(1, ListKeys::pageHeightFor(this) / std::max(1, rowHeight()) - 1);
}

void NodeList::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  MovaroCard::clipToEnclosingCard(painter, this);
  const MovaroColors colors = MovaroColors::of(this);
  const int h = rowHeight();
  // Only rows touching the damaged rect are painted: a rect from y 100 with 44 px rows starts at
  // row 2.
  const int first = std::max(0, event->rect().top() / h);
  // With no rows, last is -1 and nothing is painted.
  const int last = std::min(static_cast<int>(rows_.size()) - 1, event->rect().bottom() / h);
  for (int i = first; i <= last; ++i) paintRow(painter, i, colors);
}

void NodeList::paintRow(QPainter& painter, int i, const MovaroColors& colors) const {
  const NodeChoice& row = rows_.at(i);
  const QRectF r = rowRect(i);
  const double s = UiEnvironment::textScaleOf(this);
  // Layered: selection fill, pressed tint, then focus ring.
  if (row.selected) painter.fillRect(r, colors.accentSoft);
  if (i == pressed_) painter.fillRect(r, withOpacity(colors.text, 0.05));
  if (i == focused_ && focus_ring::shows(this)) focus_ring::paint(painter, r.adjusted(1, 1, -1, -1), 7, colors.accent);
  const bool stacked = isStacked();
  const QFont titleFont = fontOf(14, s, row.selected ? 600 : 400);
  const QFont smallFont = fontOf(12, s);
  const QFontMetricsF titleMetrics(titleFont);
  const QFontMetricsF smallMetrics(smallFont);
  const double lineH = titleMetrics.height();
  // Stacked: the title sits 10 px below the top; otherwise it is centred in the row.
  const double topY = stacked ? r.top() + 10 : r.center().y() - lineH / 2;

  // Leading: the flag, the globe or the wand.
  const QRectF lead(r.left() + kPadH, topY + (lineH - 14) / 2, 20, 14);
  if (row.isAuto) {
    paintWand(painter, QRectF(lead.left() + 2, lead.top() - 2, 18, 18), colors.accent);
  } else if (FlagAssets::has(row.flag)) {
    painter.drawPixmap(lead.topLeft(), flagPixmap(row.flag->toLower(), QSize(20, 14), devicePixelRatioF()));
  } else {
    paintGlobe(painter, lead, colors.textMuted);
  }

  // Trailing, measured first: "Current", the subtitle, the check mark.
  const double available = r.width() - 2 * kPadH;
  double trailWidth = 0;
  const double gap = 8;
  const double checkW = row.selected ? 16 : 0;
  const double currentW = row.current ? smallMetrics.horizontalAdvance(currentLabel_) : 0;
  const double subtitleW = row.subtitle ? smallMetrics.horizontalAdvance(*row.subtitle) : 0;
  // One 8 px gap between each pair of present parts: check and subtitle of 40 px give 16 + 40 + 8
  // = 64. With no part the -8 is clamped to 0.
  trailWidth = checkW + currentW + subtitleW + gap * ((checkW > 0) + (currentW > 0) + (subtitleW > 0) - 1);
  trailWidth = std::max(0.0, trailWidth);
  // Inline, the trailing part takes at most 42 % of the row (126 px of 300); stacked, all but 28
  // px.
  const double maxTrail = stacked ? available - 28 : available * 0.42;
  trailWidth = std::min(trailWidth, maxTrail);

  const double titleX = lead.right() + 10;
  // Stacked rows give the title the full width, since the trailing part is on the next line.
  const double titleRight = stacked ? r.right() - kPadH : r.right() - kPadH - trailWidth - (trailWidth > 0 ? gap : 0);
  double badgeW = 0;
  if (row.recommended) badgeW = smallMetrics.horizontalAdvance(recommendedLabel_) + 12;
  // The badge and its 6 px gap are taken from the title's room before the title is elided.
  const double titleSpace = std::max(0.0, titleRight - titleX - (badgeW > 0 ? badgeW + 6 : 0));
  const QString title = titleMetrics.elidedText(row.title, Qt::ElideRight, titleSpace);
  painter.setFont(titleFont);
  painter.setPen(row.selected ? colors.accent : colors.text);
  painter.drawText(QPointF(titleX, topY + titleMetrics.ascent()), title);
  if (badgeW > 0) {
    // The badge sits right after the title as drawn, elided or not.
    const double bx = titleX + titleMetrics.horizontalAdvance(title) + 6;
    const QRectF badge(bx, topY + (lineH - smallMetrics.height() - 4) / 2, badgeW, smallMetrics.height() + 4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(colors.accent, 0.12));
    painter.drawRoundedRect(badge, 4, 4);
    painter.setFont(smallFont);
    painter.setPen(colors.accent);
    painter.drawText(badge, Qt::AlignCenter, recommendedLabel_);
  }

  // The trailing part, from the right edge (or on the second line when stacked).
  const double trailY = stacked ? topY + lineH + 4 : topY;
  // Items are drawn from `x` leftwards: inline from the right padding, stacked from the title's x
  // plus the trailing width, no further right than the padding.
  double x = stacked ? titleX + trailWidth : r.right() - kPadH;
  if (stacked) x = std::min(x, r.right() - kPadH);
  painter.setFont(smallFont);
  const double textY = trailY + (lineH - smallMetrics.height()) / 2 + smallMetrics.ascent();
  if (row.selected) {
    // Right to left: check, then subtitle, then "Current".
    paintCheck(painter, QRectF(x - 16, trailY + (lineH - 16) / 2, 16, 16), colors.accent);
    x -= 16 + gap;
  }
  if (row.subtitle) {
    // The subtitle gets what the capped trailing width leaves, so it is elided when the cap cut
    // the trailing part.
    const double room = std::max(0.0, trailWidth - checkW - currentW - (checkW > 0 ? gap : 0) - (currentW > 0 ? gap : 0));
    const QString text = smallMetrics.elidedText(*row.subtitle, Qt::ElideRight, room);
    const double w = smallMetrics.horizontalAdvance(text);
    painter.setPen(colourOf(row.subtitleTone, colors));
    painter.drawText(QPointF(x - w, textY), text);
    x -= w + gap;
  }
  if (row.current) {
    painter.setPen(colors.accent);
    painter.drawText(QPointF(x - currentW, textY), currentLabel_);
  }
}

void NodeList::mousePressEvent(QMouseEvent* event) {
  // A press only marks the row; choosing waits for the release.
  pressed_ = rowAt(event->position().toPoint());
  if (pressed_ >= 0) update(rowRect(pressed_));
}

void NodeList::mouseReleaseEvent(QMouseEvent* event) {
  const int row = rowAt(event->position().toPoint());
  // The pressed row is cleared whatever the release does.
  const int pressed = std::exchange(pressed_, -1);
  if (pressed >= 0) update(rowRect(pressed));
  // Chosen only when released with the left button on the row it was pressed on.
  if (row >= 0 && row == pressed && event->button() == Qt::LeftButton) {
    moveFocus(row);
    choose(row);
  }
}

void NodeList::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
      moveFocus(focused_ - 1);
      return;
    case Qt::Key_Down:
      moveFocus(focused_ + 1);
      return;
    case Qt::Key_Home:
      moveFocus(0);
      return;
    case Qt::Key_End:
      moveFocus(static_cast<int>(rows_.size()) - 1);
      return;
    case Qt::Key_PageUp:
      // Page keys move by pageRows; moveFocus clamps at both ends.
      moveFocus(focused_ - pageRows());
      return;
    case Qt::Key_PageDown:
      moveFocus(focused_ + pageRows());
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // On an empty list the focused index 0 is out of range and choose ignores it.
      choose(focused_);
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void NodeList::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The focus ring shows only with focus, so the focused row is repainted on gaining and losing
  // it.
  if (!rows_.isEmpty()) update(rowRect(focused_));
}

QVariant NodeList::inputMethodQuery(Qt::InputMethodQuery query) const {
  // The focused row's rect, so followers of the cursor rectangle see the row, not the whole list.
  if (query == Qt::ImCursorRectangle && !rows_.isEmpty()) return rowRect(focused_);
  return QWidget::inputMethodQuery(query);
}

void NodeList::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  if (!rows_.isEmpty()) update(rowRect(focused_));
}

bool NodeList::event(QEvent* event) {
  if (event->type() == UiEnvironment::changeEventType()) {
    // The text scale sets the row height and whether rows stack.
    updateGeometry();
    update();
  }
  return QWidget::event(event);
}

// ---------------------------------------------------------------- GroupAction

GroupAction::GroupAction(Icon icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // A busy action ignores clicks even if enabled.
    if (onPressed_ && !busy_) onPressed_();
  });
}

void GroupAction::set(const QString& label, bool busy, std::function<void()> onPressed) {
  // Geometry only changes with the label.
  if (label != text()) {
    setText(label);
    updateGeometry();
  }
  busy_ = busy;
  onPressed_ = std::move(onPressed);
  // Disabled while busy or without a handler.
  setEnabled(!busy_ && onPressed_);
  update();
}

QSize GroupAction::sizeHint() const {
  const double s = UiEnvironment::textScaleOf(this);
  const QFontMetricsF metrics(fontOf(13, s, 500));
  // 16 px icon, 6 px gap, the text and 16 px margin; at least 44 px tall.
  return QSize(static_cast<int>(std::ceil(16 + 6 + metrics.horizontalAdvance(text()) + 16)),
               static_cast<int>(std::max(44.0, metrics.height() + 16)));
}

void GroupAction::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MovaroColors colors = MovaroColors::of(this);
  // Busy keeps the accent colour though disabled; any other disabled action is muted.
  const QColor colour = isEnabled() || busy_ ? colors.accent : colors.textMuted;
  const double s = UiEnvironment::textScaleOf(this);
  const QRectF icon(8, height() / 2.0 - 8, 16, 16);
  painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  if (busy_) {
    // Busy: a three-quarter arc from the top going clockwise (Qt angles are sixteenths of a
    // degree, positive counter-clockwise).
    painter.drawArc(icon.adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
  } else if (icon_ == Icon::speed) {
    // Speed: a half dial with a needle to the upper right.
    painter.drawArc(icon.adjusted(1, 3, -1, 1), 0, 180 * 16);
    painter.drawLine(QPointF(icon.center().x(), icon.center().y() + 2), QPointF(icon.right() - 4, icon.top() + 5));
  } else {
    // Refresh: an open arc with an arrow head at its upper-right end.
    painter.drawArc(icon.adjusted(1, 1, -1, -1), 60 * 16, 280 * 16);
    painter.drawLine(QPointF(icon.right() - 3, icon.top() + 1), QPointF(icon.right() - 3, icon.top() + 5));
    painter.drawLine(QPointF(icon.right() - 3, icon.top() + 5), QPointF(icon.right() - 7, icon.top() + 5));
  }
  if (focus_ring::shows(this)) focus_ring::paint(painter, QRectF(rect()), 7, colors.accent);
  painter.setFont(fontOf(13, s, 500));
  painter.setPen(colour);
  // The text starts at 30 px after the icon, with 8 px at the right, elided to fit.
  const QRectF textRect(30, 0, std::max(0, width() - 30 - 8), height());
  painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   painter.fontMetrics().elidedText(text(), Qt::ElideRight, static_cast<int>(textRect.width())));
}

// ---------------------------------------------------------------- NodeGroupHeader

NodeGroupHeader::NodeGroupHeader(QWidget* parent) : QAbstractButton(parent) {
  ensureNodeGroupAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Buttons do not shrink below their width hint by default; a long name must wrap instead.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  name_ = new MovaroText({}, text_styles::fixed(styleOf(15, 600)));
  name_->setMaxLines(2);
  badge_ = new SmallBadge;
  badge_->setMaxLines(1);
  summary_ = new MovaroText;
  summary_->setMaxLines(2);
  latency_ = new MovaroText;
  latency_->setMaxLines(1);
  for (QWidget* w : {static_cast<QWidget*>(name_), static_cast<QWidget*>(badge_), static_cast<QWidget*>(summary_),
                     static_cast<QWidget*>(latency_)}) {
    // Clicks fall through the texts to the header button.
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  top->addWidget(name_);
  top->addWidget(badge_, 0, Qt::AlignVCenter);
  top->addStretch(1);
  auto* second = new QHBoxLayout;
  second->setSpacing(0);
  second->addWidget(summary_);
  second->addWidget(latency_, 0, Qt::AlignTop);
  second->addStretch(1);
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  column->addLayout(top);
  column->addLayout(second);
  auto* row = new QHBoxLayout(this);
  // The extra 24 px at the right keep text clear of the chevron drawn at width - kPadH - 8.
  row->setContentsMargins(static_cast<int>(kPadH), 12, static_cast<int>(kPadH) + 24, 12);
  row->addLayout(column, 1);
}

void NodeGroupHeader::setTurn(double turn) {
  turn_ = turn;
  update();
}

void NodeGroupHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MovaroColors colors = MovaroColors::of(this);
  if (isDown()) {
    // The pressed tint is clipped to the enclosing card's shape.
    MovaroCard::clipToEnclosingCard(painter, this);
    painter.fillRect(rect(), withOpacity(colors.text, 0.05));
  }
  if (focus_ring::shows(this)) focus_ring::paint(painter, QRectF(rect()).adjusted(1, 1, -1, -1), 9, colors.accent);
  // The chevron, turned half a turn while expanded.
  painter.translate(width() - kPadH - 8, height() / 2.0);
  // A turn of 0.5 is 180 degrees: the chevron points up when the group is open.
  painter.rotate(turn_ * 360);
  painter.setPen(QPen(colors.textMuted, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(QPolygonF({QPointF(-5, -2.5), QPointF(0, 2.5), QPointF(5, -2.5)}));
}

// ---------------------------------------------------------------- NodeGroup

NodeGroup::NodeGroup(std::shared_ptr<Subscription> subscription, MovaroController& controller, LayoutProfile profile,
                     bool flat, QWidget* parent)
    : QWidget(parent), subscription_(std::move(subscription)), controller_(controller), profile_(profile), flat_(flat) {
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new NodeGroupHeader;
  column->addWidget(header_);
  // The click only asks the controller; rebuild reads the expanded state back from
  // controller_.expandedGroups().
  connect(header_, &QAbstractButton::clicked, this, [this] { controller_.toggleGroup(subscription_->id()); });
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // A flat group has no card around it.
  if (flat_) {
    outer->addWidget(content_);
  } else {
    outer->addWidget(new MovaroCard(content_, QMargins(0, 0, 0, 0)));
  }
  rebuild();
}

NodeGroup::~NodeGroup() = default;

bool NodeGroup::event(QEvent* event) {
  // Texts come from the scope above: read them again when it changes.
  if (event->type() == QEvent::ParentChange || event->type() == UiEnvironment::changeEventType()) rebuild();
  return QWidget::event(event);
}

void NodeGroup::setSubscription(std::shared_ptr<Subscription> subscription) {
  subscription_ = std::move(subscription);
  rebuild();
}

QString NodeGroup::updatedText(const QWidget* context, const std::optional<QDateTime>& at) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  if (!at) return l10n->notUpdatedYet();
  // Only the time of day, as "14:05".
  return l10n->updatedAt(at->time().toString(QStringLiteral("HH:mm")));
}

void NodeGroup::rebuild() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const Subscription& sub = *subscription_;
  // Expansion is held by the controller, not by the group.
  const bool expanded = controller_.expandedGroups().contains(sub.id());
  const auto currentSub = controller_.currentSubscription();
  const bool isCurrent = currentSub && currentSub->id() == sub.id();
  const std::optional<ProxyNode> current = controller_.currentNode();
  const bool connected = controller_.phase() == ConnectionPhase::connected;

  header_->name()->setText(sub.name);
  // The badge reads "in use" when connected and "selected" otherwise, and shows only on the
  // current subscription.
  header_->badge()->setText(isCurrent ? (connected ? l10n->badgeInUse() : l10n->badgeSelected()) : QString());
  header_->badge()->setVisible(isCurrent);

  QString summary;
  bool withLatency = false;
  // First match wins: updating, error, expanded (count and update time), not current or no node
  // (count), else the current node's name.
  if (sub.updating) {
    summary = l10n->commonUpdating();
  } else if (sub.error) {
    summary = l10n::MovaroL10n::coreText(this, *sub.error);
  } else if (expanded) {
    summary = l10n->serverCount(static_cast<int>(sub.nodes.size())) + QStringLiteral(" · ") + updatedText(this, sub.updatedAt);
  } else if (!isCurrent || !current) {
    summary = l10n->serverCount(static_cast<int>(sub.nodes.size()));
  } else {
    summary = connected ? l10n->groupCurrent(current->name) : l10n->groupSelected(current->name);
    withLatency = current->latencyMs.has_value();
  }
  const bool error = sub.error.has_value();
  header_->summary()->setText(summary);
  // The colour is resolved on each paint, following the theme, from the captured error flag.
  header_->summary()->setStyleResolver([error](const QWidget* w) {
    const MovaroColors colors = MovaroColors::of(w);
    return styleOf(12, std::nullopt, error ? colors.danger : colors.textMuted);
  });
  if (withLatency) {
    const int ms = *current->latencyMs;
    // Latency sits right after the summary with no spacing, so it carries its own " · "; 0 or less
    // reads as a timeout.
    header_->latency()->setText(QStringLiteral(" · ") +
                                (ms > 0 ? QStringLiteral("%1 ms").arg(ms) : l10n->coreCheckTimeout()));
    const TextTone tone = latencyTone(ms);
    header_->latency()->setStyleResolver([tone](const QWidget* w) {
      return styleOf(12, std::nullopt, colourOf(tone, MovaroColors::of(w)));
    });
  } else {
    header_->latency()->setText({});
  }
  header_->latency()->setVisible(withLatency);
  header_->setAccessibleName(expanded ? l10n->groupCollapse(sub.name) : l10n->groupExpand(sub.name));

  // setExpanded builds the body on first expansion, so fillRows below has its list.
  setExpanded(expanded);
  // Rows are filled while the body exists: expanded, or still closing.
  if (body_) fillRows();
}

void NodeGroup::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  // The body exists before the animation grows it.
  if (expanded && !body_) buildBody();
  const double from = openness_;
  const double to = expanded ? 1 : 0;
  // Starting from the current openness lets a group reversed mid-way continue from where it is,
  // over 180 ms.
  animation_.start(UiEnvironment::animationClockOf(this), 180ms, [this, from, to](double t) {
    openness_ = from + (to - from) * t;
    header_->setTurn(openness_ * 0.5);
    if (!body_) return;
    if (t < 1) {
      // Opens and closes from the top, over the body's full height at the current width.
      int full = body_->layout()->totalHeightForWidth(std::max(1, content_->width()));
      // A layout without height for width reports -1, so its size hint stands in.
      if (full < 0) full = body_->layout()->totalSizeHint().height();
      body_->setFixedHeight(static_cast<int>(std::round(full * openness_)));
    } else if (to == 1) {
      // Fully open, the fixed height is lifted so the body follows its contents.
      body_->setMinimumHeight(0);
      body_->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
      // Collapsed groups keep no rows; never deleted inside a handler that may be running.
      body_->hide();
      // The row callback and fillRows check these pointers, so clearing them stops all use of the
      // body.
      body_->deleteLater();
      body_ = nullptr;
      list_ = nullptr;
      speedTest_ = refresh_ = nullptr;
    }
  });
}

void NodeGroup::buildBody() {
  body_ = new QWidget;
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget;
  auto* barLayout = new QHBoxLayout(bar);
  // 8 px less at the right than the left.
  barLayout->setContentsMargins(static_cast<int>(kPadH), 0, static_cast<int>(kPadH) - 8, 0);
  speedTest_ = new GroupAction(GroupAction::Icon::speed);
  refresh_ = new GroupAction(GroupAction::Icon::refresh);
  barLayout->addWidget(new ButtonFlow({speedTest_, refresh_}, 0, true));
  column->addWidget(new MovaroDivider);
  column->addWidget(bar);
  column->addWidget(new MovaroDivider);
  list_ = new NodeList([this](int row) {
    if (!list_) return;
    // A copy: the call may publish a state that replaces the rows at once.
    const NodeChoice choice = list_->rows().at(row);
    if (choice.isAuto) {
      // The automatic row selects automatic choice for this subscription; any other row selects
      // its node by tag.
      controller_.selectAutomatic(subscription_->id());
    } else {
      controller_.selectNode(choice.key);
    }
  });
  column->addWidget(list_);
  // Zero at first; the opening animation grows it.
  body_->setFixedHeight(0);
  content_->layout()->addWidget(body_);
}

void NodeGroup::fillRows() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const Subscription& sub = *subscription_;
  const QString id = sub.id();
  // `id` is copied, so a handler acts on this subscription even after subscription_ is replaced.
  speedTest_->set(sub.testing ? l10n->latencyTesting() : l10n->latencyTest(), sub.testing,
                  [this, id] { detach(controller_.testSubscription(id)); });
  refresh_->set(sub.updating ? l10n->commonUpdating() : l10n->updateSubscription(), sub.updating,
                [this, id] { detach(controller_.updateSubscription(id)); });

  const auto currentSub = controller_.currentSubscription();
  const bool isCurrent = currentSub && currentSub->id() == sub.id();
  const std::optional<ProxyNode> current = controller_.currentNode();
  // Automatic selection applies here only when this is the current subscription.
  const bool autoHere = isCurrent && controller_.automaticSelection();
  const QString timeout = l10n->coreCheckTimeout();
  const QString untested = l10n->latencyUntested();
  const QString dash = QStringLiteral("—");

  QList<NodeChoice> rows;
  rows.reserve(sub.nodes.size() + 1);
  // The automatic row comes first and is always marked recommended; when active, its subtitle
  // names the node in use.
  NodeChoice autoRow;
  autoRow.key = QStringLiteral("auto");
  autoRow.title = l10n->autoSelect();
  autoRow.isAuto = true;
  autoRow.recommended = true;
  autoRow.selected = autoHere;
  if (autoHere && current) autoRow.subtitle = current->name;
  rows.append(std::move(autoRow));
  for (const ProxyNode& node : sub.nodes) {
    NodeChoice row;
    row.key = node.tag;
    row.title = node.name;
    row.flag = node.flag;
    const bool isCurrentNode = current && node.tag == current->tag;
    // A node is shown selected only under manual choice; under automatic choice the node in use is
    // marked "Current" instead.
    row.selected = !controller_.automaticSelection() && isCurrentNode;
    row.current = autoHere && isCurrentNode;
    // Subtitle: a dash while testing, "untested" with no result, milliseconds in their tone for a
    // result above 0, else a timeout in danger.
    if (sub.testing) {
      row.subtitle = dash;
    } else if (!node.latencyMs) {
      row.subtitle = untested;
    } else if (*node.latencyMs > 0) {
      row.subtitle = QStringLiteral("%1 ms").arg(*node.latencyMs);
      row.subtitleTone = latencyTone(*node.latencyMs);
    } else {
      row.subtitle = timeout;
      row.subtitleTone = TextTone::danger;
    }
    rows.append(std::move(row));
  }
  // Labels first; setRows then repaints only the rows that changed.
  list_->setLabels(l10n->badgeRecommended(), l10n->serverCurrent());
  list_->setRows(std::move(rows));
}

}  // namespace movaro
