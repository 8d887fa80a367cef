#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class QRegularExpression;

namespace movaro::l10n {

class AppLocalizations;

// Placeholder name -> the value captured from the Chinese text.
using CoreTextValues = QHash<QString, QString>;
using CoreTextTranslate = QString (*)(const AppLocalizations&, const CoreTextValues&);

// One row of the core text table: a Simplified Chinese source text, which may
// hold "{name}" placeholders, and the catalogue member that says the same.
struct CoreTextEntry {
  QString source;
  CoreTextTranslate translate = nullptr;

  // Placeholder names in order of occurrence; a repeated name is listed again.
  QStringList placeholders() const;

  // "\{(\w+)\}" with an ASCII \w; group 1 is the name.
  static const QRegularExpression& placeholder();
};

// Every row in table order (generated from the catalogue).
const QList<CoreTextEntry>& coreTextEntries();

}  // namespace movaro::l10n
