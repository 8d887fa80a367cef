/*
 * Holds the rules sheet's two parts: the form for one site rule and the body that lists the rules.
 * The editor checks the domain, hands the rule to the controller and closes its sheet once the
 * save succeeds. The body keeps no rule state of its own. Every controller notification schedules
 * one `refresh`, which reads the source, the mode and the rules back from the controller.
 * `syncRules` then makes, moves, retitles or deletes rows by rule id, so rows that did not change
 * keep their widgets and the keyboard focus. `edit` and `showRulesSheet` open sheets as coroutines
 * that wait until the sheet closes.
 */
#include "pages/rules_sheet.h"

#include <algorithm>

#include <QApplication>
#include <QBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

#include "core/async/detach.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/save_notice.h"
#include "pages/sheet_form.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/list_keys.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/section_label.h"
#include "ui/small_glyph.h"

namespace movaro {

RuleEditor::RuleEditor(MovaroController& controller, std::optional<SiteRule> rule, QWidget* parent)
    : QWidget(parent), controller_(controller), rule_(std::move(rule)), form_(this) {
  // Looks the texts up through the parent when one is given, else through the editor itself;
  // `edit` passes a parent for just this reason.
  const auto l10n = l10n::MovaroL10n::l10n(parent ? parent : this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new MovaroText(
      l10n->ruleDomain(), [](const QWidget* w) { return styleOf(13, 600, MovaroColors::of(w).text); }));
  domain_ = new QLineEdit;
  domain_->setAccessibleName(l10n->ruleDomain());
  domain_->setPlaceholderText(QStringLiteral("example.com"));
  // Only an existing rule fills the field; a new rule starts empty, with the placeholder showing.
  if (rule_) domain_->setText(rule_->domain);
  // Enter in the field runs the same `save` as the button, validation included.
  SheetForm::submitOnEnter(domain_, [this] { save(); });
  column->addWidget(domain_);
  column->addWidget(form_.fieldErrorLine());
  column->addWidget(new SectionLabel(l10n->connectionMethod()));
  action_ = new MovaroSegment<RuleAction>(
      {{RuleAction::proxy, l10n->ruleProxy()}, {RuleAction::direct, l10n->ruleDirect()}},
      rule_ ? rule_->action : RuleAction::proxy, [this](RuleAction chosen) {
        // Records the choice for `save` and moves the segment's selection to it.
        chosen_ = chosen;
        action_->setValue(chosen);
      });
  // Seeded from the segment, so a save without any tap uses the rule's own action, or proxy for a
  // new rule.
  chosen_ = action_->value();
  column->addWidget(action_);
  column->addWidget(form_.formErrorLine());
  save_ = new MovaroButton(l10n->ruleSave(), [this] { save(); }, {}, false, true);
  column->addWidget(save_);
  if (rule_) {
    // Only an existing rule gets this button; deleting removes the rule by id and closes the sheet
    // without going through the form's checks.
    delete_ = new MovaroButton(l10n->ruleDelete(), [this] {
      controller_.removeRule(rule_->id);
      closeMovaroSheet(this, true);
    }, {}, true, false);
    column->addWidget(delete_);
  }
}

void RuleEditor::save() {
  const QString domain = domain_->text();
  // `validateRuleDomain` runs inside `checkField`; when it fails, nothing reaches the controller
  // and the sheet stays open.
  if (!form_.checkField([&] { validateRuleDomain(domain); })) return;
  const bool saved = form_.save([&] {
    // An existing rule passes its id, so the controller updates that rule; a new rule passes none.
    controller_.upsertRule(chosen_, domain, rule_ ? std::optional<QString>(rule_->id) : std::nullopt);
  });
  // The sheet closes only when `form_.save` reports success; otherwise the form's error line stays
  // in view.
  if (saved) closeMovaroSheet(this, true);
}

RulesContent::RulesContent(MovaroController& controller, LayoutProfile profile, QWidget* parent)
    : QWidget(parent), controller_(controller), profile_(profile) {
  const auto l10n = l10n::MovaroL10n::l10n(parent ? parent : this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // The segment writes straight to the controller; `refresh` sets its value back from the
  // controller after each change.
  source_ = new MovaroSegment<RuleSource>(
      {{RuleSource::system, l10n->rulesSystem()}, {RuleSource::custom, l10n->rulesCustom()}}, controller_.ruleSource(),
      [this](RuleSource source) { controller_.setRuleSource(source); });
  column->addWidget(source_);
  globalHint_ = new MovaroText(l10n->rulesGlobalHint(), muted(12));
  column->addWidget(globalHint_);
  // The rule source is a setting; the rules are saved state.
  saveNotice_ = new SaveNotice(controller_, SaveNotice::Covers::both);
  column->addWidget(saveNotice_);

  system_ = new QWidget;
  auto* system = sheetSection(system_, l10n->rulesSystemSection());
  // The default row has no tap action; its only content is the title and a trailing check glyph.
  defaultRow_ = new MovaroRow(l10n->rulesUseDefault(), std::nullopt, {}, {}, new SmallGlyph(SmallGlyph::Shape::check));
  system->addWidget(new MovaroCard(defaultRow_, QMargins(0, 0, 0, 0)));
  system->addWidget(new MovaroText(l10n->rulesDefaultHint(), muted(12)));
  column->addWidget(system_);

  site_ = new QWidget;
  auto* site = sheetSection(site_, l10n->rulesSiteSection());
  auto* list = new QWidget;
  rulesLayout_ = new QVBoxLayout(list);
  rulesLayout_->setContentsMargins(0, 0, 0, 0);
  rulesLayout_->setSpacing(0);
  // `detach` starts the editor's coroutine without waiting for it, so the tap returns at once.
  add_ = new MovaroRow(l10n->ruleAdd(), std::nullopt, plusIcon(), [this] { detach(edit(std::nullopt)); });
  rulesLayout_->addWidget(add_);
  ListKeys::install(list);
  site->addWidget(new MovaroCard(list, QMargins(0, 0, 0, 0)));
  site->addWidget(new MovaroText(l10n->rulesSiteHint(), muted(12)));
  column->addWidget(site_);

  // Each controller change schedules one refresh; the direct call fills the sheet before it is
  // first shown.
  connect(&controller_, &ChangeNotifier::changed, this, &RulesContent::scheduleRefresh);
  refresh();
}

void RulesContent::scheduleRefresh() {
  refreshCall_.request(this, [this] { refresh(); });
}

void RulesContent::refresh() {
  // Clears the pending request first, whether `refresh` was reached through the schedule or called
  // directly.
  refreshCall_.done();
  source_->setValue(controller_.ruleSource());
  // The hint appears only in global mode. Exactly one of the system and site sections is visible
  // at a time.
  globalShown_ = controller_.mode() == ProxyMode::global;
  globalHint_->setVisible(globalShown_);
  systemShown_ = controller_.ruleSource() == RuleSource::system;
  system_->setVisible(systemShown_);
  site_->setVisible(!systemShown_);
  syncRules();
}

RulesContent::ShownRule RulesContent::rowFor(const SiteRule& rule) {
  // The action text comes from `proxyText_`/`directText_`, which `syncRules` sets before it calls
  // this. The tap captures only the id, so the editor opens with the rule as it is at tap time.
  auto* row = new MovaroRow(rule.domain, rule.action == RuleAction::proxy ? proxyText_ : directText_, {},
                            [this, id = rule.id] { editShown(id); });
  return ShownRule{rule, row, new MovaroDivider};
}

void RulesContent::editShown(const QString& id) {
  // An id that is no longer shown opens nothing.
  for (const ShownRule& shown : shown_) {
    if (shown.rule.id == id) {
      detach(edit(shown.rule));
      return;
    }
  }
}

void RulesContent::syncRules() {
  // Called on every change of the controller (traffic, phase, latencies): most leave the rules alone.
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const QList<SiteRule>& rules = controller_.rules();
  // A language change alters these texts; the flag forces every row's value to be rewritten even
  // when the rules are equal.
  const bool textsChanged = l10n->ruleProxy() != proxyText_ || l10n->ruleDirect() != directText_;
  // Same count and equal rules in the same order mean nothing to do.
  if (!textsChanged && rules.size() == shown_.size() &&
      std::equal(rules.begin(), rules.end(), shown_.begin(),
                 [](const SiteRule& rule, const ShownRule& shown) { return rule == shown.rule; })) {
    return;
  }
  proxyText_ = l10n->ruleProxy();
  directText_ = l10n->ruleDirect();

  QHash<QString, qsizetype> before;
  before.reserve(shown_.size());
  // Maps each shown rule's id to its old index, e.g. shown [a, b, c] gives {a: 0, b: 1, c: 2}.
  for (qsizetype i = 0; i < shown_.size(); ++i) before.insert(shown_[i].rule.id, i);
  QList<bool> kept(shown_.size(), false);
  QList<ShownRule> next;
  next.reserve(rules.size());
  for (const SiteRule& rule : rules) {
    const qsizetype at = before.value(rule.id, -1);
    // An unknown id gets a new row. So does a repeated id in the rules, so that one widget never
    // stands twice in the list.
    if (at < 0 || kept[at]) {
      next.append(rowFor(rule));
      continue;
    }
    kept[at] = true;
    // Copies the old entry, keeping its row and divider. Only a changed title or value is pushed
    // to the row. For rules [c, a], c reuses index 2 and a index 0; `kept` ends [true, false,
    // true], and b's row is deleted below.
    ShownRule shown = shown_[at];
    if (shown.rule.domain != rule.domain) shown.row->setTitle(rule.domain);
    if (textsChanged || shown.rule.action != rule.action) {
      shown.row->setValue(rule.action == RuleAction::proxy ? proxyText_ : directText_);
    }
    shown.rule = rule;
    next.append(shown);
  }

  // Rows and their dividers stand in pairs before the add row; only new or moved pairs are placed.
  QList<qsizetype> placed;
  for (qsizetype i = 0; i < next.size(); ++i) {
    const ShownRule& shown = next[i];
    const int index = static_cast<int>(2 * i);
    // A pair whose row already stands at index 2i stays. Otherwise both widgets are taken out and
    // inserted at 2i and 2i + 1; for a new row the removals find nothing. With the old layout a,
    // b, c, add and the rules [c, a], c moves to the front, and a, already at index 2, stays.
    if (QLayoutItem* item = rulesLayout_->itemAt(index); item && item->widget() == shown.row) continue;
    rulesLayout_->removeWidget(shown.row);
    rulesLayout_->removeWidget(shown.divider);
    rulesLayout_->insertWidget(index, shown.row);
    rulesLayout_->insertWidget(index + 1, shown.divider);
    placed.append(i);
  }
  // Tab follows the list: a row made or moved now goes after the one above it, the add row after the last.
  for (const qsizetype i : placed) {
    // The first row follows the last cell of the source segment.
    QWidget::setTabOrder(i > 0 ? static_cast<QWidget*>(next[i - 1].row) : source_->cell(source_->count() - 1),
                         next[i].row);
  }
  // `placed` is non-empty only when `next` is, so `next.last()` exists here.
  if (!placed.isEmpty()) QWidget::setTabOrder(next.last().row, add_);

  // The row that had the keyboard hands it to the row now in its place.
  QWidget* focus = QApplication::focusWidget();
  for (qsizetype i = 0; i < shown_.size(); ++i) {
    if (kept[i]) continue;
    const ShownRule& gone = shown_[i];
    if (focus && (gone.row == focus || gone.row->isAncestorOf(focus))) {
      // The heir is the new row at the same index, clamped to the last row, or the add row when no
      // rules remain. Removing the third of three rules moves focus to index min(2, 1) = 1.
      QWidget* heir = next.isEmpty() ? static_cast<QWidget*>(add_) : next[std::min(i, next.size() - 1)].row;
      heir->setFocus(Qt::OtherFocusReason);
    }
    // Deleted only after focus has moved away, so the keyboard is never left on a deleted widget.
    delete gone.row;
    delete gone.divider;
  }

  shown_ = std::move(next);
  ruleRows_.clear();
  ruleRows_.reserve(shown_.size());
  // `ruleRows_` mirrors `shown_` in list order for the `ruleRows` accessor.
  for (const ShownRule& shown : shown_) ruleRows_.append(shown.row);
}

QCoro::Task<> RulesContent::edit(std::optional<SiteRule> rule) {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  // Made with `this` as parent so the constructor finds its texts, then unparented before the
  // sheet takes it.
  auto* editor = new RuleEditor(controller_, rule, this);
  editor->setParent(nullptr);
  auto task = showMovaroSheet<bool>(this, editor, profile_, rule ? l10n->ruleEdit() : l10n->ruleAdd());
  // The sheet's bool result is not used; the editor itself has already saved or deleted.
  co_await std::move(task);
}

QCoro::Task<> showRulesSheet(QWidget* context, MovaroController& controller, LayoutProfile profile) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  // Same pattern as `edit`: parented to `context` for the texts, then handed to the sheet without
  // a parent.
  auto* content = new RulesContent(controller, profile, context);
  content->setParent(nullptr);
  auto task = showMovaroSheet<bool>(context, content, profile, l10n->rulesTitle());
  co_await std::move(task);
}

}  // namespace movaro
