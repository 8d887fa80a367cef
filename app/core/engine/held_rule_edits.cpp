/*
 * Queues rule upserts and removals in call order, then replays them onto a stored rule list
 * through UserRuleBook, skipping each edit that throws and reporting its failure text.
 */
#include "core/engine/held_rule_edits.h"

#include <exception>

#include "core/async/detach.h"
#include "core/config/config_contracts.h"

namespace movaro {

void HeldRuleEdits::upsert(const UserRuleBook& book, UserRuleAction action, const QString& domain,
                           std::optional<QString> id, const std::function<QString()>& newId) {
  // Called so that an invalid domain raises now; its result is not kept, and the edit stores the
  // domain as given.
  book.normalize(domain);
  edits_.append(Upsert{action, domain, id, id ? QString() : newId()});
}

void HeldRuleEdits::remove(QString id) { edits_.append(Remove{std::move(id)}); }

QList<UserRule> HeldRuleEdits::replay(const UserRuleBook& book, QList<UserRule> stored,
                                      const std::function<void(const QString&)>& dropped) {
  // The queue is emptied before replaying, so a second replay applies nothing twice.
  const auto edits = std::exchange(edits_, {});
  for (const auto& edit : edits) {
    try {
      if (const auto* upsert = std::get_if<Upsert>(&edit)) {
        const QString fixedId = upsert->newId;
        // Returns the id fixed when the edit was held, so a new rule keeps the id its caller
        // already got.
        stored = book.upsert(stored, upsert->domain, upsert->action, upsert->id, [&fixedId] { return fixedId; });
      } else {
        stored = book.remove(stored, std::get<Remove>(edit).id);
      }
    } catch (...) {
      // A throwing edit leaves `stored` as it was before that edit, and replay goes on with the
      // next one.
      dropped(describeException(std::current_exception()));
    }
  }
  return stored;
}

}  // namespace movaro
