#pragma once

#include <QList>
#include <QWidget>
#include <optional>

#include <QCoro/QCoroTask>

#include "ui/coalesced_call.h"
#include "models/movaro_models.h"
#include "pages/sheet_form.h"
#include "ui/layout_profile.h"

class QLineEdit;
class QVBoxLayout;

namespace movaro {

class MovaroButton;
class MovaroController;
class MovaroRow;
template <typename T>
class MovaroSegment;
class MovaroText;
class SaveNotice;

// The form of one site rule: domain, action, error lines, save and (for an existing rule) delete.
class RuleEditor : public QWidget {
  Q_OBJECT

 public:
  RuleEditor(MovaroController& controller, std::optional<SiteRule> rule, QWidget* parent = nullptr);

  void save();

  QLineEdit* domainField() const { return domain_; }
  MovaroSegment<RuleAction>* actionChoice() const { return action_; }
  MovaroButton* saveButton() const { return save_; }
  // None for a new rule.
  MovaroButton* deleteButton() const { return delete_; }
  MovaroText* fieldError() const { return form_.fieldError(); }
  MovaroText* formError() const { return form_.formError(); }

 private:
  MovaroController& controller_;
  std::optional<SiteRule> rule_;
  QLineEdit* domain_;
  MovaroSegment<RuleAction>* action_;
  RuleAction chosen_ = RuleAction::proxy;
  MovaroButton* save_;
  MovaroButton* delete_ = nullptr;
  SheetForm form_;
};

// The rules sheet's body: the source choice and, for custom rules, the list of site rules.
class RulesContent : public QWidget {
  Q_OBJECT

 public:
  RulesContent(MovaroController& controller, LayoutProfile profile, QWidget* parent = nullptr);

  // Shows the controller's state; rows are made, changed or removed only for the rules that changed.
  void refresh();
  // Opens the editor for `rule`, or for a new rule.
  QCoro::Task<> edit(std::optional<SiteRule> rule);

  MovaroSegment<RuleSource>* sourceChoice() const { return source_; }
  MovaroText* globalHint() const { return globalShown_ ? globalHint_ : nullptr; }
  // None while the other source is chosen.
  QWidget* systemSection() const { return systemShown_ ? system_ : nullptr; }
  // The one row of the default rules: a trailing icon and no action.
  MovaroRow* defaultRow() const { return defaultRow_; }
  QWidget* siteSection() const { return systemShown_ ? nullptr : site_; }
  const QList<MovaroRow*>& ruleRows() const { return ruleRows_; }
  MovaroRow* addRow() const { return add_; }
  // Says why the rules or the rule source shown are not saved; hidden while all is saved.
  SaveNotice* saveNotice() const { return saveNotice_; }

 private:
  struct ShownRule {
    SiteRule rule;
    MovaroRow* row;
    QWidget* divider;
  };

  void scheduleRefresh();
  void syncRules();
  ShownRule rowFor(const SiteRule& rule);
  void editShown(const QString& id);

  MovaroController& controller_;
  LayoutProfile profile_;
  CoalescedCall refreshCall_;
  MovaroSegment<RuleSource>* source_;
  MovaroText* globalHint_;
  SaveNotice* saveNotice_;
  bool globalShown_ = false;
  QWidget* system_;
  QWidget* site_;
  bool systemShown_ = true;
  QVBoxLayout* rulesLayout_;
  QList<ShownRule> shown_;
  QList<MovaroRow*> ruleRows_;
  QString proxyText_;
  QString directText_;
  MovaroRow* add_;
  MovaroRow* defaultRow_;
};

QCoro::Task<> showRulesSheet(QWidget* context, MovaroController& controller, LayoutProfile profile);

}  // namespace movaro
