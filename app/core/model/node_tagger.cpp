/*
 * Gives each raw node name a unique tag, in input order. The trimmed name, or a fixed default when
 * it is blank, is used as it is the first time. Later repeats get " (n)" suffixes. Every tag
 * handed out joins the taken set, so no later name can reuse it.
 */
#include "core/model/node_tagger.h"

#include <QHash>

#include "core/model/apple_text.h"

namespace movaro {

QStringList NodeTagger::assignTags(const QStringList& names, const QSet<QString>& reserving) {
  // The engine's own outbound names are never node tags.
  QSet<QString> taken = {QStringLiteral("proxy"), QStringLiteral("DIRECT"), QStringLiteral("REJECT"),
                         QStringLiteral("REJECT-DROP"), QStringLiteral("GLOBAL")};
  taken.unite(reserving);
  QHash<QString, int> counts;
  QStringList tags;
  tags.reserve(names.size());
  for (const QString& name : names) {
    QString base = AppleText::trimWhitespaces(name);
    if (base.isEmpty()) base = QStringLiteral("线路");
    // counts keeps the last suffix number used for each base, so ["A", "A", "A"] gives "A", "A
    // (2)", "A (3)"; the second and later uses start counting at 2.
    int number = counts.value(base, 0);
    auto suffixed = [&base](int n) { return base + QStringLiteral(" (") + QString::number(n) + u')'; };
    QString candidate;
    if (number == 0) {
      candidate = base;
      number = 1;
    } else {
      number += 1;
      candidate = suffixed(number);
    }
    // Skips numbers whose text is already taken. For example, a raw name "DIRECT" becomes "DIRECT
    // (2)", and an earlier raw name "A (2)" pushes a repeated "A" on to "A (3)".
    while (taken.contains(candidate)) {
      number += 1;
      candidate = suffixed(number);
    }
    counts.insert(base, number);
    taken.insert(candidate);
    tags.append(candidate);
  }
  return tags;
}

}  // namespace movaro
