/*
 * Validates and edits user routing rules keyed by domain. tryNormalize is the one gate: the text
 * is trimmed, must be ASCII, is lower-cased, and must be at most kMaxDomainLength graphemes and
 * match kDomainPattern. The other methods build on it and compare rules by suffix, so
 * "*.example.com" and "example.com" count as the same site. Edits return new lists; normalize and
 * upsert throw MovaroFailure for a bad domain, a duplicate suffix or a vanished id.
 */
#include "core/config/user_rule_book.h"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>
#include <QRegularExpression>
#include <QSet>
#include <nlohmann/json.hpp>

#include "core/model/apple_text.h"
#include "core/model/failure.h"
#include "core/model/user_messages.h"
#include "core/storage/canonical_json.h"

namespace movaro {

namespace {

const QRegularExpression& domainExpression() {
  // One per thread: the rule book also runs on background workers.
  thread_local const QRegularExpression expression(QString::fromUtf16(DefaultUserRuleBook::kDomainPattern));
  return expression;
}

bool isAscii(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() > 0x7F) return false;
  }
  return true;
}

QString suffixOfNormalized(const QString& domain) {
  return domain.startsWith(QLatin1String("*.")) ? domain.mid(2) : domain;
}

}  // namespace

std::optional<QString> DefaultUserRuleBook::tryNormalize(const QString& text) const {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  // Checked before lower-casing: a few non-ASCII letters lower-case to ASCII ones.
  if (trimmed.isEmpty() || !isAscii(trimmed)) return std::nullopt;
  const QString domain = trimmed.toLower();
  // The length is measured after lower-casing and in graphemes; for ASCII-only text this equals
  // the character count.
  if (AppleText::graphemeLength(domain) > kMaxDomainLength) return std::nullopt;
  if (!domainExpression().match(domain).hasMatch()) return std::nullopt;
  return domain;
}

NormalizedRuleDomain DefaultUserRuleBook::normalize(const QString& text) const {
  const auto domain = tryNormalize(text);
  if (!domain) throw MovaroFailure(FailureCode::invalidRuleDomain, invalidRuleDomainMessage());
  return NormalizedRuleDomain{*domain, suffixOfNormalized(*domain)};
}

std::optional<QString> DefaultUserRuleBook::suffixOf(const QString& text) const {
  const auto domain = tryNormalize(text);
  if (!domain) return std::nullopt;
  return suffixOfNormalized(*domain);
}

QList<UserRule> DefaultUserRuleBook::sanitize(const QList<UserRule>& rules) const {
  QList<UserRule> result;
  QSet<QString> seen;
  for (const UserRule& rule : rules) {
    const auto domain = tryNormalize(rule.domain);
    if (!domain) continue;
    const QString suffix = suffixOfNormalized(*domain);
    if (seen.contains(suffix)) continue;
    seen.insert(suffix);
    UserRule kept = rule;
    kept.domain = *domain;
    result.append(kept);
  }
  return result;
}

QList<UserRule> DefaultUserRuleBook::upsert(const QList<UserRule>& rules, const QString& domain,
                                            UserRuleAction action, const std::optional<QString>& id,
                                            const std::function<QString()>& newId) const {
  const NormalizedRuleDomain normalized = normalize(domain);
  const UserRule rule{id ? *id : newId(), normalized.text, action};
  for (const UserRule& other : rules) {
    // The rule being edited is skipped, so saving it unchanged, or switching it between "*.a.com"
    // and "a.com", is not a duplicate.
    if (other.id == rule.id) continue;
    if (suffixOf(other.domain) == normalized.suffix) {
      throw MovaroFailure(FailureCode::duplicateRule, QStringLiteral("这个网站已经有一条规则"));
    }
  }
  QList<UserRule> result = rules;
  // Without an id, the rule is appended with a fresh id from newId. With one, it replaces the rule
  // of that id in place, keeping its position.
  if (!id) {
    result.append(rule);
    return result;
  }
  for (UserRule& existing : result) {
    if (existing.id == *id) {
      existing = rule;
      return result;
    }
  }
  // An id that is no longer in the list is reported instead of being re-added.
  throw MovaroFailure(FailureCode::ruleRemoved, QStringLiteral("这条规则已被移除"));
}

QList<UserRule> DefaultUserRuleBook::remove(const QList<UserRule>& rules, const QString& id) const {
  QList<UserRule> result;
  for (const UserRule& rule : rules) {
    if (rule.id != id) result.append(rule);
  }
  return result;
}

// Same first-wins deduplication as sanitize, but only suffix and action are kept for the engine.
QList<SanitizedUserRule> DefaultUserRuleBook::sanitizedForConfig(const QList<UserRule>& rules) const {
  QList<SanitizedUserRule> result;
  QSet<QString> seen;
  for (const UserRule& rule : rules) {
    const auto suffix = suffixOf(rule.domain);
    if (!suffix || seen.contains(*suffix)) continue;
    seen.insert(*suffix);
    result.append(SanitizedUserRule{*suffix, rule.action});
  }
  return result;
}

// Only custom rules contribute; any other source signs as the empty array, so its signature
// ignores the stored rules. Each entry is a [suffix, action name] pair in sanitized order, encoded
// canonically so equal rule sets give equal text.
QString DefaultUserRuleBook::signature(UserRuleSource source, const QList<UserRule>& rules) const {
  nlohmann::json pairs = nlohmann::json::array();
  if (source == UserRuleSource::custom) {
    for (const SanitizedUserRule& rule : sanitizedForConfig(rules)) {
      pairs.push_back({rule.suffix.toStdString(), toName(rule.action).toStdString()});
    }
  }
  return canonicalJsonEncode(pairs);
}

QString DefaultUserRuleBook::newRuleId() {
  std::array<unsigned char, 8> bytes{};
  // A failed random source throws instead of producing an id.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return QStringLiteral("rule-") +
         QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()).toHex());
}

}  // namespace movaro
