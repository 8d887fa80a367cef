#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace movaro {

// Unique display tags: repeated names get " (n)" suffixes; the engine's built-in names and the
// reserved texts are never handed out.
class NodeTagger {
 public:
  static QStringList assignTags(const QStringList& names, const QSet<QString>& reserving = {});
};

}  // namespace movaro
