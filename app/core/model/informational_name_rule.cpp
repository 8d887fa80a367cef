/*
 * Tells plan-information lines apart from server names. split cuts a name at its first colon-like
 * cluster into a label and a value, and isPlanLabel checks the label against a keyword list.
 */
#include "core/model/informational_name_rule.h"

#include "core/model/apple_text.h"

namespace movaro {

namespace {
bool isLabelSeparator(QStringView cluster) {
  // A separator is a cluster of exactly one code unit: the ASCII colon or one of three other colon
  // forms. A colon carrying a combining mark does not count.
  return cluster.size() == 1 && (cluster[0] == u':' || cluster[0] == u'\uFF1A' || cluster[0] == u'\uFE55' ||
                                 cluster[0] == u'\uFE13');
}
}  // namespace

const QStringList& InformationalNameRule::planKeywords() {
  static const QStringList keywords = {
      QStringLiteral("剩余流量"), QStringLiteral("套餐到期"), QStringLiteral("到期时间"),
      QStringLiteral("订阅到期"), QStringLiteral("过期时间"), QStringLiteral("距离下次重置"),
      QStringLiteral("重置剩余"), QStringLiteral("流量重置"), QStringLiteral("订阅链接"),
      QStringLiteral("剩余时间"), QStringLiteral("remaining traffic"), QStringLiteral("traffic reset"),
      QStringLiteral("reset in"), QStringLiteral("official site"),
  };
  return keywords;
}

std::optional<InformationalNameRule::Split> InformationalNameRule::split(const QString& name) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(name);
  if (trimmed.isEmpty()) return std::nullopt;
  const QList<int> bounds = AppleText::graphemeBoundaries(trimmed);
  for (qsizetype i = 0; i + 1 < bounds.size(); ++i) {
    const QStringView cluster = QStringView(trimmed).mid(bounds[i], bounds[i + 1] - bounds[i]);
    if (!isLabelSeparator(cluster)) continue;
    Split parts{AppleText::trimWhitespacesAndNewlines(trimmed.left(bounds[i])),
                AppleText::trimWhitespacesAndNewlines(trimmed.mid(bounds[i + 1]))};
    // Only the first separator decides. If either trimmed side is empty, the name is rejected
    // rather than retried at a later colon. For example, "剩余流量：12.5 GB" splits into the label
    // "剩余流量" and the value "12.5 GB".
    if (parts.label.isEmpty() || parts.value.isEmpty()) return std::nullopt;
    return parts;
  }
  return std::nullopt;
}

bool InformationalNameRule::isPlanLabel(const QString& label) {
  if (AppleText::graphemeLength(label) > kMaxLabelGraphemes) return false;
  // Lower-casing lets the English keywords match in any case, and a keyword may sit anywhere in
  // the label.
  const QString lower = label.toLower();
  for (const QString& keyword : planKeywords()) {
    if (lower.contains(keyword)) return true;
  }
  return false;
}

bool InformationalNameRule::matches(const QString& name) {
  const auto parts = split(name);
  return parts && isPlanLabel(parts->label);
}

}  // namespace movaro
