/*
 * Builds the settings page once: the product card, the desktop, general and tools groups and the
 * about row, each row painted with its own glyph. `rebuild` writes every title, value, switch
 * state and visibility from the controller. It runs once at construction and again, coalesced,
 * after each controller notification or change of environment, palette, font, language or locale.
 * Rows that offer a choice open sheets built on `ChoiceList`. Language and appearance list plain
 * rows with checks that follow the controller. Close behaviour and connection method use
 * `PreferenceChoice` rows with hints, reported to assistive tools as radio buttons through a
 * factory installed once. Each choice sets the controller and closes its sheet.
 */
#include "pages/settings_page.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "l10n/app_language.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/save_notice.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/focus_ring.h"
#include "ui/list_keys.h"
#include "ui/movaro_card.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/section_label.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

enum class Glyph { method, login, bolt, window, appearance, system, light, dark, language, rules, bell, bellOff, check, about };

// Drawn in black on 48 × 48; the row tints it.
QIcon glyphIcon(Glyph glyph) {
  // Each glyph is stroked with a 4-pixel round pen on a transparent 48 × 48 grid; no brush is set
  // except where a case sets one.
  QPixmap pixmap(QSize(48, 48));
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::black, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  switch (glyph) {
    case Glyph::method:
      p.drawLine(QPointF(10, 16), QPointF(36, 16));
      p.drawLine(QPointF(28, 8), QPointF(36, 16));
      p.drawLine(QPointF(38, 32), QPointF(12, 32));
      p.drawLine(QPointF(20, 40), QPointF(12, 32));
      break;
    case Glyph::login:
      // Angles are in sixteenths of a degree. The arc starts at 120° and spans 300°, leaving a gap
      // at the top where the vertical line stands.
      p.drawArc(QRectF(9, 11, 30, 30), 120 * 16, 300 * 16);
      p.drawLine(QPointF(24, 6), QPointF(24, 24));
      break;
    case Glyph::bolt: {
      QPainterPath path;
      path.moveTo(27, 5);
      path.lineTo(12, 27);
      path.lineTo(23, 27);
      path.lineTo(20, 43);
      path.lineTo(36, 20);
      path.lineTo(25, 20);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case Glyph::window:
      p.drawRoundedRect(QRectF(7, 10, 34, 28), 4, 4);
      p.drawLine(QPointF(7, 18), QPointF(41, 18));
      break;
    // The outline is drawn before the brush is set, so only the pie from 90° across 180°, the left
    // half, is filled.
    case Glyph::appearance:
    case Glyph::system:
      p.drawEllipse(QRectF(8, 8, 32, 32));
      p.setBrush(Qt::black);
      p.drawPie(QRectF(8, 8, 32, 32), 90 * 16, 180 * 16);
      break;
    case Glyph::light:
      p.drawEllipse(QRectF(16, 16, 16, 16));
      // Eight rays 45° apart, each from radius 13 to 18 around (24, 24). `save`/`restore` makes
      // each rotation start from the unrotated painter.
      for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(24, 24);
        p.rotate(45 * i);
        p.drawLine(QPointF(0, 13), QPointF(0, 18));
        p.restore();
      }
      break;
    case Glyph::dark: {
      // A crescent: the disc minus an offset disc at its upper right.
      QPainterPath moon;
      moon.addEllipse(QRectF(8, 8, 32, 32));
      QPainterPath bite;
      bite.addEllipse(QRectF(18, 2, 28, 28));
      p.drawPath(moon.subtracted(bite));
      break;
    }
    case Glyph::language:
      p.drawEllipse(QRectF(7, 7, 34, 34));
      p.drawEllipse(QRectF(16, 7, 16, 34));
      p.drawLine(QPointF(7, 24), QPointF(41, 24));
      break;
    case Glyph::rules:
      for (int y : {12, 24, 36}) {
        p.drawPoint(QPointF(10, y));
        p.drawLine(QPointF(18, y), QPointF(40, y));
      }
      break;
    case Glyph::bell:
    case Glyph::bellOff: {
      QPainterPath bell;
      bell.moveTo(12, 34);
      bell.cubicTo(14, 30, 14, 26, 14, 22);
      bell.cubicTo(14, 8, 34, 8, 34, 22);
      bell.cubicTo(34, 26, 34, 30, 36, 34);
      bell.closeSubpath();
      p.drawPath(bell);
      p.drawLine(QPointF(21, 40), QPointF(27, 40));
      // The off bell is the same bell with a diagonal stroke across it.
      if (glyph == Glyph::bellOff) p.drawLine(QPointF(8, 8), QPointF(40, 42));
      break;
    }
    case Glyph::check:
      // The check glyph is a zigzag line, not a tick.
      p.drawPolyline(QPolygonF({QPointF(5, 26), QPointF(14, 26), QPointF(19, 14), QPointF(27, 36), QPointF(32, 24),
                                QPointF(43, 24)}));
      break;
    case Glyph::about:
      p.drawEllipse(QRectF(7, 7, 34, 34));
      p.drawLine(QPointF(24, 22), QPointF(24, 34));
      p.drawPoint(QPointF(24, 15));
      break;
  }
  return QIcon(pixmap);
}

// A card of rows stacked at full width with a divider between two rows. Hidden rows take
// their divider with them.
struct Group {
  MovaroCard* card;
  QVBoxLayout* layout;
  QList<QWidget*> dividers;

  // `bordered` goes to the card; rows sit flush, with no margins or spacing between them.
  static Group make(bool bordered) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return Group{new MovaroCard(box, QMargins(), std::nullopt, bordered), layout, {}};
  }
  // Returns the divider before `row`, or none for the first.
  QWidget* add(QWidget* row) {
    QWidget* divider = nullptr;
    // A divider goes in only when the layout already holds a row, so the first row has none. A
    // caller that hides a row must also hide the divider it got back.
    if (layout->count() > 0) {
      divider = new MovaroDivider;
      layout->addWidget(divider);
      dividers.append(divider);
    }
    layout->addWidget(row);
    return divider;
  }
};

// The content of a sheet of choices; follows `refresh` whenever the controller notifies.
class ChoiceList final : public QWidget {
 public:
  ChoiceList(MovaroController* controller, std::function<void(ChoiceList*)> refresh)
      : refresh_(std::move(refresh)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    group_ = Group::make(false);
    layout->addWidget(group_.card);
    ListKeys::install(this);
    // Without a controller the list never refreshes. The connection uses `this` as its context, so
    // it ends when the list is destroyed.
    if (controller) connect(controller, &ChangeNotifier::changed, this, [this] { refresh_(this); });
  }
  Group& group() { return group_; }
  void refresh() { refresh_(this); }

 private:
  Group group_;
  std::function<void(ChoiceList*)> refresh_;
};

// A choice of a sheet: one radio button with its hint as description.
class PreferenceChoiceAccessible final : public QAccessibleWidget {
 public:
  // Each choice is one radio button; its title and hint are reported as the name and description.
  explicit PreferenceChoiceAccessible(PreferenceChoice* w) : QAccessibleWidget(w, QAccessible::RadioButton) {}
  PreferenceChoice* choice() const { return static_cast<PreferenceChoice*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return choice()->titleText()->text();
    if (t == QAccessible::Description) return choice()->hintText()->text();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    // The checked state mirrors the row's `ChoiceCheck`, so it follows `setSelected` without any
    // extra notification.
    s.checked = choice()->check()->isSelected();
    return s;
  }
  // No children, so the title, hint and check are not exposed as separate parts.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // The press action runs the same `tap` as a click or a key.
    if (name == pressAction()) choice()->tap();
  }
};

QAccessibleInterface* choiceFactory(const QString& className, QObject* object) {
  // Matches only `PreferenceChoice` widgets by their class name; returning null for any other
  // object lets Qt try other factories.
  if (className == QLatin1String("movaro::PreferenceChoice") && object && object->isWidgetType()) {
    return new PreferenceChoiceAccessible(static_cast<PreferenceChoice*>(object));
  }
  return nullptr;
}

}  // namespace

ChoiceCheck::ChoiceCheck(bool selected, QWidget* parent) : QWidget(parent), selected_(selected) {
  // Fixed at 22 × 22; transparent to the mouse so presses reach the row under it.
  setFixedSize(22, 22);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ChoiceCheck::setSelected(bool selected) {
  // An unchanged state skips the repaint.
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void ChoiceCheck::paintEvent(QPaintEvent*) {
  // Unselected, it paints nothing but still keeps its space, so the texts do not shift.
  if (!selected_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(MovaroColors::of(this).accent, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(4.5, 11.5), QPointF(9, 16), QPointF(17.5, 6.5)}));
}

PreferenceChoice::PreferenceChoice(QString title, QString hint, bool selected, std::function<void()> onTap,
                                   QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  // The static initialiser installs the factory once per process, on the first construction.
  static const bool installed = [] {
    QAccessible::installFactory(choiceFactory);
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  title_ = new MovaroText(std::move(title), text_styles::fixed(styleOf(15, 500)), this);
  hint_ = new MovaroText(std::move(hint), muted(13), this);
  check_ = new ChoiceCheck(selected, this);
  setAccessibleName(title_->text());
  setAccessibleDescription(hint_->text());
  // The texts let mouse events through, so the release lands on the row and can `tap`.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PreferenceChoice::tap() {
  if (onTap_) onTap_();
}

int PreferenceChoice::heightForWidth(int width) const {
  // The text width is the width minus 16 padding on each side, 22 for the check and 12 gap, and at
  // least 1. At 320 the text gets 254, and the height is 14 + title + 3 + hint + 14. `place` uses
  // the same sums and must match.
  const int text = std::max(1, width - 16 - 16 - 22 - 12);
  return 14 + title_->heightForWidth(text) + 3 + hint_->heightForWidth(text) + 14;
}

QSize PreferenceChoice::sizeHint() const { return {320, heightForWidth(320)}; }

void PreferenceChoice::place() {
  const int text = std::max(1, width() - 16 - 16 - 22 - 12);
  const int th = title_->heightForWidth(text);
  const int hh = hint_->heightForWidth(text);
  title_->setGeometry(16, 14, text, th);
  hint_->setGeometry(16, 14 + th + 3, text, hh);
  // The check sits 16 from the right edge and is centred vertically.
  check_->move(width() - 16 - 22, (height() - 22) / 2);
}

void PreferenceChoice::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void PreferenceChoice::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Clips to the enclosing card first, so the hover fill stays inside it.
  MovaroCard::clipToEnclosingCard(p, this);
  const MovaroColors& colors = MovaroColors::of(this);
  if (underMouse()) p.fillRect(rect(), colors.fill);
  // The focus ring is inset by 1 pixel with a radius of 9.
  if (focus_ring::shows(this)) focus_ring::paint(p, QRectF(rect()).adjusted(1, 1, -1, -1), 9, colors.accent);
}

void PreferenceChoice::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left-button release inside the row taps it; dragging out before release cancels.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tap();
}

void PreferenceChoice::keyPressEvent(QKeyEvent* event) {
  // Return, Enter and Space activate the row; any other key goes on to `QWidget` handling.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    tap();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool PreferenceChoice::event(QEvent* event) {
  if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
  // A change of environment can change the text heights, so the size hint and placement are
  // redone.
  if (event->type() == UiEnvironment::changeEventType()) {
    updateGeometry();
    place();
  }
  return QWidget::event(event);
}

SettingsPage::SettingsPage(MovaroController& controller, LayoutProfile profile, std::function<void()> onOpenRules,
                           std::function<void()> onOpenCheck, std::function<void()> onOpenAbout, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      profile_(profile),
      onOpenRules_(std::move(onOpenRules)),
      onOpenCheck_(std::move(onOpenCheck)),
      onOpenAbout_(std::move(onOpenAbout)) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  columnBox_ = new QWidget;
  // Top-centred at full width up to the maximum that `applyProfile` sets.
  outer->addWidget(columnBox_, 0, Qt::AlignTop | Qt::AlignHCenter);
  column_ = new QVBoxLayout(columnBox_);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  const bool desktop = desktopPlatform();

  // Every text starts empty; `rebuild` fills them all in.
  title_ = new MovaroText({}, text_styles::fixed(styleOf(28, 700)));
  title_->setHeader(true);
  subtitle_ = new MovaroText({}, muted(14));
  column_->addWidget(title_);
  column_->addSpacing(4);
  column_->addWidget(subtitle_);
  saveNotice_ = new SaveNotice(controller_, SaveNotice::Covers::settings);
  column_->addSpacing(8);
  column_->addWidget(saveNotice_);
  column_->addSpacing(10);

  // The product card.
  auto* product = new QWidget;
  auto* productRow = new QHBoxLayout(product);
  productRow->setContentsMargins(0, 0, 0, 0);
  productRow->setSpacing(14);
  productRow->addWidget(new MovaroLogo(48), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  appName_ = new MovaroText({}, text_styles::fixed(styleOf(17, 600)));
  tagline_ = new MovaroText({}, muted(13));
  names->addWidget(appName_);
  names->addWidget(tagline_);
  productRow->addLayout(names, 1);
  // The product card has a border only on desktop; `cards_` collects the cards that are shown.
  auto* productCard = new MovaroCard(product, QMargins(16, 16, 16, 16), std::nullopt, desktop);
  cards_.append(productCard);
  column_->addWidget(productCard);

  // Desktop.
  desktopLabel_ = new SectionLabel({});
  Group desktopGroup = Group::make(true);
  desktopGroup_ = desktopGroup.card;
  method_ = new MovaroRow({}, QString(), glyphIcon(Glyph::method), [this] { showConnectionMethod(); });
  desktopGroup.add(method_);
  launchSwitch_ = new MovaroSwitch(false, [this](bool on) { controller_.setLaunchAtLogin(on); });
  launch_ = new MovaroRow({}, std::nullopt, glyphIcon(Glyph::login), {}, launchSwitch_);
  // `method_` is the first row and has no divider, so the one before `launch_` is hidden with it.
  // Off Windows the card then starts with `launch_` and no line above it.
  methodDivider_ = desktopGroup.add(launch_);
  autoConnectSwitch_ = new MovaroSwitch(false, [this](bool on) { controller_.setAutoConnect(on); });
  autoConnect_ = new MovaroRow({}, std::nullopt, glyphIcon(Glyph::bolt), {}, autoConnectSwitch_);
  desktopGroup.add(autoConnect_);
  close_ = new MovaroRow({}, QString(), glyphIcon(Glyph::window), [this] { showCloseBehavior(); });
  desktopGroup.add(close_);
  column_->addSpacing(22);
  column_->addWidget(desktopLabel_);
  column_->addWidget(desktopGroup_);
  const bool windows = profile_.platform == MovaroPlatform::windows;
  method_->setVisible(windows);
  methodDivider_->setVisible(windows);
  desktopLabel_->setVisible(desktop);
  desktopGroup_->setVisible(desktop);
  // The desktop card is added to `cards_` only where it is shown.
  if (desktop) cards_.append(desktopGroup_);

  // General.
  commonLabel_ = new SectionLabel({});
  Group common = Group::make(desktop);
  appearance_ = new MovaroRow({}, QString(), glyphIcon(Glyph::appearance), [this] { showAppearance(); });
  common.add(appearance_);
  language_ = new MovaroRow({}, QString(), glyphIcon(Glyph::language), [this] { showLanguage(); });
  common.add(language_);
  rules_ = new MovaroRow({}, QString(), glyphIcon(Glyph::rules), [this] {
    if (onOpenRules_) onOpenRules_();
  });
  common.add(rules_);
  notificationsSwitch_ = new MovaroSwitch(false, [this](bool on) { controller_.setNotificationsEnabled(on); });
  notifications_ = new MovaroRow({}, std::nullopt, glyphIcon(Glyph::bell), {}, notificationsSwitch_);
  common.add(notifications_);
  denied_ = new MovaroRow({}, std::nullopt, glyphIcon(Glyph::bellOff), [this] { controller_.openNotificationSettings(); });
  // The denied row opens the system's notification settings; its divider is kept so `rebuild` can
  // hide both.
  deniedDivider_ = common.add(denied_);
  column_->addSpacing(22);
  column_->addWidget(commonLabel_);
  column_->addWidget(common.card);
  cards_.append(common.card);
  footnote_ = new MovaroText({}, muted(12));
  auto* footBox = new QWidget;
  auto* footLayout = new QVBoxLayout(footBox);
  footLayout->setContentsMargins(4, 8, 4, 0);
  footLayout->addWidget(footnote_);
  column_->addWidget(footBox);

  // Network tools and about.
  toolsLabel_ = new SectionLabel({});
  Group tools = Group::make(desktop);
  check_ = new MovaroRow({}, std::nullopt, glyphIcon(Glyph::check), [this] {
    if (onOpenCheck_) onOpenCheck_();
  });
  tools.add(check_);
  column_->addSpacing(22);
  column_->addWidget(toolsLabel_);
  column_->addWidget(tools.card);
  Group aboutGroup = Group::make(desktop);
  about_ = new MovaroRow({}, std::nullopt, glyphIcon(Glyph::about), [this] {
    if (onOpenAbout_) onOpenAbout_();
  });
  aboutGroup.add(about_);
  column_->addSpacing(16);
  column_->addWidget(aboutGroup.card);
  column_->addSpacing(24);
  ListKeys::install(columnBox_);

  // The width limits are set before the first `rebuild`, which fills every text and value.
  applyProfile();
  connect(&controller_, &ChangeNotifier::changed, this, &SettingsPage::scheduleRebuild);
  rebuild();
}

SettingsPage::~SettingsPage() = default;

bool SettingsPage::desktopPlatform() const {
  return profile_.platform == MovaroPlatform::macos || profile_.platform == MovaroPlatform::windows;
}

QList<MovaroRow*> SettingsPage::desktopRows() const {
  QList<MovaroRow*> rows;
  // Empty while the desktop group is hidden. `isVisibleTo` checks visibility relative to the
  // group, so the answer holds before the page is shown.
  if (!desktopVisible()) return rows;
  for (MovaroRow* row : {method_, launch_, autoConnect_, close_}) {
    if (row->isVisibleTo(desktopGroup_)) rows.append(row);
  }
  return rows;
}

// Null whenever the controller reports notifications as not blocked.
MovaroRow* SettingsPage::deniedRow() const { return controller_.notificationsBlocked() ? denied_ : nullptr; }

void SettingsPage::setProfile(const LayoutProfile& profile) {
  // The platform of a window never changes; only its size does.
  profile_.width = profile.width;
  profile_.height = profile.height;
  applyProfile();
}

void SettingsPage::applyProfile() {
  // Columns are at most 620 wide on desktop, 700 on a tablet and 680 otherwise.
  const double maxWidth = desktopPlatform() ? 620 : profile_.tablet() ? 700 : 680;
  columnBox_->setMaximumWidth(static_cast<int>(maxWidth));
  columnBox_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SettingsPage::scheduleRebuild() {
  // Many notifications in one turn of the event loop lead to one `rebuild`.
  rebuildCall_.request(this, [this] { rebuild(); });
}

namespace {

QString themeName(const l10n::AppLocalizations& l10n, Appearance mode) {
  switch (mode) {
    case Appearance::light:
      return l10n.themeLight();
    case Appearance::dark:
      return l10n.themeDark();
    case Appearance::system:
      break;
  }
  // `system` falls through to this return, as does any value not listed.
  return l10n.themeSystem();
}

}  // namespace

void SettingsPage::rebuild() {
  // Clears the pending request and counts the pass, whether `rebuild` was scheduled or called
  // directly. Each pass rewrites every text and value from the controller.
  rebuildCall_.done();
  ++rebuilds_;
  const auto l10n = l10n::MovaroL10n::l10n(this);
  title_->setText(l10n->navSettings());
  subtitle_->setText(l10n->settingsSubtitle());
  appName_->setText(l10n->appName());
  tagline_->setText(l10n->appTagline());

  desktopLabel_->label()->setText(l10n->settingsDesktop());
  method_->setTitle(l10n->connectionMethod());
  // Any method other than tun reads as quick.
  method_->setValue(controller_.connectionMethod() == ConnectionMethod::tun ? l10n->methodTun() : l10n->methodQuick());
  launch_->setTitle(l10n->settingsLaunchAtLogin());
  launchSwitch_->setValue(controller_.launchAtLogin());
  launchSwitch_->setAccessibleName(l10n->settingsLaunchAtLogin());
  autoConnect_->setTitle(l10n->settingsAutoConnect());
  autoConnectSwitch_->setValue(controller_.autoConnect());
  autoConnectSwitch_->setAccessibleName(l10n->settingsAutoConnect());
  close_->setTitle(l10n->settingsCloseWindow());
  close_->setValue(controller_.keepRunningOnClose() ? l10n->closeKeepRunning() : l10n->quitApp());

  commonLabel_->label()->setText(l10n->settingsCommon());
  appearance_->setTitle(l10n->settingsAppearance());
  appearance_->setValue(themeName(*l10n, controller_.themeMode()));
  language_->setTitle(l10n->settingsLanguage());
  // The language the interface shows, so "Follow system" reads as the language it resolved to.
  language_->setValue(l10n::appLanguageLabel(l10n::appLanguageOf(this), *l10n));
  rules_->setTitle(l10n->rulesTitle());
  rules_->setValue(controller_.ruleSource() == RuleSource::system ? l10n->rulesSystem() : l10n->rulesCustom());
  notifications_->setTitle(l10n->settingsNotifications());
  notificationsSwitch_->setValue(controller_.notificationsEnabled());
  notificationsSwitch_->setAccessibleName(l10n->settingsNotifications());
  denied_->setTitle(l10n->settingsNotificationsDenied());
  const bool blocked = controller_.notificationsBlocked();
  // The row and its divider share one visibility, so no stray divider stays when the row is
  // hidden.
  denied_->setVisible(blocked);
  deniedDivider_->setVisible(blocked);
  footnote_->setText(l10n->settingsNotificationsFootnote());

  toolsLabel_->label()->setText(l10n->settingsNetworkTools());
  check_->setTitle(l10n->checkTitle());
  about_->setTitle(l10n->aboutTitle());
}

bool SettingsPage::event(QEvent* event) {
  if (event->type() == UiEnvironment::changeEventType() || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::FontChange || event->type() == QEvent::LanguageChange ||
      event->type() == QEvent::LocaleChange) {
    // Schedules instead of rebuilding at once, so a burst of these events causes one `rebuild`.
    scheduleRebuild();
  }
  return QWidget::event(event);
}

MovaroSheet* SettingsPage::showLanguage() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  MovaroController* controller = &controller_;
  const QList<AppLanguage> languages = allAppLanguages();
  // The refresh pairs checks with languages by index, so it relies on `findChildren` returning the
  // checks in the order the rows were added.
  auto* list = new ChoiceList(controller, [controller, languages](ChoiceList* list) {
    const auto checks = list->findChildren<ChoiceCheck*>();
    for (int i = 0; i < checks.size() && i < languages.size(); ++i) {
      checks[i]->setSelected(languages[i] == controller->language());
    }
  });
  MovaroSheetOptions options;
  for (AppLanguage language : languages) {
    auto* row = new MovaroRow(
        l10n::appLanguageLabel(language, *l10n), std::nullopt, {},
        [controller, list, language] {
          // Sets the language and closes the sheet with `true`; the list is the widget passed to
          // `closeMovaroSheet`.
          controller->setLanguage(language);
          closeMovaroSheet<bool>(list, true);
        },
        new ChoiceCheck(language == controller_.language()));
    list->group().add(row);
    // The keyboard starts where the check is.
    if (language == controller_.language()) options.firstFocus = row;
  }
  // Returns the sheet that `MovaroSheet::open` made.
  return MovaroSheet::open(this, list, profile_, l10n->settingsLanguage(), std::move(options));
}

MovaroSheet* SettingsPage::showAppearance() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  MovaroController* controller = &controller_;
  // The order here sets both the row order and the indices the refresh uses to match checks to
  // modes.
  const QList<std::pair<Appearance, Glyph>> modes = {{Appearance::system, Glyph::system},
                                                     {Appearance::light, Glyph::light},
                                                     {Appearance::dark, Glyph::dark}};
  auto* list = new ChoiceList(controller, [controller, modes](ChoiceList* list) {
    const auto checks = list->findChildren<ChoiceCheck*>();
    for (int i = 0; i < checks.size() && i < modes.size(); ++i) {
      checks[i]->setSelected(modes[i].first == controller->themeMode());
    }
  });
  MovaroSheetOptions options;
  for (const auto& [mode, glyph] : modes) {
    auto* row = new MovaroRow(
        themeName(*l10n, mode), std::nullopt, glyphIcon(glyph),
        [controller, list, mode] {
          controller->setThemeMode(mode);
          closeMovaroSheet<bool>(list, true);
        },
        new ChoiceCheck(mode == controller_.themeMode()));
    list->group().add(row);
    if (mode == controller_.themeMode()) options.firstFocus = row;
  }
  return MovaroSheet::open(this, list, profile_, l10n->settingsAppearance(), std::move(options));
}

MovaroSheet* SettingsPage::showCloseBehavior() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  MovaroController* controller = &controller_;
  // Fixed when the sheet opens.
  auto* list = new ChoiceList(nullptr, [](ChoiceList*) {});
  const bool keep = controller_.keepRunningOnClose();
  MovaroSheetOptions options;
  // `true` is "keep running" and comes first; the row matching the current setting is checked and
  // takes the first focus.
  for (bool choice : {true, false}) {
    auto* row = new PreferenceChoice(choice ? l10n->closeKeepRunning() : l10n->quitApp(),
                                     choice ? l10n->closeKeepRunningHint() : l10n->closeQuitHint(), keep == choice,
                                     [controller, list, choice] {
                                       controller->setKeepRunningOnClose(choice);
                                       closeMovaroSheet<bool>(list, true);
                                     });
    list->group().add(row);
    if (keep == choice) options.firstFocus = row;
  }
  // The sheet's description is shown in addition to the hint under each choice.
  options.description = l10n->closeSheetHint();
  return MovaroSheet::open(this, list, profile_, l10n->settingsCloseWindow(), std::move(options));
}

MovaroSheet* SettingsPage::showConnectionMethod() {
  // Off Windows no sheet opens and the result is null.
  if (profile_.platform != MovaroPlatform::windows) return nullptr;
  const auto l10n = l10n::MovaroL10n::l10n(this);
  MovaroController* controller = &controller_;
  auto* list = new ChoiceList(nullptr, [](ChoiceList*) {});
  const ConnectionMethod current = controller_.connectionMethod();
  MovaroSheetOptions options;
  // Tun is listed first; whichever method is current is checked and takes the first focus.
  for (ConnectionMethod method : {ConnectionMethod::tun, ConnectionMethod::quick}) {
    const bool tun = method == ConnectionMethod::tun;
    auto* row = new PreferenceChoice(tun ? l10n->methodTun() : l10n->methodQuick(),
                                     tun ? l10n->methodTunHint() : l10n->methodQuickHint(), current == method,
                                     [controller, list, method] {
                                       controller->setConnectionMethod(method);
                                       closeMovaroSheet<bool>(list, true);
                                     });
    list->group().add(row);
    if (current == method) options.firstFocus = row;
  }
  options.description = l10n->methodSheetHint();
  return MovaroSheet::open(this, list, profile_, l10n->connectionMethod(), std::move(options));
}

}  // namespace movaro
