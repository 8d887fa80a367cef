/*
 * Builds the body of a subscription's detail sheet and keeps it in step with the controller. The
 * constructor lays out four cards of rows and keeps pointers to every row whose value changes.
 * refresh() rewrites all of those values from the shared Subscription, and controller
 * notifications reach it through scheduleRefresh, which coalesces them via refreshCall_. Row
 * actions start coroutines that run detached: the frequency picker, the removal confirmation, the
 * editor sheet and an update. Each coroutine rechecks a QPointer after its await, because the
 * sheet may have closed meanwhile. showSubscriptionDetail wraps the body in a sheet whose title is
 * re-read from the subscription's name.
 */
#include "pages/subscription_detail_sheet.h"

#include <QBoxLayout>
#include <QPainter>
#include <QUrl>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/model/subscription_frequency.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "models/movaro_models.h"
#include "pages/save_notice.h"
#include "pages/subscription_card_state.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/list_keys.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/section_label.h"

namespace movaro {

namespace {

// The mark of the chosen frequency.
class CheckMark final : public QWidget {
 public:
  // The fixed 18 by 18 size matches the polyline coordinates, which all lie between 3.5 and 14.5.
  CheckMark() {
    setFixedSize(18, 18);
    // The widget only paints, so the accessible name gives assistive tools the mark itself.
    setAccessibleName(QStringLiteral("✓"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(MovaroColors::of(this).accent, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Three points make a tick: a short stroke down and to the right, then a longer one up to the
    // top right.
    const QPointF points[] = {{3.5, 9.5}, {7.5, 13.5}, {14.5, 5}};
    painter.drawPolyline(points, 3);
  }
};

// Puts a divider between each pair of rows, so three rows get two dividers. The margins are zero
// so the rows and dividers reach the card's edges. The body widget is handed to the card.
MovaroCard* cardOf(const QList<QWidget*>& rows) {
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (i > 0) layout->addWidget(new MovaroDivider);
    layout->addWidget(rows[i]);
  }
  return new MovaroCard(body, QMargins(0, 0, 0, 0));
}

}  // namespace

SubscriptionDetail::SubscriptionDetail(MovaroController& controller, LayoutProfile profile,
                                       std::shared_ptr<Subscription> subscription, SubscriptionFlowPlatform platform,
                                       QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      profile_(profile),
      subscription_(std::move(subscription)),
      platform_(std::move(platform)) {
  // The lookup starts at the parent when one is given, otherwise at this widget.
  const auto l10n = l10n::MovaroL10n::l10n(parent ? parent : this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  column->addWidget(new SectionLabel(l10n->detailPlan()));
  // Values start empty here; the refresh() at the end of the constructor fills them.
  usage_ = new MovaroRow(l10n->detailUsage(), QString());
  expiry_ = new MovaroRow(l10n->detailExpiry(), QString());
  column->addWidget(cardOf({new MovaroRow(l10n->detailPlanMissing()), usage_, expiry_}));

  column->addWidget(new SectionLabel(l10n->detailUpdateSettings()));
  // A toggle goes straight to the controller. The switch's shown state is set back from the
  // subscription on every refresh.
  auto_ = new MovaroSwitch(subscription_->autoUpdate,
                           [this](bool on) { controller_.setAutoUpdate(subscription_->id(), on); });
  auto* autoRow = new MovaroRow(l10n->detailAutoUpdate(), std::nullopt, {}, {}, auto_);
  frequency_ = new MovaroRow(l10n->detailFrequency(), QString(), {}, [this] { detach(chooseFrequency()); });
  lastSuccess_ = new MovaroRow(l10n->detailLastSuccess(), QString());
  auto* updates = new QWidget;
  auto* updatesLayout = new QVBoxLayout(updates);
  updatesLayout->setContentsMargins(0, 0, 0, 0);
  updatesLayout->setSpacing(0);
  updatesLayout->addWidget(autoRow);
  // The divider is kept so refresh can hide it together with the frequency row. Otherwise, with
  // auto update off, two dividers would sit next to each other.
  frequencyDivider_ = new MovaroDivider;
  updatesLayout->addWidget(frequencyDivider_);
  updatesLayout->addWidget(frequency_);
  updatesLayout->addWidget(new MovaroDivider);
  updatesLayout->addWidget(lastSuccess_);
  column->addWidget(new MovaroCard(updates, QMargins(0, 0, 0, 0)));
  autoNote_ = new MovaroText({}, [](const QWidget* w) { return styleOf(12, std::nullopt, MovaroColors::of(w).textMuted); });
  column->addWidget(autoNote_);

  column->addWidget(new SectionLabel(l10n->detailSubscriptionInfo()));
  servers_ = new MovaroRow(l10n->detailServerCount(), QString());
  // Opens the editor in edit mode. No initial link is passed because the editor takes the link
  // from the subscription it edits.
  edit_ = new MovaroRow(l10n->detailNameAndLink(), l10n->commonEdit(), {}, [this] {
    detach(showImportSubscription(this, controller_, profile_, subscription_, std::nullopt, platform_));
  });
  // Title only; refresh sets it to the host of the subscription's link.
  host_ = new MovaroRow(QString());
  column->addWidget(cardOf({servers_, edit_, host_}));

  update_ = new MovaroRow(l10n->updateSubscription(), std::nullopt, {}, [this] {
    // Ignores taps while an update is already running.
    if (subscription_->updating) return;
    // The sheet does not wait: the row follows `updating`, a failure shows as the error line.
    detach(controller_.updateSubscription(subscription_->id()));
  });
  remove_ = new MovaroRow(l10n->removeSubscription(), std::nullopt, {}, [this] { detach(confirmRemoval()); }, nullptr,
                          true);
  column->addWidget(cardOf({update_, remove_}));

  error_ = new MovaroText({}, [](const QWidget* w) { return styleOf(13, 500, MovaroColors::of(w).danger); });
  column->addWidget(error_);
  // An edit, the update settings or the removal made here may fail to save.
  saveNotice_ = new SaveNotice(controller_);
  column->addWidget(saveNotice_);
  ListKeys::install(this);

  // Every controller change only requests a refresh, so a burst of notifications leads to one
  // rebuild.
  connect(&controller_, &ChangeNotifier::changed, this, &SubscriptionDetail::scheduleRefresh);
  refresh();
}

void SubscriptionDetail::scheduleRefresh() {
  refreshCall_.request(this, [this] { refresh(); });
}

void SubscriptionDetail::refresh() {
  // Marks the coalesced request as handled, whether refresh runs from the schedule or directly
  // from the constructor.
  refreshCall_.done();
  const Subscription& sub = *subscription_;
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const Scheduler& scheduler = controller_.scheduler();
  const QTimeZone zone = scheduler.localTimeZone();
  // Today comes from the scheduler's clock and zone rather than the system clock, so date
  // formatting follows whatever the scheduler reports.
  const QDate today = scheduler.toLocalDateTime(scheduler.now()).date();

  // Both numbers are needed. For example, used 2.25 and total 50 show "2.3 / 50 GB"; if either is
  // missing, the row shows the not-provided text.
  usage_->setValue(sub.usedGb && sub.totalGb ? formatGigabytes(*sub.usedGb) + QStringLiteral(" / ") +
                                                   formatGigabytes(*sub.totalGb) + QStringLiteral(" GB")
                                             : l10n->commonNotProvided());
  expiry_->setValue(formatExpiry(sub.expiresAt, *l10n, sub.expiresNever, zone));
  auto_->setValue(sub.autoUpdate);
  // This mirrors the row's visibility so frequencyRow() returns null while the row is hidden. The
  // value is still written, so it is current when the row shows again.
  frequencyShown_ = sub.autoUpdate;
  frequency_->setVisible(frequencyShown_);
  frequencyDivider_->setVisible(frequencyShown_);
  frequency_->setValue(l10n->detailHours(sub.frequencyHours));
  // formatUpdated shows only the time when the last success was today.
  lastSuccess_->setValue(sub.updatedAt ? formatUpdated(*l10n, sub.updatedAt, today, zone) : l10n->notUpdatedYet());
  autoNote_->setText(sub.autoUpdate ? l10n->detailAutoOnHint() : l10n->detailAutoOffHint());
  servers_->setValue(l10n->detailServerCountValue(int(sub.nodes.size())));
  // A link without a host leaves an empty title.
  host_->setTitle(QUrl(sub.url).host());
  update_->setTitle(sub.updating ? l10n->commonUpdating() : l10n->updateSubscription());
  // Backs errorLine(), which returns null when there is no error.
  errorShown_ = sub.error.has_value();
  error_->setVisible(errorShown_);
  error_->setText(sub.error ? l10n::MovaroL10n::coreText(this, *sub.error) : QString());
}

// Adds one row per entry of kSubscriptionFrequencyHours, and the 24-hour entry gets the
// recommended label. Picking a row closes the stacked sheet with that hour count. Dismissing it
// yields no value and changes nothing.
QCoro::Task<> SubscriptionDetail::chooseFrequency() {
  QPointer<SubscriptionDetail> self(this);
  const auto l10n = l10n::MovaroL10n::l10n(this);
  auto* body = new QWidget;
  QList<QWidget*> rows;
  MovaroSheetOptions options;
  for (const int hours : kSubscriptionFrequencyHours) {
    const bool checked = hours == subscription_->frequencyHours;
    const QString title = hours == 24 ? l10n->detailHoursRecommended(hours) : l10n->detailHours(hours);
    // Captures body, not this, so each row closes the sheet that holds it.
    rows.append(new MovaroRow(title, std::nullopt, {}, [body, hours] { closeMovaroSheet(body, hours); },
                              checked ? new CheckMark : nullptr));
    // The keyboard starts where the check is.
    if (checked) options.firstFocus = rows.back();
  }
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(cardOf(rows));
  ListKeys::install(body);
  // Only the checked row sets firstFocus, so with no match the sheet keeps its default focus.
  auto task = showMovaroSheet<int>(this, body, profile_, l10n->detailFrequency(), std::move(options));
  const std::optional<int> hours = co_await std::move(task);
  // Does nothing if the detail widget was destroyed while waiting or no frequency was chosen.
  if (!self || !hours) co_return;
  controller_.setUpdateFrequency(subscription_->id(), *hours);
}

// The two buttons close the sheet with true or false. A dismissed sheet gives no value, so only an
// explicit true removes the subscription.
QCoro::Task<> SubscriptionDetail::confirmRemoval() {
  QPointer<SubscriptionDetail> self(this);
  const auto l10n = l10n::MovaroL10n::l10n(this);
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(new MovaroText(
      l10n->removeHint(), [](const QWidget* w) { return styleOf(13, std::nullopt, MovaroColors::of(w).textMuted); }));
  layout->addWidget(new MovaroButton(l10n->removeSubscription(), [body] { closeMovaroSheet(body, true); }, {}, true, true));
  layout->addWidget(new MovaroButton(l10n->commonCancel(), [body] { closeMovaroSheet(body, false); }));
  MovaroSheetOptions options;
  options.description = l10n->removeConfirm(subscription_->name);
  auto task = showMovaroSheet<bool>(this, body, profile_, l10n->removeSubscription(), options);
  const std::optional<bool> yes = co_await std::move(task);
  if (!self || !yes || !*yes) co_return;
  // The id is copied before the removal call and used for it.
  const QString id = subscription_->id();
  controller_.removeSubscription(id);
  // The detail's own enclosing sheet is closed through self, which the check above proved still
  // alive.
  if (MovaroSheet* sheet = MovaroSheet::enclosing(self)) sheet->dismiss();
}

QCoro::Task<> showSubscriptionDetail(QWidget* context, MovaroController& controller, LayoutProfile profile,
                                     std::shared_ptr<Subscription> subscription, SubscriptionFlowPlatform platform) {
  // Built with context as its parent so the constructor's localization lookup starts there. It is
  // then detached so the sheet can take it.
  auto* detail = new SubscriptionDetail(controller, profile, subscription, std::move(platform), context);
  detail->setParent(nullptr);
  MovaroSheetOptions options;
  options.titleListenable = &controller;
  // The sheet re-reads the title when the controller notifies. The lambda holds the shared_ptr, so
  // the subscription lives as long as the sheet.
  options.titleOf = [subscription] { return subscription->name; };
  auto task = showMovaroSheet<bool>(context, detail, profile, subscription->name, options);
  // The bool result is ignored; the await only makes the task finish when the sheet closes.
  co_await std::move(task);
}

}  // namespace movaro
