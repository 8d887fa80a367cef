#include "app/movaro_shell.h"

#include <algorithm>
#include <mutex>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/shell_sheets.h"
#include "app/window_control.h"
#include "app/window_lifecycle.h"
#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/native_labels.h"
#include "l10n/notification_texts.h"
#include "pages/connection_check_sheet.h"
#include "pages/home_page.h"
#include "pages/rules_sheet.h"
#include "pages/settings_page.h"
#include "pages/subscription_detail_sheet.h"
#include "pages/subscription_flow.h"
#include "pages/subscriptions_page.h"
#include "pages/update_sheet.h"
#include "ui/page_parts.h"
#include "ui/quiet_icon_button.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/movaro_fit_label.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {

namespace {

QString pageKey(MovaroPage page) {
  return QStringLiteral("nav-") + toName(page);
}

// Icons of the sidebar, stroked in `color` inside `r` (a square).
void paintSidebarIcon(QPainter& p, SidebarButton::Icon icon, const QRectF& r, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const double s = r.width();
  const double x = r.x(), y = r.y();
  switch (icon) {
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
      for (int i = 0; i < 3; ++i) {
        const double ly = y + s * (0.25 + 0.25 * i);
        p.drawEllipse(QPointF(x + s * 0.2, ly), 1, 1);
        p.drawLine(QPointF(x + s * 0.35, ly), QPointF(x + s * 0.85, ly));
      }
      break;
    case SidebarButton::Icon::settings:
      p.drawEllipse(QPointF(x + s / 2, y + s / 2), s * 0.14, s * 0.14);
      p.drawEllipse(QPointF(x + s / 2, y + s / 2), s * 0.34, s * 0.34);
      break;
    case SidebarButton::Icon::rules:
      p.drawRoundedRect(QRectF(x + s * 0.2, y + s * 0.15, s * 0.6, s * 0.7), 2, 2);
      p.drawLine(QPointF(x + s * 0.33, y + s * 0.38), QPointF(x + s * 0.67, y + s * 0.38));
      p.drawLine(QPointF(x + s * 0.33, y + s * 0.58), QPointF(x + s * 0.6, y + s * 0.58));
      break;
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

// A thin bar in the palette's colours instead of the platform's.
void restyleThinScrollBar(QScrollBar* bar, const MovaroColors& colors) {
  const QString style = QStringLiteral(
                            "QScrollBar:vertical{background:transparent;width:10px;margin:2px 2px 2px 0;}"
                            "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:32px;}"
                            "QScrollBar::add-line,QScrollBar::sub-line{height:0;}"
                            "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}")
                            .arg(withOpacity(colors.textMuted, 0.45).name(QColor::HexArgb));
  if (bar->styleSheet() != style) bar->setStyleSheet(style);
}

bool activates(QKeyEvent* event) {
  return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
         event->modifiers() == Qt::NoModifier;
}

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

void ensureShellAccessibility() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(shellAccessibleFactory); });
  ensureComponentAccessibility();
}

// A plain icon button of the title bar (the menu button).
class TitleIconButton final : public QuietIconButton {
 public:
  explicit TitleIconButton(QWidget* parent) : QuietIconButton(parent, Highlight::rounded) {}

 protected:
  void paintIcon(QPainter& p, const MovaroColors& c) override {
    QPen pen(c.text, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    for (int i = -1; i <= 1; ++i) p.drawLine(QPointF(15, 22 + 5.5 * i), QPointF(29, 22 + 5.5 * i));
  }
};

}  // namespace

// --- sidebar button ---

SidebarButton::SidebarButton(Icon icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
  ensureShellAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  label_ = new MovaroFitLabel({}, std::nullopt, std::nullopt, this);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  label_->setStyleResolver([this](const QWidget* w) {
    const MovaroColors c = MovaroColors::of(w);
    return styleOf(14, selected_ ? 600 : 500, selected_ ? c.accent : c.textMuted);
  });
}

void SidebarButton::setLabel(const QString& label) {
  label_->setText(label);
  setText(label);
  placeLabel();
}

QString SidebarButton::label() const {
  return label_->text();
}

void SidebarButton::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  label_->update();
  update();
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
  const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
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
  if (hasFocus() && keyboardFocus_) {
    p.setPen(QPen(c.accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 9, 9);
  }
  paintSidebarIcon(p, icon_, QRectF(12, (height() - 18) / 2.0, 18, 18), selected_ ? c.accent : c.textMuted);
}

void SidebarButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeLabel();
}

void SidebarButton::placeLabel() {
  const int w = std::max(1, width() - 48);
  const int h = std::min(height(), std::max(1, label_->heightForWidth(w)));
  label_->setGeometry(40, (height() - h) / 2, w, h);
}

void SidebarButton::focusInEvent(QFocusEvent* event) {
  // The ring marks where the keyboard is, not where the window put the focus on activation.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                   event->reason() == Qt::ShortcutFocusReason;
  QAbstractButton::focusInEvent(event);
}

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
  for (QWidget* w : {static_cast<QWidget*>(status_), static_cast<QWidget*>(server_)}) {
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
}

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
  if (hasFocus() || underMouse()) {
    p.setPen(hasFocus() ? QPen(c.accent, 2) : Qt::NoPen);
    p.setBrush(withOpacity(c.fill, 0.7));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(dot_);
  p.drawEllipse(QPointF(18, 18), 4, 4);
}

void SidebarStatus::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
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
  column->setContentsMargins(12, drawer ? 20 : 14, 12, 12);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(6, 0, 0, 0);
  header->setSpacing(10);
  header->addWidget(new MovaroLogo(34), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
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
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->viewport()->setAutoFillBackground(false);
  auto* items = new QWidget;
  items->setAutoFillBackground(false);
  auto* list = new QVBoxLayout(items);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(2);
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
  scroll->setWidget(items);
  // setWidget turns the fill on; the sidebar paints its own colour behind.
  items->setAutoFillBackground(false);
  scroll_ = scroll;
  column->addWidget(scroll, 1);

  auto* divider = new QWidget;
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  divider->setBackgroundRole(QPalette::Mid);
  divider->setObjectName(QStringLiteral("sidebar-divider"));
  column->addSpacing(8);
  column->addWidget(divider);
  column->addSpacing(8);
  status_ = new SidebarStatus;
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
  refresh();
}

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
  for (MovaroPage page : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings}) {
    navButton(page)->setSelected(controller_.page() == page);
  }
  tools_->setText(l10n->sidebarTools());
  rules_->setLabel(l10n->rulesTitle());
  check_->setLabel(l10n->checkTitle());
  const MovaroColors c = MovaroColors::of(this);
  const ConnectionPhase phase = controller_.phase();
  QString status;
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
  status_->set(phase == ConnectionPhase::connected ? c.success : c.textMuted, status,
               node ? node->name : l10n->sidebarNoServer());
  const bool mac = LayoutProfile::platformOf(MovaroThemeScope::of(this).platform) == MovaroPlatform::macos;
  menuBar_->setLabel(mac ? l10n->menuBar() : l10n->systemTray());
  restyleThinScrollBar(scroll_->verticalScrollBar(), c);
}

bool ShellSidebar::event(QEvent* event) {
  if (event->type() == QEvent::PaletteChange)
    restyleThinScrollBar(scroll_->verticalScrollBar(), MovaroColors::of(this));
  return QWidget::event(event);
}

void ShellSidebar::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  QPainter p(this);
  p.fillRect(rect(), c.sidebar);
  if (!drawer_) p.fillRect(QRectF(width() - 1, 0, 1, height()), c.border);
}

// --- title bar ---

WindowButton::WindowButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  setFixedSize(14, 14);
  // The system's window buttons are not in the keyboard's tab chain either.
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

void WindowButton::paintEvent(QPaintEvent*) {
  static const QColor colours[] = {QColor(0xFF, 0x5F, 0x57), QColor(0xFE, 0xBC, 0x2E),
                                   QColor(0x28, 0xC8, 0x40)};
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor fill = colours[static_cast<int>(kind_)];
  p.setPen(QPen(fill.darker(115), 0.8));
  p.setBrush(fill);
  p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  if (underMouse()) {
    p.setPen(QPen(QColor(0, 0, 0, 150), 1.2));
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
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  menu_->hide();
}

WindowButton* DesktopTitleBar::windowButton(WindowButton::Kind kind) const {
  switch (kind) {
    case WindowButton::Kind::close:
      return close_;
    case WindowButton::Kind::minimize:
      return minimize_;
    default:
      return zoom_;
  }
}

void DesktopTitleBar::setProfile(const LayoutProfile& profile) {
  profile_ = profile;
  menu_->setVisible(!profile.persistentSidebar());
  place();
}

void DesktopTitleBar::setTexts(const QString& title, const QString& menuTooltip) {
  title_->setText(title);
  menu_->setToolTip(menuTooltip);
  menu_->setAccessibleName(menuTooltip);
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
  close_->move(20 - 7, cy - 7);
  minimize_->move(40 - 7, cy - 7);
  zoom_->move(60 - 7, cy - 7);
  int left = kButtonRoom;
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
  if (event->button() != Qt::LeftButton || !nativeDesktop()) return QWidget::mousePressEvent(event);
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
    if (delta.manhattanLength() < QApplication::startDragDistance()) return;
    dragging_ = true;
    // The window system moves the window itself when it can; otherwise follow the pointer.
    movingByHand_ = !window_.startDragging();
    if (!movingByHand_) pressGlobal_.reset();
  }
  if (movingByHand_) window_.setPosition(pressWindow_ + delta);
  event->accept();
}

void DesktopTitleBar::mouseReleaseEvent(QMouseEvent* event) {
  pressGlobal_.reset();
  dragging_ = false;
  movingByHand_ = false;
  QWidget::mouseReleaseEvent(event);
}

// --- drawer ---

ShellDrawer::ShellDrawer(MovaroController& controller, ShellSidebar::Actions actions,
                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), onClose_(std::move(onClose)) {
  setFocusPolicy(Qt::StrongFocus);
  sidebar_ = new ShellSidebar(controller, std::move(actions), true, this);
  setGeometry(parent->rect());
}

void ShellDrawer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, MovaroColors::of(this).isDark ? 120 : 70));
}

void ShellDrawer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  sidebar_->setGeometry(0, 0, kWidth, height());
}

void ShellDrawer::mousePressEvent(QMouseEvent* event) {
  if (!sidebar_->geometry().contains(event->position().toPoint()) && onClose_) onClose_();
  event->accept();
}

void ShellDrawer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && onClose_) {
    onClose_();
    return;
  }
  QWidget::keyPressEvent(event);
}

// --- shell ---

MovaroShell::MovaroShell(MovaroController& controller, WindowControl& window, WindowLifecycle& lifecycle,
                         Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      window_(window),
      lifecycle_(lifecycle),
      scheduler_(scheduler) {
  ensureShellAccessibility();
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Creation order is the tab order: title bar, sidebar, page.
  titleBar_ = new DesktopTitleBar(
      window_, [this] { openDrawer(); }, this);
  sidebar_ = new ShellSidebar(controller_, sidebarActions(), false, this);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->viewport()->setAutoFillBackground(false);
  pageHost_ = new QWidget;
  pageHost_->setAutoFillBackground(false);
  auto* host = new QVBoxLayout(pageHost_);
  host->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  host->addLayout(row);
  host->addStretch(1);
  scroll_->setWidget(pageHost_);
  // setWidget turns the fill on; the shell paints the background behind the page.
  pageHost_->setAutoFillBackground(false);

  connect(&controller_, &ChangeNotifier::changed, this, [this] { scheduleBuild(); });
  // Listeners first, then the active state, then what waited for the first frame.
  lifecycleSubscription_ = lifecycle_.changes([this](AppLifecycleState state) { onLifecycle(state); });
  importSubscription_ = controller_.importRequests([this](const QString&) { pendingImportStep(); });
  linkErrorSubscription_ = controller_.linkErrors([this](const QString&) { linkErrorStep(); });
  updateSubscription_ = controller_.update().listen([this](const auto&) { updateStateStep(); });
  controller_.noteAppActive(lifecycle_.current() == AppLifecycleState::resumed);
  mounted_ = true;
  build();
  QMetaObject::invokeMethod(
      this, [this] { afterFirstFrame(); }, Qt::QueuedConnection);
}

MovaroShell::~MovaroShell() {
  mounted_ = false;
  updateRetry_.cancel();
}

ShellSidebar::Actions MovaroShell::sidebarActions() {
  ShellSidebar::Actions a;
  a.navigate = [this](MovaroPage page) { navigate(page); };
  a.openRules = [this] {
    closeDrawer();
    openRules();
  };
  a.openCheck = [this] {
    closeDrawer();
    openConnectionCheck();
  };
  a.openStatus = [this] { openStatus(); };
  a.openMenuBar = [this] {
    closeDrawer();
    openMenuBarSheet();
  };
  return a;
}

void MovaroShell::scheduleBuild() {
  buildCall_.request(this, [this] { build(); });
}

void MovaroShell::build() {
  buildCall_.done();
  const LayoutProfile profile = LayoutProfile::resolve(this);
  profile_ = profile;
  if (!lastPage_ || *lastPage_ != controller_.page()) {
    lastPage_ = controller_.page();
    showPage(*lastPage_);
    QPointer<MovaroShell> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->scroll_->verticalScrollBar()->setValue(0);
        },
        Qt::QueuedConnection);
    if (*lastPage_ == MovaroPage::settings) controller_.reconcileNotifications();
  }
  if (profile.desktop()) {
    if (profile.width >= kWideWidth && !wide_) {
      QPointer<MovaroShell> self(this);
      QMetaObject::invokeMethod(
          this,
          [self] {
            if (self) self->closeDrawer();
          },
          Qt::QueuedConnection);
    }
  }
  wide_ = profile.desktop() && profile.width >= kWideWidth;

  if (auto* home = qobject_cast<HomePage*>(page_)) home->setProfile(profile);
  if (auto* subs = qobject_cast<SubscriptionsPage*>(page_)) subs->setProfile(profile);
  if (auto* settings = qobject_cast<SettingsPage*>(page_)) settings->setProfile(profile);
  page_->setMaximumWidth(static_cast<int>(pageMaxWidth()));
  const QMarginsF padding = profile.contentPadding();
  pageHost_->layout()->setContentsMargins(static_cast<int>(padding.left()), static_cast<int>(padding.top()),
                                          static_cast<int>(padding.right()), profile.desktop() ? 32 : 130);
  scroll_->setVerticalScrollBarPolicy(profile.desktop() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
  restyleScrollBar();

  const auto l10n = l10n::MovaroL10n::l10n(this);
  titleBar_->setTexts(l10n->appName(), l10n->tooltipOpenNavigation());
  titleBar_->setProfile(profile);
  sidebar_->setVisible(profile.persistentSidebar());
  sidebar_->refresh();
  if (drawer_) drawer_->sidebar()->refresh();
  place();
}

void MovaroShell::restyleScrollBar() {
  restyleThinScrollBar(scroll_->verticalScrollBar(), MovaroColors::of(this));
}

double MovaroShell::pageMaxWidth() const {
  const LayoutProfile profile = profile_.value_or(LayoutProfile{});
  const MovaroPage page = lastPage_.value_or(MovaroPage::home);
  if (profile.desktop()) {
    switch (page) {
      case MovaroPage::settings:
        return 620;
      case MovaroPage::subscriptions:
        return 760;
      default:
        return 680;
    }
  }
  if (page == MovaroPage::subscriptions && profile.tablet()) return 1040;
  return profile.maxContentWidth();
}

void MovaroShell::showPage(MovaroPage page) {
  const LayoutProfile profile = profile_.value_or(LayoutProfile::resolve(this));
  // Pages are made inside the shell so that their first texts already read its locale.
  QWidget* next = nullptr;
  switch (page) {
    case MovaroPage::settings:
      next = new SettingsPage(
          controller_, profile, [this] { openRules(); }, [this] { openConnectionCheck(); },
          [this] { openAbout(); }, pageHost_);
      break;
    case MovaroPage::subscriptions:
      next = new SubscriptionsPage(
          controller_, profile, [this] { openAddSubscription(); },
          [this](std::shared_ptr<Subscription> subscription) { openDetail(std::move(subscription)); },
          pageHost_);
      break;
    default:
      next = new HomePage(
          controller_, profile, [this] { openRules(); }, [this] { openAddSubscription(); }, pageHost_);
      break;
  }
  next->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = static_cast<QHBoxLayout*>(pageHost_->layout()->itemAt(0)->layout());
  if (page_) {
    row->removeWidget(page_);
    page_->hide();
    page_->deleteLater();
  }
  while (row->count() > 0) delete row->takeAt(0);
  row->addStretch(1);
  row->addWidget(next, 1000);
  row->addStretch(1);
  page_ = next;
  page_->show();
}

void MovaroShell::place() {
  titleBar_->setGeometry(0, 0, width(), DesktopTitleBar::kHeight);
  const int top = DesktopTitleBar::kHeight;
  int left = 0;
  if (sidebar_->isVisibleTo(this)) {
    const int sideWidth = profile_ && profile_->width >= 900 ? 208 : 192;
    sidebar_->setGeometry(0, top, sideWidth, height() - top);
    left = sideWidth;
  }
  scroll_->setGeometry(left, top, std::max(0, width() - left), std::max(0, height() - top));
  if (drawer_) drawer_->setGeometry(rect());
}

void MovaroShell::paintEvent(QPaintEvent*) {
  // The window's background is transparent: the shell paints every pixel of it.
  QPainter p(this);
  p.fillRect(rect(), MovaroColors::of(this).background);
}

void MovaroShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
  scheduleBuild();
}

bool MovaroShell::event(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) {
    update();
    restyleScrollBar();
    if (sidebar_) sidebar_->update();
  }
  return QWidget::event(event);
}

void MovaroShell::localeChanged() {
  build();
  if (auto* home = qobject_cast<HomePage*>(page_)) home->rebuild();
  if (auto* subs = qobject_cast<SubscriptionsPage*>(page_)) subs->rebuild();
  if (auto* settings = qobject_cast<SettingsPage*>(page_)) settings->rebuild();
  // Sheets over the window render their texts again as well.
  QEvent change(QEvent::LanguageChange);
  for (QWidget* w : window()->findChildren<QWidget*>()) {
    if (MovaroSheet::enclosing(w)) QCoreApplication::sendEvent(w, &change);
  }

  const auto l10n = l10n::MovaroL10n::l10n(this);
  controller_.setTrayLabels(l10n::nativeLabelsFor(*l10n, true));
  controller_.setNotificationTexts(l10n::notificationTextsFor(*l10n));

  const QString title = l10n->appName();
  if (windowTitle_ == title) return;
  const std::optional<QString> old = std::exchange(windowTitle_, title);
  // Start-up already set the simplified Chinese name.
  if (!old && title == l10n::lookupAppLocalizations(l10n::AppLocale{QStringLiteral("zh"), {}, {}})->appName())
    return;
  if (DesktopTitleBar::nativeDesktop()) window_.setTitle(title);
}

void MovaroShell::navigate(MovaroPage page) {
  closeDrawer();
  controller_.setPage(page);
}

void MovaroShell::openDrawer() {
  if (drawer_) return;
  drawer_ = new ShellDrawer(
      controller_, sidebarActions(), [this] { closeDrawer(); }, this);
  drawer_->show();
  drawer_->raise();
  drawer_->sidebar()->navButton(controller_.page())->setFocus(Qt::OtherFocusReason);
}

void MovaroShell::closeDrawer() {
  if (!drawer_) return;
  ShellDrawer* drawer = std::exchange(drawer_, nullptr);
  drawer->hide();
  drawer->deleteLater();
  if (titleBar_->menuButton()->isVisible()) titleBar_->menuButton()->setFocus(Qt::OtherFocusReason);
}

ShellSidebar* MovaroShell::sidebar() const {
  return sidebar_->isVisibleTo(this) ? sidebar_ : nullptr;
}

bool MovaroShell::routeIsCurrent() const {
  for (const MovaroSheet* sheet : window()->findChildren<MovaroSheet*>()) {
    if (!sheet->isClosed()) return false;
  }
  return true;
}

void MovaroShell::openStatus() {
  closeDrawer();
  controller_.setPage(MovaroPage::home);
  if (auto current = controller_.currentSubscription()) {
    if (!controller_.expandedGroups().contains(current->id())) controller_.toggleGroup(current->id());
  }
}

MovaroSheet* MovaroShell::openMenuBarSheet() {
  if (!profile_) return nullptr;
  return showMenuBarSheet(this, controller_, *profile_, [this](MovaroPage page) { navigate(page); });
}

MovaroSheet* MovaroShell::openAbout() {
  if (!profile_) return nullptr;
  return showAboutSheet(this, controller_, *profile_, [this] { openDiagnosticLog(); });
}

MovaroSheet* MovaroShell::openDiagnosticLog() {
  if (!profile_) return nullptr;
  return showDiagnosticLogSheet(this, controller_, *profile_);
}

void MovaroShell::openRules() {
  if (profile_) detach(showRulesSheet(this, controller_, *profile_));
}

void MovaroShell::openConnectionCheck() {
  if (profile_) detach(showConnectionCheck(this, controller_, *profile_));
}

void MovaroShell::openAddSubscription() {
  if (profile_) detach(showAddSubscription(this, controller_, *profile_));
}

void MovaroShell::openDetail(std::shared_ptr<Subscription> subscription) {
  if (profile_) detach(showSubscriptionDetail(this, controller_, *profile_, std::move(subscription)));
}

void MovaroShell::afterFirstFrame() {
  pendingImportStep();
  linkErrorStep();
  // An offer that came while no window was built.
  updateStateStep();
}

void MovaroShell::pendingImportStep() {
  if (!mounted_ || !profile_) return;
  const std::optional<QString> url = controller_.takePendingImport();
  if (!url) return;
  detach(showImportSubscription(this, controller_, *profile_, nullptr, *url));
}

void MovaroShell::linkErrorStep() {
  if (!mounted_ || !profile_ || showingLinkError_) return;
  const std::optional<QString> message = controller_.takePendingLinkError();
  if (!message) return;
  showingLinkError_ = true;
  MovaroSheet* sheet = showLinkErrorSheet(this, *profile_, *message);
  QPointer<MovaroShell> self(this);
  auto wait = [](QPointer<MovaroShell> self, SharedFuture<std::any> closed) -> QCoro::Task<> {
    co_await closed;
    if (!self) co_return;
    self->showingLinkError_ = false;
    self->linkErrorStep();
  };
  detach(wait(self, sheet->result()));
}

void MovaroShell::updateStateStep() {
  if (controller_.update().value()->prompt()) promptStep();
}

void MovaroShell::promptStep() {
  auto run = [](QPointer<MovaroShell> self) -> QCoro::Task<> {
    if (!self || !self->mounted_ || self->showingUpdate_) co_return;
    MovaroController& controller = self->controller_;
    if (!controller.update().value()->prompt()) {
      self->updateRetry_.cancel();
      co_return;
    }
    const AppLifecycleState life = self->lifecycle_.current();
    bool ready = self->profile_ && self->routeIsCurrent() &&
                 controller.phase() != ConnectionPhase::connecting && life == AppLifecycleState::resumed;
    if (ready && DesktopTitleBar::nativeDesktop()) {
      bool visible = true;
      try {
        auto query = self->window_.isVisible();
        visible = co_await std::move(query);
      } catch (...) {
        // A failing query counts as visible.
        visible = true;
      }
      ready = visible;
    }
    if (!self || !self->mounted_ || self->showingUpdate_) co_return;
    if (!ready) {
      if (!self->updateRetry_.isActive()) {
        MovaroShell* shell = self;
        self->updateRetry_ = self->scheduler_.periodic(kUpdateRetry, [shell] { shell->promptStep(); });
      }
      co_return;
    }
    self->updateRetry_.cancel();
    if (!controller.update().value()->prompt()) co_return;
    controller.updatePromptShown();
    self->showingUpdate_ = true;
    auto sheet = showUpdateSheet(self, controller, *self->profile_);
    co_await std::move(sheet);
    if (self) self->showingUpdate_ = false;
  };
  detach(run(QPointer<MovaroShell>(this)));
}

void MovaroShell::onLifecycle(AppLifecycleState state) {
  controller_.setTrafficActive(state == AppLifecycleState::resumed);
}

}  // namespace movaro
