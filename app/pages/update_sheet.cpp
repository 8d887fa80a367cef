/*
 * Presents the update offer held in the controller's update state. Free functions turn that state
 * into a percentage, the sheet's title and the About page's version line. UpdateSheetBody draws
 * the body and showUpdateSheet opens the sheet and decides what happens once it closes. On each
 * state notification the body walks a cursor through its column, reusing each widget whose type
 * and bodyKind match the next one it wants and removing the rest, so progress updates keep focus
 * on the same widgets. AboutVersionLine shows the version and its status, starts a manual check on
 * a tap when nothing is on offer, opens the sheet when that check brings a prompt, and runs a
 * callback on a long press.
 */
#include "pages/update_sheet.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "l10n/app_language.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/save_notice.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/movaro_button.h"
#include "ui/focus_ring.h"
#include "ui/movaro_card.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"
#include "ui/section_label.h"

namespace movaro {

namespace {

constexpr qint64 kMiB = 1048576;

// Unlike the shared styleOf used elsewhere, this one takes only a size and an optional colour.
MovaroTextStyle styleOf(double size, std::optional<QColor> color = std::nullopt) {
  MovaroTextStyle style;
  style.fontSize = size;
  style.color = color;
  return style;
}

// "5.0" below 10 MiB, "50" from there on.
QString megabytes(qint64 bytes) {
  // For example, 5242880 bytes gives "5.0" and 52428800 bytes gives "50".
  const double mb = static_cast<double>(bytes) / kMiB;
  return bytes < 10 * kMiB ? QString::number(mb, 'f', 1) : QString::number(mb, 'f', 0);
}

// True when the state's phase is any of the listed phases.
bool hasPhase(const UpdateState& state, std::initializer_list<UpdatePhase> phases) {
  return std::find(phases.begin(), phases.end(), state.phase()) != phases.end();
}

// The title follows the controller's update state while the sheet is open.
class UpdateTitleSource final : public ChangeNotifier {
 public:
  // The title source is a child of the sheet body, so it and its listener registration in hold_
  // are destroyed with the body.
  UpdateTitleSource(MovaroController& controller, QObject* parent) : ChangeNotifier(parent) {
    hold_ = controller.update().listen([this](const auto&) { notifyListeners(); });
  }

 private:
  Registration hold_;
};

}  // namespace

int updatePercent(const UpdateState& state) {
  // Without an offer, or with a size of 0 or less, the result is 0 and nothing is divided by zero.
  const qint64 size = state.offer() ? state.offer()->release.size : 0;
  if (size <= 0) return 0;
  // The product is computed in 64 bits and clamped. For example, 30 MiB received of 120 MiB gives
  // 25, and receiving more than the stated size still shows 100.
  return static_cast<int>(std::clamp<qint64>(state.received() * 100 / size, 0, 100));
}

QString updateSheetTitle(const l10n::AppLocalizations& l10n, const UpdateState& state) {
  // The checks run in priority order: a handed-off install wins over permission, metered consent,
  // a missing offer and the ready or installing phases. Only what remains gets the "available"
  // title with its version.
  if (state.handedOff() == HandedOffInstall::installed) return l10n.updateInstalledTitle();
  if (state.handedOff() == HandedOffInstall::underWay) return l10n.updateInstalling();
  if (state.needsPermission()) return l10n.updatePermissionTitle();
  if (state.needsMeteredConsent()) return l10n.updateMeteredTitle();
  if (!state.offer()) return l10n.updateFailedTitle();
  if (hasPhase(state, {UpdatePhase::ready, UpdatePhase::installing})) return l10n.updateReadyTitle();
  return l10n.updateAvailableTitle(state.offer()->release.version);
}

QString aboutVersionLine(const l10n::AppLocalizations& l10n, const UpdateState& state, bool manual,
                         const QString& version) {
  // Stays empty when no case applies, and then the line is the bare version.
  std::optional<QString> status;
  const bool offer = state.offer().has_value();
  if (state.handedOff() == HandedOffInstall::installed) {
    status = l10n.updateInstalledTitle();
  } else if (state.phase() == UpdatePhase::downloading && offer) {
    status = l10n.aboutUpdateDownloading(QString::number(updatePercent(state)));
  } else if (state.phase() == UpdatePhase::ready && offer) {
    status = l10n.updateReadyTitle();
  } else if (state.phase() == UpdatePhase::installing) {
    status = l10n.updateInstalling();
  } else if (state.phase() == UpdatePhase::available && offer) {
    status = l10n.aboutUpdateAvailable(state.offer()->release.version);
  } else if (manual && state.checking()) {
    status = l10n.aboutUpdateChecking();
  } else if (manual && state.manualResult() == ManualCheckResult::upToDate) {
    status = l10n.aboutUpToDate();
  } else if (manual && state.manualResult() == ManualCheckResult::failed) {
    status = l10n.aboutCheckFailed();
  }
  // For example, version "1.2.0" with a status gives "1.2.0 · " followed by the status.
  return status ? version + QStringLiteral(" · ") + *status : version;
}

// --- the sheet's body ---

UpdateSheetBody::UpdateSheetBody(MovaroController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  // The column holds the view built by rebuild. The save notice sits after it, outside the column,
  // so truncate never removes it.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(12);
  column_ = new QVBoxLayout;
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  outer->addLayout(column_);
  // "Skip This Version" is kept with the settings: a refusal is told here, where it was chosen.
  saveNotice_ = new SaveNotice(controller_, SaveNotice::Covers::settings);
  outer->addWidget(saveNotice_);
  // Every change of update state rebuilds the view while the body exists; the registration ends
  // with hold_.
  hold_ = controller_.update().listen([this](const auto&) { rebuild(); });
  rebuild();
}

UpdateSheetBody::~UpdateSheetBody() = default;

QList<MovaroText*> UpdateSheetBody::texts() const {
  QList<MovaroText*> out;
  // Reads the texts in layout order, including the text inside the notes card and the section
  // heading's label, for callers that inspect the view.
  for (int i = 0; i < column_->count(); ++i) {
    QWidget* w = column_->itemAt(i)->widget();
    if (auto* text = qobject_cast<MovaroText*>(w)) out << text;
    if (auto* card = qobject_cast<MovaroCard*>(w)) out << qobject_cast<MovaroText*>(card->child());
    if (auto* label = qobject_cast<SectionLabel*>(w)) out << label->label();
  }
  return out;
}

QList<MovaroButton*> UpdateSheetBody::buttons() const {
  QList<MovaroButton*> out;
  for (int i = 0; i < column_->count(); ++i) {
    if (auto* button = qobject_cast<MovaroButton*>(column_->itemAt(i)->widget())) out << button;
  }
  return out;
}

// Removes everything from the cursor on: the rest of the previous view did not match.
void UpdateSheetBody::truncate() {
  // takeAt returns null once the cursor reaches the end, which ends the loop. Widgets are hidden
  // at once so they vanish before the deferred delete runs.
  while (QLayoutItem* item = column_->takeAt(cursor_)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

template <typename W>
W* UpdateSheetBody::reuse(int kind) {
  // Reuses only a widget of the same type whose bodyKind matches; any mismatch throws away
  // everything from the cursor on, so the rest of the view is built fresh.
  if (QLayoutItem* item = column_->itemAt(cursor_)) {
    auto* w = qobject_cast<W*>(item->widget());
    if (w && w->property("bodyKind").toInt() == kind) {
      ++cursor_;
      return w;
    }
  }
  truncate();
  return nullptr;
}

void UpdateSheetBody::addGap(int height) {
  if (QLayoutItem* item = column_->itemAt(cursor_)) {
    // A spacer of the same height is kept as it is; one of another height is removed along with
    // everything after it.
    if (QSpacerItem* spacer = item->spacerItem(); spacer && spacer->sizeHint().height() == height) {
      ++cursor_;
      return;
    }
  }
  truncate();
  column_->addSpacing(height);
  ++cursor_;
}

MovaroText* UpdateSheetBody::addText(const QString& text, bool small, bool danger) {
  // Encodes the style in the kind: 0 normal, 1 small, 2 danger, 3 small and danger. A reused line
  // therefore always has the right style.
  const int kind = (small ? 1 : 0) + (danger ? 2 : 0);
  if (auto* line = reuse<MovaroText>(kind)) {
    line->setText(text);
    return line;
  }
  auto* line = new MovaroText(text, [small, danger](const QWidget* w) {
    const MovaroColors& colors = MovaroColors::of(w);
    return styleOf(small ? 13 : 15, danger ? colors.danger : colors.text);
  });
  line->setProperty("bodyKind", kind);
  column_->addWidget(line);
  ++cursor_;
  return line;
}

MovaroButton* UpdateSheetBody::addButton(const QString& label, std::function<void()> action, bool primary) {
  if (auto* button = reuse<MovaroButton>(primary ? 1 : 0)) {
    button->setLabel(label);
    // The reused button takes the new action, so a view that changes only its callback keeps the
    // same widget and its focus.
    button->setOnPressed(std::move(action));
    return button;
  }
  auto* button = new MovaroButton(label, std::move(action), {}, false, primary);
  button->setProperty("bodyKind", primary ? 1 : 0);
  column_->addWidget(button);
  ++cursor_;
  return button;
}

void UpdateSheetBody::addNotes(const QString& heading, const QString& notes) {
  if (auto* label = reuse<SectionLabel>(0)) {
    label->label()->setText(heading);
  } else {
    label = new SectionLabel(heading);
    label->setProperty("bodyKind", 0);
    column_->addWidget(label);
    ++cursor_;
  }
  // The notes card is matched separately from its heading, so a changed heading keeps the card
  // when the card itself still matches.
  if (auto* card = reuse<MovaroCard>(0)) {
    static_cast<MovaroText*>(card->child())->setText(notes);
    notesCard_ = card;
    return;
  }
  // Notes come from the manifest: plain text, so nothing in them is taken for markup.
  auto* text = new MovaroText(notes, [](const QWidget* w) { return styleOf(15, MovaroColors::of(w).text); });
  // The MovaroText is handed to the card as its child; reuse later reaches it again through
  // card->child().
  notesCard_ = new MovaroCard(text, QMargins(16, 16, 16, 16), std::nullopt, true);
  notesCard_->setProperty("bodyKind", 0);
  column_->addWidget(notesCard_);
  ++cursor_;
}

void UpdateSheetBody::addErrorBlock(const l10n::AppLocalizations&, const UpdateState& state) {
  // Adds nothing without an error. Otherwise a 12 px gap and a small danger-coloured line of the
  // translated core text follow.
  if (!state.error()) return;
  addGap(12);
  error_ = addText(l10n::MovaroL10n::coreText(this, *state.error()), true, true);
}

// Closes the enclosing sheet with the result true.
void UpdateSheetBody::closeSheet() { closeMovaroSheet<bool>(this, true); }

void UpdateSheetBody::rebuild() {
  ++rebuilds_;
  // Remembers the language the view was built in, so event can tell when the window's catalogue
  // has changed.
  builtLanguage_ = l10n::appLanguageOf(this);
  QWidget* focused = QApplication::focusWidget();
  // The focused widget is taken before any widget is reused or removed, so the check after the
  // final truncate can tell whether focus was lost.
  const bool hadFocus = isAncestorOf(focused);
  // Widgets that match the previous view are updated in place, so that focus and assistive
  // technology stay on them while the progress changes.
  cursor_ = 0;
  notesCard_ = nullptr;
  error_ = nullptr;
  const auto l10n = l10n::MovaroL10n::l10n(this);
  // A snapshot of the state: every branch below reads this one value even if the state changes
  // during the build.
  const UpdateState state = *controller_.update().value();
  const bool forced = state.offer() && state.offer()->forced;
  // The lambdas capture a plain controller pointer; the ones that close the sheet also capture
  // this.
  MovaroController* controller = &controller_;

  if (state.handedOff() != HandedOffInstall::none) {
    // An install this copy did not start: nothing to offer, only what became of it.
    const bool installed = state.handedOff() == HandedOffInstall::installed;
    view_ = installed ? View::installed : View::underWay;
    addText(installed ? l10n->updateInstalledBody() : l10n->updateUnderWayBody(), false, false);
    addGap(20);
    addButton(l10n->commonGotIt(), [this] { closeSheet(); }, true);
  } else if (!state.offer()) {
    view_ = View::noOffer;
    if (state.error()) {
      addText(l10n::MovaroL10n::coreText(this, *state.error()), true, false);
      addGap(20);
    }
    addButton(l10n->commonGotIt(), [this] { closeSheet(); }, true);
  } else if (state.needsPermission()) {
    view_ = View::permission;
    addText(l10n->updatePermissionBody(), false, false);
    addErrorBlock(*l10n, state);
    addGap(20);
    addButton(l10n->updatePermissionOpen(), [controller] { controller->requestUpdateInstallPermission(); }, true);
    // A forced update offers no way to postpone it.
    if (!forced) {
      addGap(10);
      addButton(l10n->updateLater(), [this, controller] {
        controller->postponeUpdate();
        closeSheet();
      }, false);
    }
  } else if (state.needsMeteredConsent()) {
    view_ = View::metered;
    addText(l10n->updateMeteredBody(megabytes(state.offer()->release.size)), false, false);
    addGap(20);
    addButton(l10n->updateMeteredContinue(), [controller] { controller->confirmMeteredUpdateDownload(); }, true);
    addGap(10);
    // Cancel here only tells the controller; the state notification that follows rebuilds the
    // view.
    addButton(l10n->commonCancel(), [controller] { controller->cancelMeteredUpdateDownload(); }, false);
  } else {
    view_ = View::offer;
    const UpdateRelease& release = state.offer()->release;
    const bool downloading = state.phase() == UpdatePhase::downloading;
    const bool installing = state.phase() == UpdatePhase::installing;
    // The version line appears only once the download is ready or installing.
    if (hasPhase(state, {UpdatePhase::ready, UpdatePhase::installing})) {
      addText(l10n->updateVersionLine(release.version), false, false);
      addGap(12);
    }
    if (forced) {
      addText(l10n->updateForcedHint(), false, false);
      addGap(12);
    }
    // Notes are picked for the window's language; without notes for it, neither the heading nor
    // the card is added.
    if (const auto notes = UpdatePolicy::notesFor(release.notes, codeOf(l10n::appLanguageOf(this)))) {
      addNotes(l10n->updateNotesHeading(), *notes);
    }
    addErrorBlock(*l10n, state);
    // Puts a gap between the text above and the button only when something was added above it.
    if (cursor_ > 0) addGap(20);
    // Downloading shows the percentage, for example "25" from updatePercent. An earlier error
    // turns the primary label into a retry.
    const QString primary = installing    ? l10n->updateInstalling()
                            : downloading ? l10n->updateDownloading(QString::number(updatePercent(state)))
                            : !state.error() ? l10n->updateNow()
                                             : l10n->updateRetry();
    addButton(primary,
              downloading || installing ? std::function<void()>() : [controller] { controller->startUpdate(); },
              true);
    if (downloading && !forced) {
      addGap(10);
      addButton(l10n->updateDownloadInBackground(), [this, controller] {
        controller->backgroundUpdateDownload();
        closeSheet();
      }, false);
    }
    // Later and Ignore are offered only while nothing is under way and the update is not forced.
    if (!downloading && !installing && !forced) {
      addGap(10);
      addButton(l10n->updateLater(), [this, controller] {
        controller->postponeUpdate();
        closeSheet();
      }, false);
      addGap(10);
      addButton(l10n->updateIgnore(), [this, controller] {
        // The sheet stays open when the choice could not be saved, so that its notice is seen.
        controller->ignoreUpdate([body = QPointer<UpdateSheetBody>(this), controller] {
          if (body && !controller->settingsUnsaved()) body->closeSheet();
        });
      }, false);
    }
  }
  // Removes whatever the previous view had beyond what this one rebuilt.
  truncate();
  // Keyboard users keep their place: a focused widget that went away hands focus to the first
  // enabled button of the new view.
  if (hadFocus && (!focused || !isAncestorOf(focused) || !focused->isEnabled() || !focused->isVisible())) {
    for (MovaroButton* button : buttons()) {
      if (button->isEnabled()) {
        button->setFocus();
        break;
      }
    }
  }
}

bool UpdateSheetBody::event(QEvent* event) {
  // The base handler runs first, so the body has its new parent, palette or visibility before the
  // language is compared.
  const bool result = QWidget::event(event);
  // Texts come from the catalogue of the window the body ends up in.
  if (event->type() == QEvent::LanguageChange ||
      ((event->type() == QEvent::Show || event->type() == QEvent::ParentChange ||
        event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) &&
       l10n::appLanguageOf(this) != builtLanguage_)) {
    rebuild();
  }
  return result;
}

QCoro::Task<> showUpdateSheet(QWidget* context, MovaroController& controller, LayoutProfile profile,
                              bool unprompted) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  const UpdateState now = *controller.update().value();
  // A forced offer makes the sheet impossible to dismiss; a barrier tap never dismisses it, forced
  // or not.
  const bool forced = now.offer() && now.offer()->forced;
  auto* body = new UpdateSheetBody(controller);
  auto* titles = new UpdateTitleSource(controller, body);
  MovaroSheetOptions options;
  options.dismissible = !forced;
  options.barrierDismissible = false;
  options.titleListenable = titles;
  // Only an unprompted opening passes the controller's scheduler in the options.
  if (unprompted) options.unprompted = &controller.scheduler();
  QPointer<QWidget> where(context);
  MovaroController* owner = &controller;
  // The title is worked out again from live state; the QPointer lets the localisation lookup see a
  // context that has gone.
  options.titleOf = [where, owner] {
    const auto l10n = l10n::MovaroL10n::l10n(where);
    return updateSheetTitle(*l10n, *owner->update().value());
  };
  // Watches the controller, so nothing touches it once it is destroyed while the sheet is still
  // open.
  QPointer<MovaroController> alive(&controller);
  auto task = showMovaroSheet<bool>(context, body, profile, updateSheetTitle(*l10n, now), std::move(options));
  co_await std::move(task);
  // However it closed, also with its window gone; not once the application is shutting down.
  if (!alive) co_return;
  const UpdateState after = *controller.update().value();
  const bool forcedNow = after.offer() && after.offer()->forced;
  // A forced offer or a running install is left alone.
  if (forcedNow || after.phase() == UpdatePhase::installing) co_return;
  // Closing during a download moves it to the background. Otherwise, when no prompt is pending,
  // the offer is postponed.
  if (after.phase() == UpdatePhase::downloading) {
    controller.backgroundUpdateDownload();
  } else if (!after.prompt()) {
    controller.postponeUpdate();
  }
}

// --- the version line ---

namespace {

class VersionLineAccessible final : public QAccessibleWidget {
 public:
  // Exposed as a button named by its label's text, with press and long-press actions.
  explicit VersionLineAccessible(AboutVersionLine* w) : QAccessibleWidget(w, QAccessible::Button) {}
  AboutVersionLine* line() const { return static_cast<AboutVersionLine*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return line()->label()->text();
    return QAccessibleWidget::text(t);
  }
  // Lets assistive technology trigger the long press, which has no other path than holding the
  // pointer.
  QStringList actionNames() const override { return {pressAction(), longPressActionName()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) line()->tap();
    if (name == longPressActionName()) line()->longPress();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  static QString longPressActionName() { return QStringLiteral("Long press"); }
  // Reports no children, so the label inside is not read as a separate element.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* versionLineFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("movaro::AboutVersionLine") && object && object->isWidgetType()) {
    return new VersionLineAccessible(static_cast<AboutVersionLine*>(object));
  }
  return nullptr;
}

}  // namespace

AboutVersionLine::AboutVersionLine(MovaroController& controller, LayoutProfile profile,
                                   std::function<void()> onLongPress, QWidget* parent)
    : QAbstractButton(parent), controller_(controller), profile_(profile), onLongPress_(std::move(onLongPress)) {
  // The function-local static installs the factory once per process, for all version lines.
  static const bool installed = [] {
    QAccessible::installFactory(versionLineFactory);
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // The style is read again each time the text is styled, so the accent colour follows
  // actionable() as the update state changes.
  label_ = new MovaroText({}, [this](const QWidget* w) {
    const MovaroColors& colors = MovaroColors::of(w);
    return styleOf(13, actionable() ? colors.accent : colors.text);
  }, this);
  label_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Passes presses through to the line, which handles long presses itself.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  hold_ = controller_.update().listen([this](const auto& state) { onUpdate(*state); });
  refresh();
}

AboutVersionLine::~AboutVersionLine() {
  // Registration and timer end first, so no notification or pending long press reaches a
  // half-destroyed line.
  hold_ = {};
  pressTimer_.cancel();
  // A manual result belongs to the line that asked.
  if (manual_) controller_.clearUpdateCheckResult();
}

// Accent only while an offer is available or ready, that is when a tap would open the sheet.
bool AboutVersionLine::actionable() const {
  const UpdateState& state = *controller_.update().value();
  return state.offer() && hasPhase(state, {UpdatePhase::available, UpdatePhase::ready});
}

void AboutVersionLine::refresh() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const QString text = aboutVersionLine(*l10n, *controller_.update().value(), manual_, controller_.appVersion());
  label_->setText(text);
  // The same text goes to the label, the button text and the accessible name, so every reader sees
  // one value.
  setText(text);
  setAccessibleName(text);
  label_->update();
  // A new text can wrap to another height, so the layout is told to ask again.
  updateGeometry();
}

void AboutVersionLine::tap() {
  // Taps do nothing where updates are not supported.
  if (!controller_.updateSupported()) return;
  const UpdateState& state = *controller_.update().value();
  // With nothing on offer, a tap starts a manual check. manual_ is set before refresh, so the line
  // shows the checking status at once.
  if (!state.offer() || state.phase() == UpdatePhase::idle) {
    manual_ = true;
    refresh();
    controller_.checkForUpdates();
    return;
  }
  open(false);
}

void AboutVersionLine::longPress() {
  if (onLongPress_) onLongPress_();
}

void AboutVersionLine::onUpdate(const UpdateState& state) {
  refresh();
  // Opens the sheet only for a check this line started, only once a prompt exists, and never on
  // top of an open sheet.
  if (manual_ && state.prompt() && !sheetOpen_) {
    controller_.updatePromptShown();
    // The check's answer, not the tap, opens it.
    open(true);
  }
}

void AboutVersionLine::open(bool unprompted) {
  // At most one sheet per line: further calls return until the sheet closes.
  if (sheetOpen_) return;
  sheetOpen_ = true;
  QPointer<AboutVersionLine> self(this);
  auto run = [](QPointer<AboutVersionLine> self, QWidget* context, MovaroController* controller,
                LayoutProfile profile, bool unprompted) -> QCoro::Task<> {
    auto task = showUpdateSheet(context, *controller, profile, unprompted);
    co_await std::move(task);
    // The line may be destroyed while the sheet is open; the QPointer keeps the flag from being
    // written then.
    if (self) self->sheetOpen_ = false;
  };
  detach(run(self, this, &controller_, profile_, unprompted));
}

void AboutVersionLine::cancelHold() { pressTimer_.cancel(); }

// Width is the label's preferred width plus 4 px padding on each side; height is measured at a
// nominal 240 px width.
QSize AboutVersionLine::sizeHint() const { return {label_->sizeHint().width() + 8, heightForWidth(240)}; }

// Measures the label at the inner width (at least 1 px) and adds the 8 px of padding back.
int AboutVersionLine::heightForWidth(int width) const { return label_->heightForWidth(std::max(1, width - 8)) + 8; }

void AboutVersionLine::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  label_->setGeometry(4, 4, std::max(1, width() - 8), std::max(1, height() - 8));
}

void AboutVersionLine::paintEvent(QPaintEvent*) {
  // Only the focus ring is painted; the label child draws the text.
  if (!focus_ring::shows(this)) return;
  QPainter p(this);
  focus_ring::paint(p, QRectF(rect()), 7, MovaroColors::of(this).accent);
}

void AboutVersionLine::mousePressEvent(QMouseEvent* event) {
  // Other buttons are ignored and do not reach the base button.
  if (event->button() != Qt::LeftButton) return;
  longPressed_ = false;
  QPointer<AboutVersionLine> self(this);
  // Each left press restarts the long-press timer; the QPointer guards against the line being
  // destroyed before it fires.
  pressTimer_ = controller_.scheduler().singleShot(std::chrono::milliseconds(kLongPressMs), [self] {
    if (!self) return;
    self->longPressed_ = true;
    self->longPress();
  });
  event->accept();
}

void AboutVersionLine::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  cancelHold();
  // A release inside the line after a short hold taps; a release after a long press, or outside
  // the line, does nothing.
  if (!longPressed_ && rect().contains(event->position().toPoint())) tap();
  longPressed_ = false;
  event->accept();
}

void AboutVersionLine::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    // Keys tap on the press, not the release, and auto-repeat is ignored, so holding Enter opens
    // at most one sheet.
    if (!event->isAutoRepeat()) tap();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void AboutVersionLine::keyReleaseEvent(QKeyEvent* event) {
  // Space release is consumed as well as its press, so the base button's own Space handling never
  // runs.
  if (event->key() == Qt::Key_Space) {
    event->accept();
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

bool AboutVersionLine::event(QEvent* event) {
  const bool result = QAbstractButton::event(event);
  // Reparenting, language, palette or font changes can alter the text or its colour, so the line
  // is refreshed.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::LanguageChange ||
      event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
    refresh();
  }
  // Repaints on focus changes so the focus ring appears and disappears.
  if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) update();
  return result;
}

}  // namespace movaro
