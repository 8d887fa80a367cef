/*
 * Normalizes a rule domain through the default user rule book and throws a validation exception
 * when normalization yields nothing.
 */
#include "core/config/user_rule_book.h"
#include "core/model/user_messages.h"
#include "models/movaro_models.h"

namespace movaro {

QString validateRuleDomain(const QString& text) {
  if (auto domain = DefaultUserRuleBook().tryNormalize(text)) return *domain;
  throw MovaroValidationException(invalidRuleDomainMessage());
}

}  // namespace movaro
