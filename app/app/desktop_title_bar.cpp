/*
 * Draws and runs the 44 px top bar of a frameless window. It paints three round window buttons
 * that call WindowControl's close, minimize and maximize or unmaximize, shows an optional menu
 * button that runs the drawer callback, and centres the application name. setProfile decides
 * whether the menu button shows; both it and resizeEvent re-place the children. A left press
 * records the pointer and window positions. Once the pointer passes the platform drag distance,
 * the window system is asked to move the window; if it declines, the bar moves the window itself
 * by the pointer delta until release.
 */
#include "app/desktop_title_bar.h"

#include <algorithm>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include "app/window_control.h"
#include "l10n/generated/app_localizations.h"
#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/quiet_icon_button.h"

namespace movaro {

namespace {

// A plain icon button of the title bar (the menu button).
class TitleIconButton final : public QuietIconButton {
 public:
  explicit TitleIconButton(QWidget* parent) : QuietIconButton(parent, Highlight::rounded) {}

 protected:
  void paintIcon(QPainter& p, const MovaroColors& c) override {
    QPen pen(c.text, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // i = -1, 0 and 1 give three strokes at y 16.5, 22 and 27.5, each running from x 15 to 29.
    for (int i = -1; i <= 1; ++i) p.drawLine(QPointF(15, 22 + 5.5 * i), QPointF(29, 22 + 5.5 * i));
  }
};

}  // namespace

// --- title bar ---

WindowButton::WindowButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  // Must match sizeHint and the half-size of 7 that place() subtracts to centre each button on its
  // point.
  setFixedSize(14, 14);
  // The system's window buttons are not in the keyboard's tab chain either.
  setFocusPolicy(Qt::NoFocus);
  // Hover events keep underMouse() current, so paintEvent can show or hide the glyph.
  setAttribute(Qt::WA_Hover);
}

void WindowButton::paintEvent(QPaintEvent*) {
  static const QColor colours[] = {QColor(0xFF, 0x5F, 0x57), QColor(0xFE, 0xBC, 0x2E),
                                   QColor(0x28, 0xC8, 0x40)};
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The Kind value indexes the table, so the colours must stay in the enum's order: close,
  // minimize, zoom.
  const QColor fill = colours[static_cast<int>(kind_)];
  p.setPen(QPen(fill.darker(115), 0.8));
  p.setBrush(fill);
  p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  // A glyph is drawn only while the pointer is over the button; enterEvent and leaveEvent call
  // update() so the button repaints on each crossing.
  if (underMouse()) {
    p.setPen(QPen(QColor(0, 0, 0, 150), 1.2));
    // Inset by 4 on every side, the glyph box is 6 by 6 inside the 14 px button.
    const QRectF g = QRectF(rect()).adjusted(4, 4, -4, -4);
    switch (kind_) {
      case Kind::close:
        p.drawLine(g.topLeft(), g.bottomRight());
        p.drawLine(g.topRight(), g.bottomLeft());
        break;
      case Kind::minimize:
        p.drawLine(QPointF(g.left(), g.center().y()), QPointF(g.right(), g.center().y()));
        break;
      case Kind::zoom:
        p.drawLine(QPointF(g.left(), g.center().y()), QPointF(g.right(), g.center().y()));
        p.drawLine(QPointF(g.center().x(), g.top()), QPointF(g.center().x(), g.bottom()));
        break;
    }
  }
}

void WindowButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  update();
}

void WindowButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  update();
}

DesktopTitleBar::DesktopTitleBar(WindowControl& window, std::function<void()> openDrawer, QWidget* parent)
    : QWidget(parent), window_(window) {
  setFixedHeight(kHeight);
  menu_ = new TitleIconButton(this);
  // The callback is moved into the lambda; an empty function makes a click do nothing.
  connect(menu_, &QAbstractButton::clicked, this, [openDrawer = std::move(openDrawer)] {
    if (openDrawer) openDrawer();
  });
  close_ = new WindowButton(WindowButton::Kind::close, this);
  minimize_ = new WindowButton(WindowButton::Kind::minimize, this);
  zoom_ = new WindowButton(WindowButton::Kind::zoom, this);
  connect(close_, &QAbstractButton::clicked, this, [this] { window_.close(); });
  connect(minimize_, &QAbstractButton::clicked, this, [this] { window_.minimize(); });
  connect(zoom_, &QAbstractButton::clicked, this, [this] { zoom(); });
  title_ = new MovaroText(
      {},
      [](const QWidget* w) {
        return MovaroThemeScope::of(w).textTheme.bodySmall.merge(styleOf(13, 600, MovaroColors::of(w).text));
      },
      this);
  title_->setAlignment(Qt::AlignCenter);
  title_->setMaxLines(1);
  // Presses on the name fall through to the bar itself, so they start a window drag.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Hidden until setProfile finds no persistent sidebar.
  menu_->hide();
}

WindowButton* DesktopTitleBar::windowButton(WindowButton::Kind kind) const {
  switch (kind) {
    case WindowButton::Kind::close:
      return close_;
    case WindowButton::Kind::minimize:
      return minimize_;
    // Any kind other than close or minimize yields the zoom button.
    default:
      return zoom_;
  }
}

void DesktopTitleBar::setProfile(const LayoutProfile& profile) {
  profile_ = profile;
  menu_->setVisible(!profile.persistentSidebar());
  // Showing or hiding the menu changes the room left for the title, so positions are recomputed.
  place();
}

void DesktopTitleBar::setTexts(const l10n::AppLocalizations& texts) {
  title_->setText(texts.appName());
  menu_->setToolTip(texts.tooltipOpenNavigation());
  menu_->setAccessibleName(texts.tooltipOpenNavigation());
  // The painted window buttons say nothing by themselves to assistive technology.
  close_->setAccessibleName(texts.tooltipCloseWindow());
  minimize_->setAccessibleName(texts.tooltipMinimize());
  zoom_->setAccessibleName(texts.tooltipMaximize());
}

void DesktopTitleBar::zoom() {
  if (window_.isMaximized()) {
    window_.unmaximize();
  } else {
    window_.maximize();
  }
}

void DesktopTitleBar::place() {
  const int cy = height() / 2;
  // Button centres sit at x 20, 40 and 60 on the vertical middle.
  close_->move(20 - 7, cy - 7);
  minimize_->move(40 - 7, cy - 7);
  zoom_->move(60 - 7, cy - 7);
  int left = kButtonRoom;
  // For example, at width 400 with a 44 px menu: left = 122, right = max(122, 322) = 322, side =
  // max(122, 78) = 122, and the title spans 156 px from x 122. When the bar is too narrow, the
  // width is clamped to 1.
  if (menu_->isVisibleTo(this)) {
    menu_->move(left, 0);
    left += menu_->width();
  }
  // Centred in what remains, the same room kept on the right.
  const int right = std::max(left, width() - kButtonRoom);
  const int side = std::max(left, width() - right);
  title_->setGeometry(side, 0, std::max(1, width() - 2 * side), height());
}

void DesktopTitleBar::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  QPainter p(this);
  p.fillRect(rect(), c.background);
  p.fillRect(QRectF(0, height() - 1, width(), 1), c.border);
}

void DesktopTitleBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void DesktopTitleBar::mousePressEvent(QMouseEvent* event) {
  // Other buttons are passed on to QWidget.
  if (event->button() != Qt::LeftButton || !nativeDesktop()) return QWidget::mousePressEvent(event);
  // A set pressGlobal_ marks a press in progress; mouseMoveEvent ignores moves without it.
  pressGlobal_ = event->globalPosition().toPoint();
  pressWindow_ = window_.position();
  dragging_ = false;
  movingByHand_ = false;
  event->accept();
}

void DesktopTitleBar::mouseMoveEvent(QMouseEvent* event) {
  if (!pressGlobal_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
  const QPoint delta = event->globalPosition().toPoint() - *pressGlobal_;
  if (!dragging_) {
    // Small jitters after a click stay below the threshold and never start a drag.
    if (delta.manhattanLength() < QApplication::startDragDistance()) return;
    dragging_ = true;
    // The window system moves the window itself when it can; otherwise follow the pointer.
    movingByHand_ = !window_.startDragging();
    // Once the window system owns the drag, later moves go straight to QWidget.
    if (!movingByHand_) pressGlobal_.reset();
  }
  // The delta is measured from the press, not from the last move: a window pressed at (100, 100),
  // with the pointer now 30 right and 5 up, goes to (130, 95).
  if (movingByHand_) window_.setPosition(pressWindow_ + delta);
  event->accept();
}

void DesktopTitleBar::mouseReleaseEvent(QMouseEvent* event) {
  // Release always clears the drag state, whether or not a drag began.
  pressGlobal_.reset();
  dragging_ = false;
  movingByHand_ = false;
  QWidget::mouseReleaseEvent(event);
}

}  // namespace movaro
