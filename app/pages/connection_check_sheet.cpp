/*
 * Builds the connection check sheet's content and feeds it reports from the controller. run resets
 * the view to a report with every row running, then listens to the controller's check stream. Each
 * report that arrives replaces report_ and calls refresh. refresh derives every text, the card's
 * accessible description and the button's action from report_ alone. The held subscription is
 * cancelled before a new run and in the destructor, and a QPointer guards the callback against a
 * deleted view.
 */
#include "pages/connection_check_sheet.h"

#include <QAccessible>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"

namespace movaro {

namespace {

enum class Glyph { network, subscription, server };

// Drawn in black; the row tints it.
QIcon glyphIcon(Glyph glyph) {
  // Qt arc angles are in sixteenths of a degree: 45 * 16 starts each arc at 45° and 90 * 16 sweeps
  // it 90° counter-clockwise, so both network arcs span the top quarter of their circles.
  QPixmap pixmap(QSize(48, 48));
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  switch (glyph) {
    case Glyph::network:
      p.drawArc(QRectF(6, 10, 36, 36), 45 * 16, 90 * 16);
      p.drawArc(QRectF(14, 18, 20, 20), 45 * 16, 90 * 16);
      p.setBrush(Qt::black);
      p.drawEllipse(QPointF(24, 34), 3, 3);
      break;
    case Glyph::subscription:
      p.drawRoundedRect(QRectF(11, 6, 26, 36), 4, 4);
      p.drawLine(QPointF(17, 17), QPointF(31, 17));
      p.drawLine(QPointF(17, 25), QPointF(31, 25));
      p.drawLine(QPointF(17, 33), QPointF(25, 33));
      break;
    case Glyph::server:
      p.drawRoundedRect(QRectF(7, 9, 34, 12), 3, 3);
      p.drawRoundedRect(QRectF(7, 27, 34, 12), 3, 3);
      p.drawPoint(QPointF(14, 15));
      p.drawPoint(QPointF(14, 33));
      break;
  }
  return QIcon(pixmap);
}

// Only size and weight are set; colour and the other fields keep the style's defaults.
MovaroTextStyle sized(double size, std::optional<int> weight = std::nullopt) {
  MovaroTextStyle style;
  style.fontSize = size;
  style.weight = weight;
  return style;
}

}  // namespace

ConnectionCheckView::ConnectionCheckView(MovaroController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  headline_ = new MovaroText({}, text_styles::fixed(sized(17, 600)));
  headline_->setHeader(true);
  // The muted colour is looked up from the widget each time the style is resolved, so it follows
  // palette changes.
  promise_ = new MovaroText({}, [](const QWidget* w) {
    MovaroTextStyle style = sized(13);
    style.color = MovaroColors::of(w).textMuted;
    return style;
  });
  column->addWidget(headline_);
  column->addWidget(promise_);

  auto* rows = new QWidget;
  auto* rowsLayout = new QVBoxLayout(rows);
  rowsLayout->setContentsMargins(0, 0, 0, 0);
  rowsLayout->setSpacing(0);
  network_ = new MovaroRow({}, QString(), glyphIcon(Glyph::network));
  subscription_ = new MovaroRow({}, QString(), glyphIcon(Glyph::subscription));
  server_ = new MovaroRow({}, QString(), glyphIcon(Glyph::server));
  // The proxy row has no icon and no divider above it; refresh shows it only once the report is
  // finished.
  proxy_ = new MovaroRow({}, QString());
  rowsLayout->addWidget(network_);
  rowsLayout->addWidget(new MovaroDivider);
  rowsLayout->addWidget(subscription_);
  rowsLayout->addWidget(new MovaroDivider);
  rowsLayout->addWidget(server_);
  rowsLayout->addWidget(proxy_);
  card_ = new MovaroCard(rows, QMargins(), std::nullopt, true);
  column->addWidget(card_);

  button_ = new MovaroButton({}, {}, {}, false, true);
  column->addWidget(button_);
  // With no report yet, this first refresh shows the intro headline, every row as waiting and the
  // start label.
  refresh();
}

// Cancelling stops the running check so no report is delivered into a view being destroyed.
ConnectionCheckView::~ConnectionCheckView() { hold_.cancel(); }

void ConnectionCheckView::run() {
  // Any earlier run is cancelled first, so its reports cannot overwrite the new one.
  hold_.cancel();
  ConnectionCheckReport start;
  // Every row starts as running with an empty detail, so each reads as checking until the engine's
  // first report replaces this one.
  start.localNetwork = start.subscriptions = start.currentNode = start.proxy = CheckRow{CheckRowState::running, {}};
  start.pending = false;
  report_ = std::make_shared<const ConnectionCheckReport>(start);
  refresh();
  ConnectionCheckStream stream = controller_.runConnectionCheck();
  // The QPointer turns a report that arrives after the view is gone into a no-op.
  QPointer<ConnectionCheckView> self(this);
  hold_ = stream.listen({.onReport =
                                     [self](const CheckReportPtr& report) {
                                       if (self) self->onReport(report);
                                     },
                                 .onDone = {}});
}

void ConnectionCheckView::onReport(const CheckReportPtr& report) {
  // A null report is ignored and the last one stays shown.
  if (!report) return;
  report_ = report;
  refresh();
}

QString ConnectionCheckView::detail(const CheckRow* row) const {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  // No report yet, so every row reads as waiting.
  if (!row) return l10n->checkWaiting();
  switch (row->state) {
    case CheckRowState::waiting:
      return l10n->checkWaiting();
    case CheckRowState::running:
      return l10n->coreCheckChecking();
    case CheckRowState::passed:
    case CheckRowState::warning:
    case CheckRowState::failed:
    case CheckRowState::skipped:
      // A skipped row is settled: the engine's sentence says why it could not be judged.
      return l10n::MovaroL10n::coreText(this, row->detail);
  }
  // Reached only for a state outside the enumerators above.
  return l10n->checkWaiting();
}

void ConnectionCheckView::refresh() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const ConnectionCheckReport* report = report_.get();
  // The headline has three cases: checking while a report is unfinished, the report's translated
  // summary once finished, and the intro before any run.
  if (running()) {
    headline_->setText(l10n->checkRunning());
  } else if (done()) {
    headline_->setText(l10n::MovaroL10n::coreText(this, report->summary()));
  } else {
    headline_->setText(l10n->checkIntro());
  }
  promise_->setText(l10n->checkPromise());

  // Captured before the rows change so the accessibility event fires only when the description
  // really differs.
  const QString before = card_->accessibleDescription();
  network_->setTitle(l10n->checkRowNetwork());
  network_->setValue(detail(report ? &report->localNetwork : nullptr));
  subscription_->setTitle(l10n->checkRowSubscription());
  subscription_->setValue(detail(report ? &report->subscriptions : nullptr));
  server_->setTitle(l10n->checkRowServer());
  server_->setValue(detail(report ? &report->currentNode : nullptr));
  proxy_->setTitle(l10n->checkRowProxy());
  proxy_->setValue(detail(report ? &report->proxy : nullptr));
  proxy_->setVisible(done());

  // The card is a live region: its rows' texts form its description, and a change is sent
  // to assistive technology as such.
  QStringList lines;
  for (MovaroRow* row : {network_, subscription_, server_, proxy_}) {
    // The proxy line joins the description only when done, matching the row's visibility; a row
    // without a value contributes an empty text after the colon.
    if (row != proxy_ || done()) lines << row->title() + QStringLiteral(": ") + row->value().value_or(QString());
  }
  card_->setAccessibleName(l10n->checkTitle());
  card_->setAccessibleDescription(lines.join(QLatin1Char('\n')));
  if (before != card_->accessibleDescription() && QAccessible::isActive()) {
    QAccessibleEvent changed(card_, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
  }

  button_->setLabel(running() ? l10n->coreCheckChecking() : done() ? l10n->checkRerun() : l10n->checkStart());
  // No handler is given while running; otherwise pressing starts a new run, which cancels the old
  // subscription first.
  button_->setOnPressed(running() ? std::function<void()>() : [this] { run(); });
}

bool ConnectionCheckView::event(QEvent* event) {
  // The base handling runs first and its result is returned unchanged; refresh only adds to it.
  const bool result = QWidget::event(event);
  // The texts follow the catalogue of the window the view sits in.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange ||
      event->type() == QEvent::ParentChange || event->type() == QEvent::Show ||
      event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
    refresh();
  }
  return result;
}

QCoro::Task<> showConnectionCheck(QWidget* context, MovaroController& controller, LayoutProfile profile) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  // The view is made without a parent and handed to showMovaroSheet with the localized sheet
  // title.
  auto* view = new ConnectionCheckView(controller);
  auto task = showMovaroSheet<bool>(context, view, profile, l10n->checkTitle());
  // The sheet's bool result is awaited and dropped; this task finishes only when the sheet does.
  co_await std::move(task);
}

}  // namespace movaro
