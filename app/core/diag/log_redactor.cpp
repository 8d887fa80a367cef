/*
 * Masks host names in log text with three regular expressions, keeping ports and the keyword in
 * front of each host.
 */
#include "core/diag/log_redactor.h"

#include <QRegularExpression>
#include <QString>

namespace movaro {

QString DefaultLogRedactor::redact(const QString& text) const {
  if (text.isEmpty()) return text;
  // Static, so each pattern is compiled once; "TCP host:443" keeps "TCP" and ":443" and masks only
  // the host.
  static const QRegularExpression connection(QStringLiteral(R"((TCP|TUNNEL|UDP) (\S+):(\d+))"));
  static const QRegularExpression dial(QStringLiteral(R"((dial (?:tcp|udp)[46]?) (\S+):(\d+))"));
  static const QRegularExpression lookup(QStringLiteral(R"((lookup) ([^\s:]+))"));
  QString out = text;
  out.replace(connection, QStringLiteral("\\1 〈已隐去〉:\\3"));
  out.replace(dial, QStringLiteral("\\1 〈已隐去〉:\\3"));
  out.replace(lookup, QStringLiteral("\\1 〈已隐去〉"));
  return out;
}

}  // namespace movaro
