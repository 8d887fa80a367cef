#include "ui/movaro_sheet.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/async/scheduler.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/focus_follower.h"
#include "ui/icon_painting.h"
#include "ui/movaro_glass.h"
#include "ui/movaro_text.h"
#include "ui/quiet_icon_button.h"
#include "ui/tab_order.h"
#include "ui/thin_scroll_bar.h"

namespace movaro {

namespace {

constexpr double kDialogEdge = 24;
constexpr double kSheetEdge = 12;
constexpr double kMinSurfaceHeight = 100;
constexpr double kDragCloseFraction = 0.3;
// Room the scroll area's follower keeps between the keyboard's control and the view's edge.
constexpr int kFocusRoom = 16;

class SheetSurface final : public QWidget {
 public:
  SheetSurface(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(MovaroColors::of(this).surface);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
  }
  // Presses on the surface never reach the barrier behind it.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }

 private:
  double radius_;
};

class DragHandle final : public QWidget {
 public:
  explicit DragHandle(QWidget* parent) : QWidget(parent) { setFixedHeight(4); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(MovaroColors::of(this).textMuted, 0.35));
    painter.drawRoundedRect(QRectF((width() - 32) / 2.0, 0, 32, 4), 3, 3);
  }
};

class CloseButton final : public QuietIconButton {
 public:
  explicit CloseButton(QWidget* parent) : QuietIconButton(parent, Highlight::round) {}

 protected:
  void paintIcon(QPainter& painter, const MovaroColors& c) override {
    paintCloseGlyph(painter, QRectF((width() - 17) / 2.0, (height() - 17) / 2.0, 17, 17), c.textMuted);
  }
};

bool takesTabFocus(const QWidget* w) {
  return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible();
}

bool isModifierKey(int key) {
  return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta || key == Qt::Key_Alt ||
         key == Qt::Key_AltGr || key == Qt::Key_CapsLock || key == Qt::Key_NumLock;
}

std::int64_t microsOf(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count();
}

}  // namespace

MovaroSheet* MovaroSheet::open(QWidget* context, QWidget* child, const LayoutProfile& profile, QString title,
                               MovaroSheetOptions options) {
  auto* sheet = new MovaroSheet(context->window(), child, profile, std::move(title), std::move(options));
  sheet->show();
  sheet->raise();
  sheet->focusFirst();
  return sheet;
}

MovaroSheet* MovaroSheet::enclosing(const QWidget* inside) {
  for (const QWidget* w = inside; w; w = w->parentWidget()) {
    if (auto* sheet = qobject_cast<const MovaroSheet*>(w)) return const_cast<MovaroSheet*>(sheet);
  }
  return nullptr;
}

MovaroSheet::MovaroSheet(QWidget* window, QWidget* child, const LayoutProfile& profile, QString title,
                         MovaroSheetOptions options)
    : QWidget(window),
      form_(profile.desktop() || profile.tablet() ? Form::dialog : Form::bottomSheet),
      options_(std::move(options)),
      titleListenable_(options_.titleListenable),
      completer_(std::make_shared<Completer<std::any>>()),
      previousFocus_(QApplication::focusWidget()) {
  ensureComponentAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  setGeometry(window->rect());
  window->installEventFilter(this);
  if (options_.unprompted) {
    keysFrom_ = options_.unprompted->monotonicMicros() + microsOf(kKeyRest);
    // Keys reach the control that has the focus first.
    qApp->installEventFilter(this);
  }
  build(child, std::move(title));
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keepFocusInside(now); });
}

MovaroSheet::~MovaroSheet() {
  // Children losing focus while QWidget's destructor runs must not reach keepFocusInside.
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  if (!closed_) {
    closed_ = true;
    auto completer = completer_;
    QMetaObject::invokeMethod(qApp, [completer] { completer->complete(std::any()); }, Qt::QueuedConnection);
  }
}

void MovaroSheet::build(QWidget* child, QString title) {
  const bool ios = MovaroThemeScope::of(this).platform == TargetPlatform::iOS;
  const double radius = cornerRadius();

  column_ = new QWidget;
  column_->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(24, 16, 24, 24);
  layout->setSpacing(0);
  if (form_ == Form::bottomSheet) {
    handle_ = new DragHandle(column_);
    layout->addWidget(handle_);
    layout->addSpacing(12);
  }
  header_ = new QWidget(column_);
  auto* headerLayout = new QHBoxLayout(header_);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  headerLayout->setSpacing(0);
  title_ = new MovaroText(std::move(title),
                          [](const QWidget* w) { return MovaroThemeScope::of(w).textTheme.titleMedium; }, header_);
  title_->setHeader(true);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  headerLayout->addWidget(title_, 1, Qt::AlignVCenter);
  headerLayout->addSpacing(8);
  if (options_.dismissible) {
    closeButton_ = new CloseButton(header_);
    const QString close = l10n::MovaroL10n::l10n(this)->commonClose();
    closeButton_->setToolTip(close);
    closeButton_->setAccessibleName(close);
    connect(closeButton_, &QAbstractButton::clicked, this, &MovaroSheet::dismiss);
    headerLayout->addWidget(closeButton_, 0, Qt::AlignVCenter);
  } else {
    headerLayout->addSpacerItem(new QSpacerItem(0, 44, QSizePolicy::Fixed, QSizePolicy::Fixed));
  }
  layout->addWidget(header_);
  if (options_.description) {
    layout->addSpacing(4);
    auto* description = new MovaroText(
        *options_.description, [](const QWidget* w) { return MovaroThemeScope::of(w).textTheme.bodySmall; }, column_);
    layout->addWidget(description);
  }
  layout->addSpacing(18);
  content_ = child;
  if (content_) layout->addWidget(content_);

  scroll_ = new QScrollArea;
  // The scroll area is only the sheet's frame: the keyboard goes to what is in it.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  restyleScrollBar();
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setWidget(column_);
  // A focus handed back by a sheet above, or a row that new rows pushed below the fold, would
  // otherwise be out of view.
  new FocusFollower(scroll_);
  // The scroll area fills its widget by default; the surface below paints the sheet.
  column_->setAutoFillBackground(false);

  if (ios) {
    surface_ = new MovaroGlass(scroll_, CornerRadii::all(radius), 24, true, this);
  } else {
    surface_ = new SheetSurface(radius, this);
    auto* surfaceLayout = new QVBoxLayout(surface_);
    surfaceLayout->setContentsMargins(0, 0, 0, 0);
    surfaceLayout->addWidget(scroll_);
  }
  // Content that grows or shrinks while open (a new row, a longer text) resizes the surface.
  column_->installEventFilter(this);
  if (form_ == Form::bottomSheet && options_.dismissible) scroll_->viewport()->installEventFilter(this);
  if (titleListenable_ && options_.titleOf) {
    connect(titleListenable_, &ChangeNotifier::changed, this, [this] {
      if (options_.titleOf) title_->setText(options_.titleOf());
    });
  }
  place();
}

QString MovaroSheet::title() const { return title_->text(); }

QColor MovaroSheet::barrierColor() const {
  return withOpacity(Qt::black, MovaroColors::of(this).isDark ? 0.50 : 0.24);
}

double MovaroSheet::maxSurfaceHeight() const {
  const double reserve = form_ == Form::dialog ? 48 : 16;
  return std::max(kMinSurfaceHeight, height() - reserve);
}

void MovaroSheet::place() {
  if (!surface_) return;
  const double edge = form_ == Form::dialog ? kDialogEdge : kSheetEdge;
  const double width = std::max(0.0, std::min(maxSurfaceWidth(), this->width() - 2 * edge));
  int wanted = column_->heightForWidth(static_cast<int>(width));
  if (wanted < 0) wanted = column_->sizeHint().height();
  // The scroll area never makes the column shorter than its minimum size, which after a change of
  // width can stand above its height for the new width: the surface holds the column as it will
  // be laid out. (Asked only then: a long log is laid out once more for it.)
  if (resizedWindow_) wanted = std::max(wanted, column_->minimumSizeHint().height());
  const double height = std::min(maxSurfaceHeight(), static_cast<double>(wanted));
  const double left = (this->width() - width) / 2;
  const double top = form_ == Form::dialog ? (this->height() - height) / 2
                                           : this->height() - kSheetEdge - height + dragOffset_;
  surface_->setGeometry(QRectF(left, top, width, height).toAlignedRect());
  // Content grown past the surface brings back a bar that a wider window took away.
  contentFits_ = wanted <= height;
  if (!contentFits_ && scroll_->verticalScrollBarPolicy() != Qt::ScrollBarAsNeeded) {
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
}

void MovaroSheet::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (event->oldSize().isValid() && event->oldSize().width() != width()) resizedWindow_ = true;
  place();
  dropNeedlessBar();
}

// Content that fits at the full width shows no bar: a bar left from a narrower window would
// narrow the content, which then wraps taller and keeps the bar.
void MovaroSheet::dropNeedlessBar() {
  if (scroll_ && resizedWindow_ && contentFits_ && scroll_->verticalScrollBar()->isVisible()) {
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
}

bool MovaroSheet::dropsKeys() const {
  return options_.unprompted && options_.unprompted->monotonicMicros() < keysFrom_;
}

// An unprompted sheet drops a key pressed before the keyboard rested since it opened (the rest
// starts again with each key so dropped), and the release of each key whose press it dropped.
// Escape still closes it.
bool MovaroSheet::dropKey(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(watched);
  if (w != this && !isAncestorOf(w)) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (event->type() == QEvent::KeyRelease) {
    if (!droppedKeys_.contains(key->key())) return false;
    if (!key->isAutoRepeat()) droppedKeys_.removeOne(key->key());
    return true;
  }
  if (key->key() == Qt::Key_Escape || isModifierKey(key->key())) return false;
  const std::int64_t now = options_.unprompted->monotonicMicros();
  if (now >= keysFrom_) {
    if (droppedKeys_.isEmpty()) qApp->removeEventFilter(this);
    return false;
  }
  keysFrom_ = now + microsOf(kKeyRest);
  if (!droppedKeys_.contains(key->key())) droppedKeys_.append(key->key());
  return true;
}

bool MovaroSheet::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    return options_.unprompted && dropKey(watched, event);
  }
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    if (event->type() == QEvent::LayoutRequest) place();
    return false;
  }
  if (watched == column_ && event->type() == QEvent::LayoutRequest) {
    place();
    return false;
  }
  if (watched == column_ && event->type() == QEvent::Resize) {
    // The scroll area sized the column after measures that had changed since the surface was placed.
    place();
    dropNeedlessBar();
    return false;
  }
  // Dragging a bottom sheet down far enough closes it.
  if (form_ == Form::bottomSheet && options_.dismissible && watched == scroll_->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (scroll_->verticalScrollBar()->value() == 0) dragStartY_ = mouse->globalPosition().y();
    } else if (event->type() == QEvent::MouseMove && dragStartY_) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      dragOffset_ = std::max(0.0, mouse->globalPosition().y() - *dragStartY_);
      place();
    } else if (event->type() == QEvent::MouseButtonRelease && dragStartY_) {
      dragStartY_.reset();
      const bool away = dragOffset_ > surface_->height() * kDragCloseFraction;
      dragOffset_ = 0;
      if (away) {
        dismiss();
      } else {
        place();
      }
    }
  }
  return false;
}

// Slim, and inside the surface's rounded edge: the track starts and ends where the corners do.
void MovaroSheet::restyleScrollBar() {
  restyleThinScrollBar(scroll_->verticalScrollBar(), MovaroColors::of(this), static_cast<int>(std::ceil(cornerRadius())));
}

void MovaroSheet::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange && scroll_) restyleScrollBar();
  QWidget::changeEvent(event);
}

void MovaroSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), barrierColor());
}

void MovaroSheet::mousePressEvent(QMouseEvent* event) {
  barrierPressed_ = !surface_->geometry().contains(event->position().toPoint());
  event->accept();
}

void MovaroSheet::mouseReleaseEvent(QMouseEvent* event) {
  const bool outside = !surface_->geometry().contains(event->position().toPoint());
  if (barrierPressed_ && outside && isBarrierDismissible()) dismiss();
  barrierPressed_ = false;
  event->accept();
}

void MovaroSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
    if (options_.dismissible) dismiss();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

QWidget* MovaroSheet::firstFocus() const {
  if (QWidget* named = options_.firstFocus; named && isAncestorOf(named) && takesTabFocus(named)) return named;
  const QList<QWidget*> targets = focusables();
  QWidget* firstControl = nullptr;
  for (QWidget* w : targets) {
    if (!content_ || !content_->isAncestorOf(w)) continue;
    if (takesTyping(w)) return w;
    if (!firstControl) firstControl = w;
  }
  if (firstControl) return firstControl;
  return targets.isEmpty() ? nullptr : targets.first();
}

void MovaroSheet::focusFirst() {
  // A sheet the user did not ask for offers nothing to a key meant for the window.
  QWidget* target = options_.unprompted ? nullptr : firstFocus();
  if (!target) {
    setFocus(Qt::OtherFocusReason);
    return;
  }
  // The scroll area's follower brings it into view when the keyboard leads, with the title where
  // both fit.
  target->setFocus(Qt::OtherFocusReason);
  if (target == options_.firstFocus || !closeButton_) return;
  // A first control that shows only once the title has scrolled away gives way to the close
  // button: the sheet opens at its top, and Tab goes on to that control. Judged once the sheet
  // is laid out.
  QPointer<QWidget> start(target);
  QMetaObject::invokeMethod(
      this,
      [this, start] {
        if (closed_ || !start || QApplication::focusWidget() != start || !scroll_->isAncestorOf(start)) return;
        const int bottom = start->mapTo(scroll_->widget(), QPoint(0, start->height())).y();
        if (bottom + kFocusRoom <= scroll_->viewport()->height()) return;
        closeButton_->setFocus(Qt::OtherFocusReason);
        scroll_->verticalScrollBar()->setValue(0);
      },
      Qt::QueuedConnection);
}

QList<QWidget*> MovaroSheet::focusables() const {
  QList<QWidget*> out;
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && takesTabFocus(w)) out.append(w);
  }
  return out;
}

bool MovaroSheet::focusNextPrevChild(bool next) {
  const QList<QWidget*> targets = focusables();
  if (targets.isEmpty()) {
    setFocus(Qt::TabFocusReason);
    return true;
  }
  const qsizetype at = targets.indexOf(QApplication::focusWidget());
  qsizetype to = 0;
  if (at < 0 && next) {
    // From the sheet itself: where the keyboard would have started.
    QWidget* first = firstFocus();
    first->setFocus(Qt::TabFocusReason);
    return true;
  }
  if (at < 0) {
    to = next ? 0 : targets.size() - 1;
  } else {
    to = (at + (next ? 1 : targets.size() - 1)) % targets.size();
  }
  targets.at(to)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool MovaroSheet::isTopSheet() const {
  const QWidget* window = parentWidget();
  if (!window) return false;
  const QList<MovaroSheet*> sheets = window->findChildren<MovaroSheet*>(Qt::FindDirectChildrenOnly);
  for (auto it = sheets.rbegin(); it != sheets.rend(); ++it) {
    if (!(*it)->closed_) return *it == this;
  }
  return false;
}

void MovaroSheet::keepFocusInside(QWidget* now) {
  if (closed_ || !now || !isTopSheet()) return;
  if (now == this || isAncestorOf(now) || now->window() != window()) return;
  // A sheet opened on top of this one holds its own focus.
  if (MovaroSheet* other = enclosing(now); other && other != this) return;
  focusFirst();
}

void MovaroSheet::closeWith(std::any value) { finish(std::move(value)); }

void MovaroSheet::dismiss() { finish(std::any()); }

void MovaroSheet::finish(std::any value) {
  if (closed_) return;
  closed_ = true;
  hide();
  if (previousFocus_ && previousFocus_->isVisible()) previousFocus_->setFocus(Qt::OtherFocusReason);
  deleteLater();
  auto completer = completer_;
  QMetaObject::invokeMethod(
      qApp, [completer, value = std::move(value)]() mutable { completer->complete(std::move(value)); },
      Qt::QueuedConnection);
}

}  // namespace movaro
