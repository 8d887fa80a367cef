/*
 * Builds the subscriptions page: a header with an add button, a count line and a save notice, then
 * either an empty-state card or a grid of SubscriptionCard buttons, one for each subscription in
 * the controller. SubscriptionsPage::rebuild reuses cards by position and hands each its
 * subscription through SubscriptionCard::set, which takes every visible part from
 * subscriptionCardState. Controller notifications, environment and palette changes and setProfile
 * all go through scheduleRebuild. The grid is placed again only when the card count, the column
 * count or the layout's item count changes. Each card paints its own frame, focus ring and press
 * splash, and its UsageBar registers an accessibility factory that reports it as a progress bar.
 */
#include "pages/subscriptions_page.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "models/movaro_models.h"
#include "pages/save_notice.h"
#include "pages/subscription_card_state.h"
#include "core/async/scheduler.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/movaro_button.h"
#include "ui/focus_ring.h"
#include "ui/list_keys.h"
#include "ui/movaro_card.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/small_glyph.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// How long the press splash takes to spread or to fade.
constexpr std::chrono::milliseconds kInkDuration{200};

// Lets clicks pass through the text, so a press anywhere on a card reaches the card button beneath
// it.
MovaroText* passive(MovaroText* text) {
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  return text;
}

// A plus in a soft accent circle.
class EmptyIcon final : public QWidget {
 public:
  // The fixed 52 by 52 size matches the hard-coded drawing: the plus is centred at 26, 26 and each
  // arm reaches 10 px from the centre.
  EmptyIcon() { setFixedSize(52, 52); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const MovaroColors colors = MovaroColors::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.accentSoft);
    painter.drawEllipse(QRectF(rect()));
    painter.setPen(QPen(colors.accent, 3.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(26, 16), QPointF(26, 36));
    painter.drawLine(QPointF(16, 26), QPointF(36, 26));
  }
};

// A left label and value beside a right label and value.
QWidget* metricPair(MovaroText* leftLabel, MovaroText* left, MovaroText* rightLabel, MovaroText* right) {
  // Labels sit in row 0 and values in row 1, so each value stays under its own label. The right
  // column is right-aligned, which keeps the pair flush to both edges of the card.
  auto* box = new QWidget;
  box->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(2);
  rightLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
  right->setAlignment(Qt::AlignRight | Qt::AlignTop);
  grid->addWidget(leftLabel, 0, 0);
  grid->addWidget(rightLabel, 0, 1);
  grid->addWidget(left, 1, 0);
  grid->addWidget(right, 1, 1);
  return box;
}

// Lets assistive technology read the bar as a progress bar: its value is the rounded percentage
// and its name is the label given to UsageBar::set.
class UsageBarAccessible final : public QAccessibleWidget {
 public:
  explicit UsageBarAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::ProgressBar) {}
  QString text(QAccessible::Text t) const override {
    auto* bar = static_cast<UsageBar*>(widget());
    if (t == QAccessible::Value) return bar->percentText();
    if (t == QAccessible::Name) return bar->accessibleName();
    return QAccessibleWidget::text(t);
  }
};

// Only builds the interface when the meta-object class name matches exactly. Returning null for
// any other class leaves that object to the other factories.
QAccessibleInterface* usageBarFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("movaro::UsageBar") && object && object->isWidgetType()) {
    return new UsageBarAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

UsageBar::UsageBar(QWidget* parent) : QWidget(parent) {
  // The function-local static runs the lambda once per process, so the factory is installed once
  // however many bars are created.
  static const bool installed = [] {
    QAccessible::installFactory(usageBarFactory);
    return true;
  }();
  (void)installed;
  setFixedHeight(3);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void UsageBar::set(double fraction, bool danger, const QString& label) {
  // An unchanged value, flag and label return early, so rebuilding a card that has not changed
  // causes no repaint.
  if (fraction_ == fraction && danger_ == danger && accessibleName() == label) return;
  fraction_ = fraction;
  danger_ = danger;
  setAccessibleName(label);
  update();
}

// Rounds to the nearest whole percent, for example 0.954 gives lround(95.4) = 95 and the text
// "95%".
QString UsageBar::percentText() const { return QString::number(std::lround(fraction_ * 100)) + u'%'; }

void UsageBar::paintEvent(QPaintEvent*) {
  const MovaroColors colors = MovaroColors::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track(rect());
  // A corner radius of half the height gives fully round ends, 1.5 px for the 3 px bar.
  const double radius = track.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(colors.border);
  painter.drawRoundedRect(track, radius, radius);
  QRectF filled = track;
  // The fill is clamped to 0..1, so an out-of-range fraction still fills at most the whole track.
  // A zero-width fill is not drawn at all.
  filled.setWidth(track.width() * std::clamp(fraction_, 0.0, 1.0));
  painter.setBrush(danger_ ? colors.danger : colors.accent);
  if (filled.width() > 0) painter.drawRoundedRect(filled, radius, radius);
}

SubscriptionCard::SubscriptionCard(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // With height-for-width set, the layout asks heightForWidth for each width it offers, so wrapped
  // titles and warnings get the height they need.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  title_ = passive(new MovaroText({}, [](const QWidget* w) { return styleOf(16, 600, MovaroColors::of(w).text); }));
  title_->setMaxLines(2);
  auto emphasised = [](const QWidget* w) { return styleOf(20, 600, MovaroColors::of(w).text); };
  auto plain = [](const QWidget* w) { return styleOf(14, 500, MovaroColors::of(w).text); };
  usedLabel_ = passive(new MovaroText({}, muted(12)));
  used_ = passive(new MovaroText({}, emphasised));
  totalLabel_ = passive(new MovaroText({}, muted(12)));
  total_ = passive(new MovaroText({}, emphasised));
  remainingLabel_ = passive(new MovaroText({}, muted(12)));
  remaining_ = passive(new MovaroText({}, plain));
  expiryLabel_ = passive(new MovaroText({}, muted(12)));
  expiry_ = passive(new MovaroText({}, plain));
  bar_ = new UsageBar;
  gap_ = new QWidget;
  // Same 3 px height as the bar: set shows the gap whenever the bar is hidden, so the metric block
  // keeps the same height either way.
  gap_->setFixedHeight(3);

  metrics_ = new QWidget;
  metrics_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* metrics = new QVBoxLayout(metrics_);
  metrics->setContentsMargins(0, 0, 0, 0);
  metrics->setSpacing(10);
  metrics->addWidget(metricPair(usedLabel_, used_, totalLabel_, total_));
  metrics->addWidget(bar_);
  metrics->addWidget(gap_);
  metrics->addWidget(metricPair(remainingLabel_, remaining_, expiryLabel_, expiry_));

  noTraffic_ = passive(new MovaroText({}, muted(13)));
  noExpiry_ = passive(new MovaroText({}, muted(13)));
  noInfo_ = new QWidget;
  noInfo_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* noInfo = new QVBoxLayout(noInfo_);
  noInfo->setContentsMargins(0, 0, 0, 0);
  noInfo->setSpacing(4);
  noInfo->addWidget(noTraffic_);
  noInfo->addWidget(noExpiry_);

  // The style is read again each time the text is styled, so the colour follows warningDanger_.
  // That is why set assigns the flag before it calls warning_->update().
  warning_ = passive(new MovaroText({}, [this](const QWidget* w) {
    const MovaroColors colors = MovaroColors::of(w);
    return styleOf(12, 500, warningDanger_ ? colors.danger : colors.textMuted);
  }));

  servers_ = passive(new MovaroText({}, muted(12)));
  updated_ = passive(new MovaroText({}, muted(12)));
  updated_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  auto* footer = new QHBoxLayout;
  footer->setSpacing(12);
  footer->addWidget(servers_, 1);
  footer->addWidget(updated_, 1);

  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(18, 16, 18, 14);
  layout_->setSpacing(12);
  titleIcon_ = new SmallGlyph(SmallGlyph::Shape::chevron);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  heading->addWidget(title_, 1);
  heading->addWidget(titleIcon_, 0, Qt::AlignTop);
  layout_->addLayout(heading);
  layout_->addWidget(metrics_);
  layout_->addWidget(noInfo_);
  layout_->addWidget(warning_);
  layout_->addWidget(new MovaroDivider);
  layout_->addLayout(footer);
}

// Precondition: subscription is not null, because it is dereferenced at once. Today's date comes
// from the controller's scheduler in its local zone, so expiry and warnings follow the scheduler's
// clock and not the system clock.
void SubscriptionCard::set(const std::shared_ptr<Subscription>& subscription, const MovaroController& controller) {
  subscription_ = subscription;
  const Subscription& sub = *subscription;
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const Scheduler& scheduler = controller.scheduler();
  const QTimeZone zone = scheduler.localTimeZone();
  const QDate today = scheduler.toLocalDateTime(scheduler.now()).date();
  const SubscriptionCardState state = subscriptionCardState(sub, today, zone);

  title_->setText(sub.name);
  setAccessibleName(sub.name);

  metricsShown_ = state.showMetrics;
  metrics_->setVisible(metricsShown_);
  noInfo_->setVisible(!metricsShown_);
  usedLabel_->setText(l10n->subsUsed());
  used_->setText(formatGb(*l10n, state.used));
  totalLabel_->setText(l10n->subsTotal());
  total_->setText(formatGb(*l10n, state.total));
  // The bar needs both metrics shown and a known fraction; otherwise the 3 px gap takes its place.
  barShown_ = metricsShown_ && state.fraction.has_value();
  bar_->setVisible(barShown_);
  gap_->setVisible(!barShown_);
  if (state.fraction) bar_->set(*state.fraction, state.dangerBar(), l10n->subsUsedTraffic());
  remainingLabel_->setText(l10n->subsRemaining());
  remaining_->setText(formatGb(*l10n, state.remaining));
  expiryLabel_->setText(l10n->subsExpiry());
  expiry_->setText(formatExpiry(sub.expiresAt, *l10n, sub.expiresNever, zone));
  noTraffic_->setText(l10n->subsNoTrafficInfo());
  noExpiry_->setText(l10n->subsNoExpiryInfo());

  const QString warning = warningText(*l10n, state.warnings);
  // Compared before setText, so the announcement below fires only when the wording really changes,
  // not on every rebuild.
  const bool changed = warning != warning_->text();
  warningDanger_ = state.dangerWarning();
  warningShown_ = !state.warnings.isEmpty();
  warning_->setText(warning);
  warning_->setVisible(warningShown_);
  warning_->setAccessibleName(warning);
  warning_->update();
  // The warning line is a live region: a change of it is announced.
  if (changed && warningShown_ && QAccessible::isActive()) {
    QAccessibleEvent event(warning_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }

  servers_->setText(l10n->serverCount(int(sub.nodes.size())));
  updated_->setText(sub.updating ? l10n->commonUpdating()
                                 : l10n->updatedAt(formatUpdated(*l10n, sub.updatedAt, today, zone)));
  // A text or a part that changed asks for a new layout itself; an unchanged card costs none.
}

QSize SubscriptionCard::sizeHint() const {
  // A nominal 320 px width, with the height that the layout needs at that width.
  const int width = 320;
  return {width, heightForWidth(width)};
}

// Its height at the narrowest width would be the grid's minimum, and the scroll area would grow the
// page to it: the height follows the width through heightForWidth instead.
QSize SubscriptionCard::minimumSizeHint() const { return {120, layout_->totalMinimumSize().height()}; }

int SubscriptionCard::heightForWidth(int width) const { return layout_->totalHeightForWidth(width); }

void SubscriptionCard::paintEvent(QPaintEvent*) {
  const MovaroColors colors = MovaroColors::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The rect is inset by half a pixel so the 1 px border falls on whole pixels.
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const bool ring = focus_ring::shows(this);
  painter.setPen(QPen(ring ? colors.accent : colors.border, ring ? 2 : 1));
  painter.setBrush(colors.surface);
  painter.drawRoundedRect(area, 14, 14);
  if (ink_ > 0) {
    // A splash from the pressed point that reaches the farthest corner when fully spread.
    QPainterPath clip;
    clip.addRoundedRect(area, 14, 14);
    painter.setClipPath(clip);
    const QPointF o = inkOrigin_;
    // The farthest corner from the press point sets the full radius. For example, on a 300 by 200
    // card pressed at (50, 50), the corners lie at 70.7, 255, 158.1 and 291.5 px, so reach is
    // 291.5. At ink 0.5 the circle has a radius of about 145.8 and an opacity of 0.04.
    const double reach = std::max({std::hypot(o.x(), o.y()), std::hypot(width() - o.x(), o.y()),
                                   std::hypot(o.x(), height() - o.y()), std::hypot(width() - o.x(), height() - o.y())});
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(colors.text, 0.08 * ink_));
    const double radius = reach * ink_;
    painter.drawEllipse(o, radius, radius);
  }
}

void SubscriptionCard::animateInk(double to) {
  // Starts from the current ink rather than from 0 or 1, so a release during the spread fades
  // smoothly from where the splash stands.
  const double from = ink_;
  inkAnimation_.start(UiEnvironment::animationClockOf(this), kInkDuration, [this, from, to](double t) {
    ink_ = from + (to - from) * t;
    update();
  });
}

void SubscriptionCard::mousePressEvent(QMouseEvent* event) {
  QAbstractButton::mousePressEvent(event);
  // Spreads only when the base button has actually taken the press as down; otherwise no splash
  // starts.
  if (!isDown()) return;
  inkOrigin_ = event->position();
  animateInk(1);
}

void SubscriptionCard::mouseReleaseEvent(QMouseEvent* event) {
  QAbstractButton::mouseReleaseEvent(event);
  // Fades on every release, also after a drag off the card, so the splash never stays spread.
  animateInk(0);
}

void SubscriptionCard::keyPressEvent(QKeyEvent* event) {
  // Return and Enter click at once. Any other key, Space included, goes to the base button's own
  // handling.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

SubscriptionsPage::SubscriptionsPage(MovaroController& controller, LayoutProfile profile, std::function<void()> onAdd,
                                     std::function<void(std::shared_ptr<Subscription>)> onOpen, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      profile_(profile),
      onAdd_(std::move(onAdd)),
      onOpen_(std::move(onOpen)) {
  // The outer layout holds one column. resizeEvent sets its side margins to centre that column.
  outer_ = new QHBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  column_ = new QWidget;
  outer_->addWidget(column_);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  title_ = new MovaroText({}, [](const QWidget* w) { return styleOf(22, 700, MovaroColors::of(w).text); });
  title_->setHeader(true);
  add_ = new MovaroButton(
      {},
      [this] {
        if (onAdd_) onAdd_();
      },
      plusIcon());
  auto* header = new QHBoxLayout;
  header->addWidget(title_, 1);
  header->addWidget(add_, 0, Qt::AlignVCenter);
  column->addLayout(header);
  imported_ = new MovaroText({}, muted(13));
  column->addWidget(imported_);
  saveNotice_ = new SaveNotice(controller_);
  column->addWidget(saveNotice_);

  // The empty card's button starts the same add flow as the header button.
  empty_ = new EmptyStateCard(new EmptyIcon, 10, QMargins(16, 24, 16, 24), [this] {
    if (onAdd_) onAdd_();
  });
  column->addWidget(empty_);

  grid_ = new QWidget;
  gridLayout_ = new QGridLayout(grid_);
  gridLayout_->setContentsMargins(0, 0, 0, 0);
  gridLayout_->setSpacing(14);
  column->addWidget(grid_);
  ListKeys::install(grid_);
  column->addStretch(1);

  // Every controller change is funnelled through the coalesced call, so a burst of notifications
  // costs one rebuild.
  connect(&controller_, &ChangeNotifier::changed, this, &SubscriptionsPage::scheduleRebuild);
  // The first build runs at once, so the page is filled before it is first shown.
  rebuild();
}

SubscriptionsPage::~SubscriptionsPage() = default;

void SubscriptionsPage::setProfile(const LayoutProfile& profile) {
  profile_ = profile;
  scheduleRebuild();
}

int SubscriptionsPage::columnsFor(const LayoutProfile& profile, double width, double textScale) {
  // A text scale above 1.5 (14 * 1.5 = 21) always gives one column. For example, a scale of 1.6
  // gives 22.4, so the page has one column even on a wide desktop.
  if (14 * textScale > 21) return 1;
  // A large Android device in landscape counts as a tablet here: it must be at least 900 wide and
  // wider than it is tall.
  const bool androidTablet =
      profile.platform == MovaroPlatform::android && profile.width >= 900 && profile.width > profile.height;
  // Widths are the capped page width. For example, a desktop 700 wide at scale 1.0 gets two
  // columns, while a tablet needs at least 760.
  if (profile.desktop() && width >= 650) return 2;
  if ((profile.tablet() || androidTablet) && width >= 760) return 2;
  return 1;
}

void SubscriptionsPage::scheduleRebuild() {
  rebuildCall_.request(this, [this] { rebuild(); });
}

void SubscriptionsPage::rebuild() {
  // The pending request is settled first, whether rebuild came through scheduleRebuild or was
  // called directly.
  rebuildCall_.done();
  ++rebuilds_;
  const auto l10n = l10n::MovaroL10n::l10n(this);
  title_->setText(l10n->navSubscriptions());
  add_->setToolTip(l10n->addSubscription());
  add_->setAccessibleName(l10n->addSubscription());
  const QList<std::shared_ptr<Subscription>>& subscriptions = controller_.subscriptions();
  imported_->setText(l10n->subsImported(int(subscriptions.size())));
  empty_->setTexts(l10n->subsEmptyTitle(), l10n->subsEmptyHint(), l10n->addSubscription());
  emptyShown_ = subscriptions.isEmpty();
  empty_->setVisible(emptyShown_);
  grid_->setVisible(!emptyShown_);

  // The count before cards are added or removed, used below to tell whether the grid must be
  // placed again.
  const qsizetype placed = cards_.size();
  while (cards_.size() > subscriptions.size()) delete cards_.takeLast();
  // Cards are matched to subscriptions by index. For example, with 3 cards and 5 subscriptions,
  // two new cards are appended; with 5 cards and 2 subscriptions, the last three are deleted.
  while (cards_.size() < subscriptions.size()) {
    // The card is parented to grid_ at once, so it is owned and deleted with the page even before
    // it is placed.
    auto* card = new SubscriptionCard(grid_);
    connect(card, &QAbstractButton::clicked, this, [this, card] {
      // A copy: the open callback may outlive a rebuild that reuses the card.
      const std::shared_ptr<Subscription> chosen = card->subscription();
      if (chosen && onOpen_) onOpen_(chosen);
    });
    cards_.append(card);
  }
  // Every card, kept or new, is refreshed from its subscription at the same index.
  for (qsizetype i = 0; i < subscriptions.size(); ++i) cards_[i]->set(subscriptions[i], controller_);
  // Placing the cards again relays out the whole grid: only when the grid would change.
  const int columns = columnsFor(profile_, std::min<double>(width(), 1076), UiEnvironment::textScaleOf(this));
  // The item-count test also catches a grid that has fewer items than there are cards, such as
  // after a card was deleted and replaced, even when the total count came back the same.
  if (cards_.size() != placed || columns != columns_ || gridLayout_->count() != cards_.size()) placeCards();
}

void SubscriptionsPage::placeCards() {
  // The same 1076 px cap that resizeEvent uses for centring.
  const double available = std::min<double>(width(), 1076);
  columns_ = columnsFor(profile_, available, UiEnvironment::textScaleOf(this));
  while (gridLayout_->count() > 0) delete gridLayout_->takeAt(0);
  // Stretches every used column equally and gives the unused second column none, so a single
  // column takes the full width.
  for (int c = 0; c < 2; ++c) gridLayout_->setColumnStretch(c, c < columns_ ? 1 : 0);
  for (qsizetype i = 0; i < cards_.size(); ++i) {
    // Fills row by row. For example, with two columns the fifth card (i = 4) goes to row 2, column
    // 0.
    gridLayout_->addWidget(cards_[i], int(i / columns_), int(i % columns_), Qt::AlignTop);
  }
  // Tab follows the reading order.
  QWidget* previous = add_;
  for (SubscriptionCard* card : cards_) {
    setTabOrder(previous, card);
    previous = card;
  }
}

void SubscriptionsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // At most 1076 wide, centred.
  const int side = std::max(0, (width() - 1076) / 2);
  outer_->setContentsMargins(side, 0, side, 0);
  const int columns = columnsFor(profile_, std::min<double>(width(), 1076), UiEnvironment::textScaleOf(this));
  // Only a change in the column count places the cards again; any other resize is left to the grid
  // layout.
  if (columns != columns_) placeCards();
}

bool SubscriptionsPage::event(QEvent* event) {
  // A change of environment can alter the text scale, and so the column count; both kinds of
  // change are deferred to the coalesced rebuild.
  if (event->type() == UiEnvironment::changeEventType() || event->type() == QEvent::PaletteChange) scheduleRebuild();
  return QWidget::event(event);
}

}  // namespace movaro
