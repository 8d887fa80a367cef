#pragma once

#include <functional>
#include <optional>
#include <variant>

#include <QList>
#include <QString>

#include "core/model/rules.h"

namespace movaro {

class UserRuleBook;

// Rule edits made before the stored rules were read at start. Applying them to the still empty
// list would make the first write replace every stored rule, so they wait and are replayed in
// order on the stored rules.
class HeldRuleEdits {
 public:
  // Checks the domain at once (raises MovaroFailure) and keeps the edit; a new rule gets its id
  // now, so that the caller can refer to it.
  void upsert(const UserRuleBook& book, UserRuleAction action, const QString& domain, std::optional<QString> id,
              const std::function<QString()>& newId);
  void remove(QString id);
  bool isEmpty() const { return edits_.isEmpty(); }

  // `stored` with every held edit applied in order; an edit that fails now is handed to
  // `dropped` with its failure text and left out. Forgets the edits.
  QList<UserRule> replay(const UserRuleBook& book, QList<UserRule> stored,
                         const std::function<void(const QString&)>& dropped);

 private:
  struct Upsert {
    UserRuleAction action;
    QString domain;
    std::optional<QString> id;
    QString newId;
  };
  struct Remove {
    QString id;
  };
  QList<std::variant<Upsert, Remove>> edits_;
};

}  // namespace movaro
