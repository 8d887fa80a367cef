/*
 * Hides secrets by running five regular-expression replacements in a fixed order over a copy of
 * the text. Each replacement keeps the matched prefix (the scheme, the parameter name or the field
 * name) and puts the marker where the value was.
 */
#include "core/subscription/credential_mask.h"

#include <QRegularExpression>
#include <QString>

namespace movaro {

namespace {
const QString& hidden() {
  static const QString text = QStringLiteral("〈已隐去〉");
  return text;
}
}  // namespace

QString maskCredentials(const QString& text) {
  // "/" is let in: links often carry standard Base64 user info, whose alphabet has it.
  static const QRegularExpression userInfo(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s@?#]+@)"));
  // Link bodies that are Base64 as a whole carry their password inside (vmess, legacy ss).
  static const QRegularExpression encodedBody(
      QStringLiteral(R"(((?:vmess|ss|ssr)://)[A-Za-z0-9+/_\-]{8,}=*(?=[\s#?]|$))"),
      QRegularExpression::CaseInsensitiveOption);
  // Matches the hex 8-4-4-4-12 shape anywhere it is bounded by word breaks, not only inside links.
  static const QRegularExpression uuid(
      QStringLiteral(R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)"));
  // Group 1 keeps the separator and "name=". The value is hidden up to the next &, # or white
  // space, and an empty value is replaced too.
  static const QRegularExpression secretParameter(
      QStringLiteral(R"(([?&;](?:password|passwd|pass|pwd|auth|token|secret|key|psk|uuid|id|sid|pbk|)"
                     R"(publickey|public_key|public-key|privatekey|private_key|private-key|presharedkey|)"
                     R"(pre_shared_key|pre-shared-key|obfs-password|obfs_password)=)[^&#\s]*)"),
      QRegularExpression::CaseInsensitiveOption);
  // For JSON-like text: keeps the quoted key, the colon and the opening quote, and hides
  // everything up to the closing quote.
  static const QRegularExpression secretField(
      QStringLiteral(R"re(("(?:password|passwd|uuid|id|auth|token|secret|private_key|private-key|pre_shared_key|)re"
                     R"re(pre-shared-key|obfs-password|psk)"\s*:\s*")[^"]*")re"),
      QRegularExpression::CaseInsensitiveOption);

  QString out = text;
  // Order matters. Once userInfo has put the marker after a scheme, encodedBody no longer matches
  // there, because the marker's characters are outside its alphabet.
  out.replace(userInfo, QStringLiteral("\\1") + hidden() + u'@');
  out.replace(encodedBody, QStringLiteral("\\1") + hidden());
  out.replace(uuid, hidden());
  out.replace(secretParameter, QStringLiteral("\\1") + hidden());
  out.replace(secretField, QStringLiteral("\\1") + hidden() + u'"');
  return out;
}

}  // namespace movaro
