/*
 * Builds the home page: a header whose status line and switch follow the connection phase, a
 * failure card, a mode card, one node group per subscription and a traffic card. Controller
 * changes, profile changes and environment or palette changes all call scheduleRebuild. The
 * deferred rebuild then runs every update step in a fixed order, while traffic samples refresh
 * only the hint line. HomeStatusLine is a button drawn as a dot beside up to two lines of text,
 * with an accessible interface installed once per process. AdaptiveControl puts its label beside a
 * control or above it as width allows.
 */
#include "pages/home_page.h"

#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>

#include "core/async/detach.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/save_notice.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/button_flow.h"
#include "ui/focus_ring.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "ui/node_group.h"
#include "ui/page_parts.h"
#include "ui/section_label.h"
#include "ui/system_accessibility.h"
#include "ui/tab_order.h"
#include "ui/traffic_card.h"

namespace movaro {

namespace {

// Exposes the status line as a single node: a button while tappable and static text otherwise,
// named by the widget's accessible name, with no children so the inner text is not read a second
// time.
class StatusLineAccessible final : public QAccessibleWidget {
 public:
  explicit StatusLineAccessible(HomeStatusLine* w) : QAccessibleWidget(w, QAccessible::Button) {}
  HomeStatusLine* line() const { return static_cast<HomeStatusLine*>(widget()); }
  QAccessible::Role role() const override { return line()->isTappable() ? QAccessible::Button : QAccessible::StaticText; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return widget()->accessibleName();
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  // The press action is offered, and acted on, only while the line is tappable.
  QStringList actionNames() const override { return line()->isTappable() ? QStringList{pressAction()} : QStringList{}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && line()->isTappable()) line()->click();
  }
};

QAccessibleInterface* homeAccessibleFactory(const QString&, QObject* object) {
  // Returning null for any other object lets Qt fall back to its other factories and the default
  // interfaces.
  if (auto* line = qobject_cast<HomeStatusLine*>(object)) return new StatusLineAccessible(line);
  return nullptr;
}

void ensureHomeAccessibility() {
  // A function-local static runs its initializer once, so the factory is installed once however
  // many status lines are made.
  static const bool installed = [] {
    QAccessible::installFactory(homeAccessibleFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace

// ---------------------------------------------------------------- HomeStatusLine

HomeStatusLine::HomeStatusLine(QWidget* parent) : QAbstractButton(parent) {
  ensureHomeAccessibility();
  // The text is transparent to the mouse so clicks on it reach the button beneath; it wraps to at
  // most two lines, hence the height-for-width policy.
  text_ = new MovaroText({}, [](const QWidget* w) { return styleOf(13, 500, MovaroColors::of(w).text); }, this);
  text_->setMaxLines(2);
  text_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // A line starts untappable until updateHeader finds a node.
  setTappable(false);
}

void HomeStatusLine::setDotColour(const QColor& colour) {
  // An unchanged colour skips the repaint.
  if (colour == dot_) return;
  dot_ = colour;
  update();
}

void HomeStatusLine::setTappable(bool tappable) {
  tappable_ = tappable;
  setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // An untappable line passes mouse events through to what lies behind it and takes no keyboard
  // focus.
  setAttribute(Qt::WA_TransparentForMouseEvents, !tappable);
}

// The ring is drawn inside the line's own area, around the dot and the text.
constexpr int kStatusPad = 4;
// The text begins 20 px in: a 16 px column for the dot plus the 4 px pad.
constexpr int kStatusTextLeft = 16 + kStatusPad;

QSize HomeStatusLine::sizeHint() const {
  const QSize text = text_->sizeHint();
  // Example: a 100×18 text gives 100 + 20 + 4 = 124 wide and 18 + 8 = 26 high.
  return QSize(text.width() + kStatusTextLeft + kStatusPad, text.height() + 2 * kStatusPad);
}

int HomeStatusLine::heightForWidth(int width) const {
  // Example: at width 200 the text is asked for its height at 176, and 8 is added for the top and
  // bottom pads; max keeps a very narrow line from asking at a negative width.
  return text_->heightForWidth(std::max(0, width - kStatusTextLeft - kStatusPad)) + 2 * kStatusPad;
}

void HomeStatusLine::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // The text fills the padded inner rectangle; max(0, …) keeps the size non-negative when the line
  // is smaller than its padding.
  text_->setGeometry(kStatusTextLeft, kStatusPad, std::max(0, width() - kStatusTextLeft - kStatusPad),
                     std::max(0, height() - 2 * kStatusPad));
}

// The text places no layout of ours: its new height reaches the header only through the line.
bool HomeStatusLine::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QAbstractButton::event(event);
}

void HomeStatusLine::keyPressEvent(QKeyEvent* event) {
  if (tappable_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier) {
    // Return or Enter with no modifier clicks once per press; auto-repeats are accepted but
    // ignored, and every other key, space included, takes the button's usual path.
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void HomeStatusLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(dot_);
  const double line = text_->resolvedStyle().lineHeight(UiEnvironment::textScaleOf(this));
  // The 4 px dot sits at x = 8 and halfway down the first text line, not the whole widget, so it
  // stays aligned when the text wraps: with a 20 px line it is centred at y = 14.
  painter.drawEllipse(QPointF(kStatusPad + 4, kStatusPad + line / 2), 4, 4);
  // The ring spans the whole line, padding included, which is why the text is inset by kStatusPad.
  if (focus_ring::shows(this)) focus_ring::paint(painter, QRectF(rect()), 6, MovaroColors::of(this).accent);
}

// ---------------------------------------------------------------- AdaptiveControl

AdaptiveControl::AdaptiveControl(double controlWidth, QWidget* parent) : QWidget(parent), controlWidth_(controlWidth) {
  label_ = new MovaroText({}, [](const QWidget* w) { return styleOf(14, 500, MovaroColors::of(w).text); });
  layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(10);
  // The label takes the stretch; the control added by set gets only what it asks for.
  layout_->addWidget(label_, 1, Qt::AlignVCenter);
}

void AdaptiveControl::set(const QString& label, QWidget* control) {
  label_->setText(label);
  // Passing the same control again keeps it; a different one replaces the old, which is taken out,
  // hidden and deleted on a later turn.
  if (control != control_) {
    if (control_) {
      layout_->removeWidget(control_);
      control_->hide();
      control_->deleteLater();
    }
    control_ = control;
    layout_->addWidget(control_);
  }
  relayout();
}

bool AdaptiveControl::isRow() const {
  const double s = UiEnvironment::textScaleOf(this);
  const double k = std::clamp(s, 1.0, 1.25);
  // The label needs 100 px times the text scale and the control its width times a scale capped at
  // 1.25, plus 14 px. At scale 1 and width 216 the row needs 330 px; at scale 1.5 it needs 150 +
  // 270 + 14 = 434.
  return contentsRect().width() >= 100 * s + controlWidth_ * k + 14;
}

void AdaptiveControl::relayout() {
  if (!control_) return;
  const double k = std::clamp(UiEnvironment::textScaleOf(this), 1.0, 1.25);
  if (isRow()) {
    layout_->setDirection(QBoxLayout::LeftToRight);
    // In a row the control gets a fixed width; stacked, both its minimum and maximum are released
    // so it fills the column.
    control_->setFixedWidth(static_cast<int>(std::round(controlWidth_ * k)));
  } else {
    layout_->setDirection(QBoxLayout::TopToBottom);
    control_->setMinimumWidth(0);
    control_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
}

void AdaptiveControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// ---------------------------------------------------------------- HomePage

HomePage::HomePage(MovaroController& controller, LayoutProfile profile, std::function<void()> onOpenRules,
                   std::function<void()> onAddSubscription, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      profile_(profile),
      onOpenRules_(std::move(onOpenRules)),
      onAddSubscription_(std::move(onAddSubscription)) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
  buildHeader(column_);
  buildFailure(column_);
  // The mode card and the providers list, one above the other or, on a wide landscape
  // Android window, side by side.
  middle_ = new QBoxLayout(QBoxLayout::TopToBottom);
  middle_->setSpacing(16);
  modeBox_ = new QWidget;
  auto* modeColumn = new QVBoxLayout(modeBox_);
  modeColumn->setContentsMargins(0, 0, 0, 0);
  modeColumn->setSpacing(8);
  auto* providersBox = new QWidget;
  auto* providersColumn = new QVBoxLayout(providersBox);
  providersColumn->setContentsMargins(0, 0, 0, 0);
  providersColumn->setSpacing(8);
  buildMode(modeColumn);
  buildProviders(providersColumn);
  middle_->addWidget(modeBox_, 0, Qt::AlignTop);
  middle_->addWidget(providersBox, 1, Qt::AlignTop);
  column_->addLayout(middle_);
  // The trailing stretch keeps content at the top; updateTraffic inserts the traffic card just
  // before it.
  column_->addStretch(1);
  // Controller changes only schedule a rebuild rather than running it at once.
  connect(&controller_, &ChangeNotifier::changed, this, &HomePage::scheduleRebuild);
  // Only the hint line follows every traffic sample.
  trafficHold_ = controller_.traffic().listen([this](const auto&) { rebuildHint(); });
  // The first rebuild runs at once so the page has its texts and groups before it is shown.
  rebuild();
}

HomePage::~HomePage() = default;

void HomePage::setProfile(const LayoutProfile& profile) {
  profile_ = profile;
  scheduleRebuild();
}

void HomePage::scheduleRebuild() {
  // The rebuild is requested through rebuildCall_ rather than run inside the caller; rebuild marks
  // the request done as its first step.
  rebuildCall_.request(this, [this] { rebuild(); });
}

void HomePage::rebuild() {
  rebuildCall_.done();
  ++rebuilds_;
  // Each update step reads the controller afresh, and the header step also refreshes the hint
  // line.
  updateHeader();
  updateFailure();
  updateMode();
  updateProviders();
  updateTraffic();
  // The mode segment and the groups are made again as the texts and subscriptions change.
  followLayoutOrder(this);
}

bool HomePage::event(QEvent* event) {
  // Environment changes such as text scale and palette changes alter sizes and colours, so they
  // rebuild too; the event still goes to QWidget.
  if (event->type() == UiEnvironment::changeEventType() || event->type() == QEvent::PaletteChange) scheduleRebuild();
  return QWidget::event(event);
}

QString HomePage::durationText(const QWidget* context, std::chrono::microseconds duration) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  const long long d = duration.count();
  // duration is in microseconds: 3,725 s gives h = 1, m = 2 and the hours form; 125 s gives m = 2,
  // s = 5 shown as "05"; 42 s gives the seconds form. Minutes and seconds are taken modulo 60.
  const int h = static_cast<int>(d / 3600000000LL);
  const int m = static_cast<int>((d / 60000000LL) % 60);
  const int s = static_cast<int>((d / 1000000LL) % 60);
  if (h > 0) return l10n->durationHoursMinutes(h, m);
  if (m > 0) return l10n->durationMinutesSeconds(m, QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0')));
  return l10n->durationSeconds(s);
}

void HomePage::buildHeader(QVBoxLayout* column) {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // The logo appears only on non-desktop profiles, judged by the profile at construction; a later
  // setProfile does not add or remove it.
  if (!profile_.desktop()) row->addWidget(new MovaroLogo(40), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  title_ = new MovaroText({}, [](const QWidget* w) { return styleOf(22, 700, MovaroColors::of(w).text); });
  title_->setHeader(true);
  status_ = new HomeStatusLine;
  hint_ = new MovaroText({}, muted(12));
  hint_->setMaxLines(2);
  texts->addWidget(title_);
  texts->addWidget(status_);
  texts->addWidget(hint_);
  row->addLayout(texts, 1);
  switch_ = new MovaroSwitch(false, [this](bool on) { onSwitch(on); });
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  // Tapping the status line opens the current subscription's group.
  connect(status_, &QAbstractButton::clicked, this, [this] { showCurrentGroup(); });
  column->addWidget(header);
}

void HomePage::buildFailure(QVBoxLayout* column) {
  auto* box = new QWidget;
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(8);
  failureText_ = new MovaroText({}, [](const QWidget* w) { return styleOf(13, std::nullopt, MovaroColors::of(w).text); });
  inner->addWidget(failureText_);
  // The toggle's task is detached, not awaited; the failure card hides again when a rebuild sees
  // another phase.
  reconnect_ = new MovaroButton({}, [this] { detach(controller_.toggleConnection(true)); });
  switchServer_ = new MovaroButton({}, [this] { showCurrentGroup(); });
  inner->addWidget(new ButtonFlow({reconnect_, switchServer_}));
  failureCard_ = new MovaroCard(box, QMargins(16, 14, 16, 14));
  // Hidden until updateFailure sees the failed phase.
  failureCard_->hide();
  column->addWidget(failureCard_);
}

void HomePage::buildMode(QVBoxLayout* column) {
  modeLabel_ = new SectionLabel({});
  column->addWidget(modeLabel_);
  auto* box = new QWidget;
  modeLayout_ = new QVBoxLayout(box);
  modeLayout_->setContentsMargins(0, 0, 0, 0);
  modeLayout_->setSpacing(8);
  const bool desktop = profile_.desktop();
  // Control widths are 216 on desktop and 260 elsewhere, before AdaptiveControl applies the text
  // scale.
  routing_ = new AdaptiveControl(desktop ? 216 : 260);
  routing_->setContentsMargins(16, 10, 10, 4);
  modeLayout_->addWidget(routing_);
  modeHint_ = new MovaroText({}, muted(12));
  auto* hintBox = new QVBoxLayout;
  hintBox->setContentsMargins(16, 0, 16, 8);
  hintBox->addWidget(modeHint_);
  modeLayout_->addLayout(hintBox);
  rulesDivider_ = new MovaroDivider;
  modeLayout_->addWidget(rulesDivider_);
  rulesLink_ = new MovaroRow({}, QString(), {}, [this] {
    if (onOpenRules_) onOpenRules_();
  });
  rulesLink_->setMinimumHeight(48);
  modeLayout_->addWidget(rulesLink_);
  // The connection method row exists only on Windows; elsewhere method_ stays unset and updateMode
  // skips it.
  if (profile_.platform == MovaroPlatform::windows) {
    methodDivider_ = new MovaroDivider;
    method_ = new AdaptiveControl(204);
    method_->setContentsMargins(16, 4, 10, 10);
    modeLayout_->addWidget(methodDivider_);
    modeLayout_->addWidget(method_);
  }
  modeCard_ = new MovaroCard(box, std::nullopt, std::nullopt, desktop);
  column->addWidget(modeCard_);
}

void HomePage::buildProviders(QVBoxLayout* column) {
  providersLabel_ = new SectionLabel({});
  column->addWidget(providersLabel_);
  // The routing mode and a node picked by hand are settings; the selection is saved state.
  saveNotice_ = new SaveNotice(controller_, SaveNotice::Covers::both);
  column->addWidget(saveNotice_);

  emptyCard_ = new EmptyStateCard(new MovaroLogo(48), 8, QMargins(16, 20, 16, 20), [this] {
    if (onAddSubscription_) onAddSubscription_();
  });
  emptyCard_->hide();
  column->addWidget(emptyCard_);

  groupsBox_ = new QWidget;
  groupsLayout_ = new QVBoxLayout(groupsBox_);
  groupsLayout_->setContentsMargins(0, 0, 0, 0);
  // On desktop the groups sit in one card with dividers between them, so no spacing; elsewhere
  // each group stands alone with 12 px between.
  groupsLayout_->setSpacing(profile_.desktop() ? 0 : 12);
  if (profile_.desktop()) {
    auto* card = new MovaroCard(groupsBox_, QMargins(0, 0, 0, 0), std::nullopt, true);
    column->addWidget(card);
  } else {
    column->addWidget(groupsBox_);
  }
}

void HomePage::updateHeader() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const MovaroColors colors = MovaroColors::of(this);
  const ConnectionPhase phase = controller_.phase();
  const std::optional<ProxyNode> node = controller_.currentNode();

  // Desktop shows the navigation title; other profiles show the brand name with the short app
  // name.
  title_->setText(profile_.desktop() ? l10n->navConnect()
                                     : QStringLiteral("Movaro  ") + l10n->appNameShort());
  QString word;
  QColor colour;
  // Each phase picks the status word and the dot colour together.
  switch (phase) {
    case ConnectionPhase::connecting:
      word = l10n->statusConnecting();
      colour = colors.accent;
      break;
    case ConnectionPhase::connected:
      word = l10n->statusConnected();
      colour = colors.success;
      break;
    case ConnectionPhase::failed:
      word = l10n->statusFailed();
      colour = colors.danger;
      break;
    case ConnectionPhase::disconnected:
      word = l10n->statusDisconnected();
      colour = colors.textMuted;
      break;
  }
  QString text = word;
  if (node) {
    text += QStringLiteral(" · ") +
            (phase == ConnectionPhase::disconnected ? l10n->homeSelectedServer(node->name) : node->name);
    if (profile_.desktop() && phase == ConnectionPhase::connected && node->latencyMs && *node->latencyMs >= 1) {
      text += QStringLiteral(" · %1 ms").arg(*node->latencyMs);
    }
  }
  status_->text()->setText(text);
  status_->setDotColour(colour);
  // Only a line with a node is tappable, since tapping it shows the current subscription's group.
  status_->setTappable(node.has_value());
  status_->setAccessibleName(node ? l10n->homeStatusSemantics(word, node->name) : word);

  // The switch reads on while connecting as well as once connected.
  switch_->setValue(phase == ConnectionPhase::connected || phase == ConnectionPhase::connecting);
  switch_->setAccessibleName(l10n->checkRowProxy());
  rebuildHint();
}

void HomePage::rebuildHint() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  QString hint;
  switch (controller_.phase()) {
    case ConnectionPhase::connecting:
      hint = l10n->homeWait();
      break;
    case ConnectionPhase::connected:
      // The connected hint reads the elapsed time from the latest traffic sample, which is why
      // each sample calls this.
      hint = l10n->homeConnectedFor(durationText(this, controller_.traffic().value()->elapsed()));
      break;
    case ConnectionPhase::failed:
      hint = l10n->homeRetryHint();
      break;
    case ConnectionPhase::disconnected:
      // While disconnected the hint asks to switch on when there is a node and to add a
      // subscription when there is none.
      hint = controller_.currentNode() ? l10n->homeSwitchToConnect() : l10n->homeAddToConnect();
      break;
  }
  hint_->setText(hint);
}

void HomePage::updateFailure() {
  const bool failed = controller_.phase() == ConnectionPhase::failed;
  // Texts are set only while failed; the engine's failure text is translated, with a default
  // sentence when there is none.
  if (failed) {
    const auto l10n = l10n::MovaroL10n::l10n(this);
    const auto& text = controller_.failureText();
    failureText_->setText(text ? l10n::MovaroL10n::coreText(this, *text) : l10n->homeFailureDefault());
    reconnect_->setLabel(l10n->homeReconnect());
    switchServer_->setLabel(l10n->homeSwitchServer());
  }
  failureVisible_ = failed;
  failureCard_->setVisible(failed);
}

void HomePage::updateMode() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  // Example: an Android profile 1000 wide and 600 high goes side by side; one 800 wide fails the
  // 900 threshold.
  const bool sideBySide =
      profile_.platform == MovaroPlatform::android && profile_.width >= 900 && profile_.width > profile_.height;
  middle_->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  if (sideBySide) {
    // The mode column takes 38% of the page width within 280–340 px: a 900 px page gives 342,
    // clamped to 340; a 700 px page gives 266, raised to 280.
    modeBox_->setFixedWidth(static_cast<int>(std::clamp(0.38 * width(), 280.0, 340.0)));
  } else {
    modeBox_->setMinimumWidth(0);
    modeBox_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  const bool desktop = profile_.desktop();
  // Wide layouts put a label beside the segment and drop the section label and mode hint; iOS
  // counts as wide from 500 px.
  const bool wide = desktop || profile_.tablet() || (profile_.platform == MovaroPlatform::ios && profile_.width >= 500);
  const ProxyMode mode = controller_.mode();

  modeLabel_->label()->setText(l10n->modeTitle());
  modeLabel_->setVisible(!wide);
  const QStringList labels = desktop ? QStringList{l10n->modeSmartLong(), l10n->modeGlobalLong(), l10n->modeSmart(),
                                                   l10n->modeGlobal()}
                                     : QStringList{l10n->modeSmart(), l10n->modeGlobal()};
  // A new segment is made only when the labels change or none exists yet; routing_->set then swaps
  // it in and disposes of the old one.
  if (labels != modeLabels_ || !modeSegment_) {
    modeLabels_ = labels;
    auto onChanged = [this](ProxyMode value) { controller_.setMode(value); };
    if (desktop) {
      // Desktop segments carry long labels plus short alternates, taken from the third and fourth
      // entries.
      modeSegment_ = new MovaroSegment<ProxyMode>({{ProxyMode::smart, labels[0]}, {ProxyMode::global, labels[1]}}, mode,
                                                  onChanged, true,
                                                  {{ProxyMode::smart, labels[2]}, {ProxyMode::global, labels[3]}});
    } else {
      modeSegment_ = new MovaroSegment<ProxyMode>({{ProxyMode::smart, labels[0]}, {ProxyMode::global, labels[1]}}, mode,
                                                  onChanged, false);
    }
  }
  // The value is set on every rebuild, so an existing segment follows mode changes made elsewhere.
  static_cast<MovaroSegment<ProxyMode>*>(modeSegment_)->setValue(mode);
  if (wide) {
    routing_->set(desktop ? l10n->modeRouting() : l10n->modeTitle(), modeSegment_);
  } else {
    // Not wide: the segment at full width, no label beside it.
    routing_->set(QString(), modeSegment_);
  }
  routing_->label()->setVisible(wide);
  modeHint_->setText(mode == ProxyMode::smart ? l10n->modeSmartHint() : l10n->modeGlobalHint());
  modeHint_->setVisible(!wide);

  // The rules link and its divider show only in smart mode.
  rulesVisible_ = mode == ProxyMode::smart;
  rulesDivider_->setVisible(rulesVisible_);
  rulesLink_->setVisible(rulesVisible_);
  rulesLink_->setTitle(wide ? l10n->rulesSource() : l10n->rulesTitle());
  // The value names the rule source: the system label, or the custom label, in its long form on
  // desktop.
  rulesLink_->setValue(controller_.ruleSource() == RuleSource::system ? l10n->rulesSystem()
                       : desktop                                       ? l10n->rulesCustomLong()
                                                                       : l10n->rulesCustom());

  if (method_) {
    const QStringList methods{l10n->methodTun(), l10n->methodQuick()};
    // Same rule as the mode segment: rebuilt only on a label change, otherwise kept and given the
    // current method.
    if (methods != methodLabels_ || !methodSegment_) {
      methodLabels_ = methods;
      methodSegment_ = new MovaroSegment<ConnectionMethod>(
          {{ConnectionMethod::tun, methods[0]}, {ConnectionMethod::quick, methods[1]}}, controller_.connectionMethod(),
          [this](ConnectionMethod value) { controller_.setConnectionMethod(value); }, true);
    }
    static_cast<MovaroSegment<ConnectionMethod>*>(methodSegment_)->setValue(controller_.connectionMethod());
    method_->set(l10n->connectionMethod(), methodSegment_);
  }
}

QList<NodeGroup*> HomePage::groups() const {
  QList<NodeGroup*> out;
  // Walks the layout in order and keeps only node groups, so dividers are skipped.
  for (int i = 0; i < groupsLayout_->count(); ++i) {
    if (auto* group = qobject_cast<NodeGroup*>(groupsLayout_->itemAt(i)->widget())) out.append(group);
  }
  return out;
}

void HomePage::updateProviders() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const auto& subscriptions = controller_.subscriptions();
  providersLabel_->label()->setText(l10n->homeSubscriptionsAndServers());

  // With no subscriptions the empty card shows instead of the groups.
  emptyVisible_ = subscriptions.isEmpty();
  emptyCard_->setVisible(emptyVisible_);
  groupsBox_->parentWidget() != this ? groupsBox_->parentWidget()->setVisible(!emptyVisible_)
                                     : groupsBox_->setVisible(!emptyVisible_);
  if (emptyVisible_) {
    emptyCard_->setTexts(l10n->homeEmptyTitle(), l10n->homeEmptyHint(), l10n->addSubscription());
  }

  // Groups keep their identity by subscription id; vanished ones go after this turn.
  QSet<QString> present;
  QList<NodeGroup*> order;
  for (const auto& sub : subscriptions) {
    present.insert(sub->id());
    // An existing group for this id is reused and given the new profile and subscription;
    // otherwise a new one is made inside groupsBox_.
    NodeGroup* group = groups_.value(sub->id());
    if (!group) {
      group = new NodeGroup(sub, controller_, profile_, profile_.desktop(), groupsBox_);
      groups_.insert(sub->id(), group);
    } else {
      group->setProfile(profile_);
      group->setSubscription(sub);
    }
    order.append(group);
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (present.contains(it.key())) {
      ++it;
      continue;
    }
    // Groups whose id is no longer present leave the layout and the map now and are deleted on a
    // later turn.
    groupsLayout_->removeWidget(*it);
    (*it)->hide();
    (*it)->deleteLater();
    it = groups_.erase(it);
  }
  // Put the groups in the engine's order, with dividers between them on desktop.
  while (groupsLayout_->count() > 0) delete groupsLayout_->takeAt(0);  // the items, not the widgets
  // Clearing and re-adding every item puts the groups in the subscriptions' order even when only
  // the order changed.
  const bool desktop = profile_.desktop();
  // Dividers are pooled: three groups need two on desktop and none elsewhere; extras are hidden
  // and deleted later.
  const qsizetype dividersNeeded = desktop ? std::max<qsizetype>(0, order.size() - 1) : 0;
  while (dividers_.size() < dividersNeeded) dividers_.append(new MovaroDivider);
  while (dividers_.size() > dividersNeeded) {
    QWidget* extra = dividers_.takeLast();
    extra->hide();
    extra->deleteLater();
  }
  for (qsizetype i = 0; i < order.size(); ++i) {
    if (i > 0 && desktop) {
      // Divider i - 1 goes before group i, so none precedes the first.
      groupsLayout_->addWidget(dividers_[i - 1]);
      dividers_[i - 1]->show();
    }
    groupsLayout_->addWidget(order[i]);
    order[i]->show();
  }
}

void HomePage::updateTraffic() {
  // With no subscriptions the traffic card is removed and deleted later, and the pointer is
  // cleared so a later rebuild makes a fresh one.
  if (controller_.subscriptions().isEmpty()) {
    if (traffic_) {
      column_->removeWidget(traffic_);
      traffic_->hide();
      traffic_->deleteLater();
      traffic_ = nullptr;
    }
    return;
  }
  if (!traffic_) {
    traffic_ = new TrafficCard(controller_, profile_, this);
    // Inserted before the trailing stretch, so the stretch stays last.
    column_->insertWidget(column_->count() - 1, traffic_);
  } else {
    traffic_->setProfile(profile_);
    // An existing card takes the current profile and rebuilds its own content.
    traffic_->rebuild();
  }
}

void HomePage::showCurrentGroup() {
  const auto sub = controller_.currentSubscription();
  if (!sub) return;
  // Only a collapsed group is toggled, so tapping again never collapses it.
  if (!controller_.expandedGroups().contains(sub->id())) controller_.toggleGroup(sub->id());
}

void HomePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The side-by-side width follows the page's own width.
  if (profile_.platform == MovaroPlatform::android) scheduleRebuild();
}

void HomePage::onSwitch(bool on) {
  // The click answers the page the user saw, whose rebuild may still be a turn away: a node the
  // status line shows connects even when the controller has just moved on, and the add flow
  // opens only while neither the status line nor the controller has a node.
  if (on && !status_->isTappable() && !controller_.currentNode()) {
    if (onAddSubscription_) onAddSubscription_();
    return;
  }
  // Every other case, turning off included, passes the switch state to the controller without
  // awaiting it.
  detach(controller_.toggleConnection(on));
}

}  // namespace movaro
