/*
 * Builds the navigation column of the shell and the two button types it is made of, and installs
 * their accessibility. SidebarButton paints a rounded fill, a stroked icon and a focus ring, and
 * places a fit label over itself; SidebarStatus paints a coloured dot with two text lines.
 * ShellSidebar lays out a header, a scrolling list of page and tool buttons, a divider, the status
 * row and the menu-bar button, and forwards each click to its Actions callback only when that
 * callback is set. refresh, called once by the constructor, re-reads labels, the selected page and
 * the connection status. The accessibility factory is installed once per process, from the first
 * button's constructor.
 */
#include "app/shell_sidebar.h"

#include <algorithm>
#include <mutex>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/focus_follower.h"
#include "ui/focus_ring.h"
#include "ui/layout_profile.h"
#include "ui/list_keys.h"
#include "ui/movaro_fit_label.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"

namespace movaro {

namespace {

// Object names of the page buttons: "nav-" followed by toName of the page.
QString pageKey(MovaroPage page) {
  return QStringLiteral("nav-") + toName(page);
}

// Icons of the sidebar, stroked in `color` inside `r` (a square).
void paintSidebarIcon(QPainter& p, SidebarButton::Icon icon, const QRectF& r, const QColor& color) {
  // Saves and restores the painter so the pen, brush and antialiasing set here do not leak into
  // later drawing.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // All points are fractions of the side s; with the 18 px square used by SidebarButton, the home
  // roof runs from (x+2.7, y+8.1) up to (x+9, y+2.7).
  const double s = r.width();
  const double x = r.x(), y = r.y();
  switch (icon) {
    // A roof polyline, then moveTo starts a separate open wall shape beneath it.
    case SidebarButton::Icon::home: {
      QPainterPath path;
      path.moveTo(x + s * 0.15, y + s * 0.45);
      path.lineTo(x + s * 0.5, y + s * 0.15);
      path.lineTo(x + s * 0.85, y + s * 0.45);
      path.moveTo(x + s * 0.25, y + s * 0.38);
      path.lineTo(x + s * 0.25, y + s * 0.85);
      path.lineTo(x + s * 0.75, y + s * 0.85);
      path.lineTo(x + s * 0.75, y + s * 0.38);
      p.drawPath(path);
      break;
    }
    case SidebarButton::Icon::subscriptions:
      // Three dot-and-line rows at 0.25, 0.5 and 0.75 of the side; at s = 18 that is y+4.5, y+9
      // and y+13.5.
      for (int i = 0; i < 3; ++i) {
        const double ly = y + s * (0.25 + 0.25 * i);
        p.drawEllipse(QPointF(x + s * 0.2, ly), 1, 1);
        p.drawLine(QPointF(x + s * 0.35, ly), QPointF(x + s * 0.85, ly));
      }
      break;
    case SidebarButton::Icon::settings:
      // Two concentric circles with radii 0.14 s and 0.34 s.
      p.drawEllipse(QPointF(x + s / 2, y + s / 2), s * 0.14, s * 0.14);
      p.drawEllipse(QPointF(x + s / 2, y + s / 2), s * 0.34, s * 0.34);
      break;
    case SidebarButton::Icon::rules:
      p.drawRoundedRect(QRectF(x + s * 0.2, y + s * 0.15, s * 0.6, s * 0.7), 2, 2);
      p.drawLine(QPointF(x + s * 0.33, y + s * 0.38), QPointF(x + s * 0.67, y + s * 0.38));
      p.drawLine(QPointF(x + s * 0.33, y + s * 0.58), QPointF(x + s * 0.6, y + s * 0.58));
      break;
    // A flat line with one sharp rise and fall in the middle.
    case SidebarButton::Icon::check: {
      QPainterPath path;
      path.moveTo(x + s * 0.1, y + s * 0.55);
      path.lineTo(x + s * 0.3, y + s * 0.55);
      path.lineTo(x + s * 0.42, y + s * 0.25);
      path.lineTo(x + s * 0.58, y + s * 0.8);
      path.lineTo(x + s * 0.7, y + s * 0.55);
      path.lineTo(x + s * 0.9, y + s * 0.55);
      p.drawPath(path);
      break;
    }
    case SidebarButton::Icon::menuBar:
      p.drawRoundedRect(QRectF(x + s * 0.12, y + s * 0.2, s * 0.76, s * 0.6), 2, 2);
      p.drawLine(QPointF(x + s * 0.12, y + s * 0.36), QPointF(x + s * 0.88, y + s * 0.36));
      break;
  }
  p.restore();
}

// Only Return, Enter and Space with no modifier count; Shift+Space, for example, falls through to
// the base class.
bool activates(QKeyEvent* event) {
  return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
         event->modifiers() == Qt::NoModifier;
}

// Reports the button's label as its name, marks it selectable with its current selected state, and
// offers one press action that clicks it.
class SidebarButtonAccessible final : public QAccessibleWidget {
 public:
  explicit SidebarButtonAccessible(SidebarButton* w) : QAccessibleWidget(w, QAccessible::Button) {}
  SidebarButton* button() const { return static_cast<SidebarButton*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return button()->label();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = button()->isSelected();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) button()->click();
  }
};

// Names the row from both lines joined by ", ": status "A" with server "B" is read as "A, B".
class SidebarStatusAccessible final : public QAccessibleWidget {
 public:
  explicit SidebarStatusAccessible(SidebarStatus* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    auto* row = static_cast<SidebarStatus*>(widget());
    if (t == QAccessible::Name)
      return row->statusText()->text() + QStringLiteral(", ") + row->serverText()->text();
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<SidebarStatus*>(widget())->click();
  }
};

// Matches by the qualified class name and checks isWidgetType before casting; any other class gets
// nullptr, leaving it to other factories.
QAccessibleInterface* shellAccessibleFactory(const QString& className, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  if (className == QLatin1String("movaro::SidebarButton")) {
    return new SidebarButtonAccessible(static_cast<SidebarButton*>(object));
  }
  if (className == QLatin1String("movaro::SidebarStatus")) {
    return new SidebarStatusAccessible(static_cast<SidebarStatus*>(object));
  }
  return nullptr;
}

}  // namespace

// call_once keeps repeated calls from installing the factory twice; the component accessibility is
// ensured on every call.
void ensureShellAccessibility() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(shellAccessibleFactory); });
  ensureComponentAccessibility();
}

// --- sidebar button ---

SidebarButton::SidebarButton(Icon icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
  // Ensured before any accessible interface for this button can be requested.
  ensureShellAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Hover events make the widget repaint on enter and leave, which the underMouse fill in
  // paintEvent needs.
  setAttribute(Qt::WA_Hover);
  label_ = new MovaroFitLabel({}, std::nullopt, std::nullopt, this);
  // Clicks pass through the label to the button.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The resolver reads selected_, so weight and colour follow setSelected, which updates the
  // label.
  label_->setStyleResolver([this](const QWidget* w) {
    const MovaroColors c = MovaroColors::of(w);
    return styleOf(14, selected_ ? 600 : 500, selected_ ? c.accent : c.textMuted);
  });
}

void SidebarButton::setLabel(const QString& label) {
  label_->setText(label);
  // Also set as the button's own text so QAbstractButton::text matches the visible label.
  setText(label);
  // New text changes the label's heightForWidth, so the geometry is recomputed.
  placeLabel();
}

QString SidebarButton::label() const {
  return label_->text();
}

// Repeated values return early, so no repaint and no accessibility event are sent.
void SidebarButton::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  label_->update();
  update();
  // The change event marks only the selected flag as changed.
  QAccessibleStateChangeEvent change(this, [] {
    QAccessible::State s;
    s.selected = true;
    return s;
  }());
  QAccessible::updateAccessibility(&change);
}

QSize SidebarButton::sizeHint() const {
  return {160, 44};
}

void SidebarButton::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Insets 2 px top and bottom; at the 44 px size hint the fill is 40 px tall.
  const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
  // Selected wins over pressed, pressed over hover; otherwise nothing is filled.
  QColor fill = Qt::transparent;
  if (selected_) {
    fill = c.accentSoft;
  } else if (isDown()) {
    fill = withOpacity(c.fill, 1);
  } else if (underMouse()) {
    fill = withOpacity(c.fill, 0.7);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(box, 10, 10);
  if (showsFocusRing()) focus_ring::paint(p, box, 10, c.accent);
  // An 18 px icon at x = 12, centred vertically: at height 44 its top is at 13.
  paintSidebarIcon(p, icon_, QRectF(12, (height() - 18) / 2.0, 18, 18), selected_ ? c.accent : c.textMuted);
}

void SidebarButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeLabel();
}

void SidebarButton::placeLabel() {
  // The label starts at x = 40, after the icon (12 + 18) and a 10 px gap, and keeps 8 px on the
  // right: width 160 gives 112, never less than 1. Its height is capped by the button and centred,
  // so height 20 in 44 sits at y = 12.
  const int w = std::max(1, width() - 48);
  const int h = std::min(height(), std::max(1, label_->heightForWidth(w)));
  label_->setGeometry(40, (height() - h) / 2, w, h);
}

bool SidebarButton::showsFocusRing() const { return focus_ring::shows(this); }

void SidebarButton::keyPressEvent(QKeyEvent* event) {
  if (activates(event)) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

// --- status row ---

SidebarStatus::SidebarStatus(QWidget* parent) : QAbstractButton(parent) {
  ensureShellAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  status_ = new MovaroText(
      {}, [](const QWidget* w) { return styleOf(13, 600, MovaroColors::of(w).text); }, this);
  server_ = new MovaroText(
      {}, [](const QWidget* w) { return styleOf(12, 400, MovaroColors::of(w).textMuted); }, this);
  server_->setMaxLines(1);
  status_->setMaxLines(1);
  // Cast so the initializer list has one element type.
  for (QWidget* w : {static_cast<QWidget*>(status_), static_cast<QWidget*>(server_)}) {
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
}

// Stores the dot colour and both texts, then repaints for the dot.
void SidebarStatus::set(const QColor& dot, const QString& status, const QString& server) {
  dot_ = dot;
  status_->setText(status);
  server_->setText(server);
  update();
}

QSize SidebarStatus::sizeHint() const {
  return {160, 52};
}

void SidebarStatus::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool ring = focus_ring::shows(this);
  // The tinted background shows both on hover and while the focus ring is drawn.
  if (ring || underMouse()) {
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(c.fill, 0.7));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
  if (ring) focus_ring::paint(p, QRectF(rect()), 11, c.accent);
  p.setPen(Qt::NoPen);
  p.setBrush(dot_);
  // The dot's centre at y = 18 lines up with the middle of the status line (8 + 20 / 2).
  p.drawEllipse(QPointF(18, 18), 4, 4);
}

void SidebarStatus::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // Text starts at 30, past the dot, and keeps 8 px on the right.
  const int w = std::max(1, width() - 38);
  status_->setGeometry(30, 8, w, 20);
  server_->setGeometry(30, 28, w, 18);
}

void SidebarStatus::keyPressEvent(QKeyEvent* event) {
  if (activates(event)) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

// --- sidebar ---

ShellSidebar::ShellSidebar(MovaroController& controller, Actions actions, bool drawer, QWidget* parent)
    : QWidget(parent), controller_(controller), actions_(std::move(actions)), drawer_(drawer) {
  auto* column = new QVBoxLayout(this);
  // The drawer copy gets a taller top margin: 20 px instead of 14.
  column->setContentsMargins(12, drawer ? 20 : 14, 12, 12);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(6, 0, 0, 0);
  header->setSpacing(10);
  header->addWidget(new MovaroLogo(34), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  // The brand line is a fixed literal; only the short name below it is localized, in refresh.
  brand_ = new MovaroText(QStringLiteral("Movaro"),
                          [](const QWidget* w) { return styleOf(16, 700, MovaroColors::of(w).text); });
  shortName_ =
      new MovaroText({}, [](const QWidget* w) { return styleOf(12, 400, MovaroColors::of(w).textMuted); });
  names->addWidget(brand_);
  names->addWidget(shortName_);
  header->addLayout(names, 1);
  column->addLayout(header);
  column->addSpacing(18);

  // Page buttons and tools scroll when the window is short.
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // The list fills the width of the viewport, and horizontal scrolling is off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The area itself takes no focus; the buttons inside it do.
  scroll->setFocusPolicy(Qt::NoFocus);
  // A transparent viewport lets the sidebar's own fill in paintEvent show through.
  scroll->viewport()->setAutoFillBackground(false);
  auto* items = new QWidget;
  items->setAutoFillBackground(false);
  auto* list = new QVBoxLayout(items);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(2);
  // Each page button gets its "nav-" object name and forwards its page on click to
  // actions_.navigate, if set.
  const auto navButton = [&](SidebarButton::Icon icon, MovaroPage page) {
    auto* button = new SidebarButton(icon);
    button->setObjectName(pageKey(page));
    connect(button, &QAbstractButton::clicked, this, [this, page] {
      if (actions_.navigate) actions_.navigate(page);
    });
    list->addWidget(button);
    return button;
  };
  home_ = navButton(SidebarButton::Icon::home, MovaroPage::home);
  subscriptions_ = navButton(SidebarButton::Icon::subscriptions, MovaroPage::subscriptions);
  settings_ = navButton(SidebarButton::Icon::settings, MovaroPage::settings);
  list->addSpacing(18);
  tools_ =
      new MovaroText({}, [](const QWidget* w) { return styleOf(12, 600, MovaroColors::of(w).textMuted); });
  tools_->setContentsMargins(12, 0, 0, 6);
  list->addWidget(tools_);
  list->addSpacing(6);
  rules_ = new SidebarButton(SidebarButton::Icon::rules);
  check_ = new SidebarButton(SidebarButton::Icon::check);
  connect(rules_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openRules) actions_.openRules();
  });
  connect(check_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openCheck) actions_.openCheck();
  });
  list->addWidget(rules_);
  list->addWidget(check_);
  list->addStretch(1);
  // ListKeys goes on the widget that holds the page and tool buttons.
  ListKeys::install(items);
  scroll->setWidget(items);
  new FocusFollower(scroll);
  // setWidget turns the fill on; the sidebar paints its own colour behind.
  items->setAutoFillBackground(false);
  scroll_ = scroll;
  column->addWidget(scroll, 1);

  auto* divider = new QWidget;
  divider->setFixedHeight(1);
  // The 1 px divider is filled with the palette's Mid role.
  divider->setAutoFillBackground(true);
  divider->setBackgroundRole(QPalette::Mid);
  divider->setObjectName(QStringLiteral("sidebar-divider"));
  column->addSpacing(8);
  column->addWidget(divider);
  column->addSpacing(8);
  status_ = new SidebarStatus;
  // Keeps the row at least as tall as its 52 px size hint.
  status_->setMinimumHeight(52);
  connect(status_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openStatus) actions_.openStatus();
  });
  column->addWidget(status_);
  column->addSpacing(4);
  menuBar_ = new SidebarButton(SidebarButton::Icon::menuBar);
  connect(menuBar_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openMenuBar) actions_.openMenuBar();
  });
  column->addWidget(menuBar_);
  // Fills every label, the selection and the status row, which were created empty.
  refresh();
}

// Any page other than subscriptions or settings maps to the home button.
SidebarButton* ShellSidebar::navButton(MovaroPage page) const {
  switch (page) {
    case MovaroPage::subscriptions:
      return subscriptions_;
    case MovaroPage::settings:
      return settings_;
    default:
      return home_;
  }
}

void ShellSidebar::refresh() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  shortName_->setText(l10n->appNameShort());
  home_->setLabel(l10n->navHome());
  subscriptions_->setLabel(l10n->navSubscriptions());
  settings_->setLabel(l10n->navSettings());
  // Selection is set among the three page buttons only; for any other controller page, none of
  // them is selected.
  for (MovaroPage page : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings}) {
    navButton(page)->setSelected(controller_.page() == page);
  }
  tools_->setText(l10n->sidebarTools());
  rules_->setLabel(l10n->rulesTitle());
  check_->setLabel(l10n->checkTitle());
  const MovaroColors c = MovaroColors::of(this);
  const ConnectionPhase phase = controller_.phase();
  QString status;
  // Phases other than connecting, failed and connected fall to "disconnected".
  switch (phase) {
    case ConnectionPhase::connecting:
      status = l10n->statusConnecting();
      break;
    case ConnectionPhase::failed:
      status = l10n->statusFailed();
      break;
    case ConnectionPhase::connected:
      status = l10n->statusConnected();
      break;
    default:
      status = l10n->statusDisconnected();
      break;
  }
  const std::optional<ProxyNode> node = controller_.currentNode();
  // The dot uses the success colour only when connected; without a current node the server line
  // shows the no-server text.
  status_->set(phase == ConnectionPhase::connected ? c.success : c.textMuted, status,
               node ? node->name : l10n->sidebarNoServer());
  const bool mac = LayoutProfile::platformOf(MovaroThemeScope::of(this).platform) == MovaroPlatform::macos;
  menuBar_->setLabel(mac ? l10n->menuBar() : l10n->systemTray());
  // The scroll bar is restyled with the colours current at each refresh.
  restyleThinScrollBar(scroll_->verticalScrollBar(), c);
}

// A palette change restyles only the scroll bar; the texts wait for the next refresh.
bool ShellSidebar::event(QEvent* event) {
  if (event->type() == QEvent::PaletteChange)
    restyleThinScrollBar(scroll_->verticalScrollBar(), MovaroColors::of(this));
  return QWidget::event(event);
}

void ShellSidebar::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  QPainter p(this);
  // The sidebar fills itself; the 1 px border on its right edge is drawn only outside the drawer.
  p.fillRect(rect(), c.sidebar);
  if (!drawer_) p.fillRect(QRectF(width() - 1, 0, 1, height()), c.border);
}

}  // namespace movaro
