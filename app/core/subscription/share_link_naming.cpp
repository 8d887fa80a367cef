/*
 * Derives a readable node name from one share link. fragmentName decodes the text after the first
 * '#' and reads '+' as a space. host pulls the host out of the authority part, and isPlausibleHost
 * decides whether that candidate looks like a dotted name, a bracketed IPv6 literal or localhost.
 */
#include "core/subscription/share_link_naming.h"

#include "core/model/apple_text.h"
#include "core/subscription/text_codecs.h"

namespace movaro {

std::optional<QString> ShareLinkNaming::fragmentName(const QString& link) {
  const qsizetype hash = link.indexOf(u'#');
  if (hash < 0 || hash + 1 >= link.size()) return std::nullopt;
  const QString fragment = link.mid(hash + 1);
  QString plusEscaped = fragment;
  // Turning '+' into %20 first makes it decode to a space, while an encoded %2B still yields '+'.
  // If decoding fails, the raw fragment is used with '+' swapped directly.
  plusEscaped.replace(u'+', QStringLiteral("%20"));
  QString name;
  if (auto decoded = TextCodecs::removingPercentEncoding(plusEscaped)) {
    name = *decoded;
  } else {
    name = fragment;
    name.replace(u'+', u' ');
  }
  name = AppleText::trimWhitespacesAndNewlines(name);
  if (name.isEmpty()) return std::nullopt;
  return name;
}

std::optional<QString> ShareLinkNaming::host(const QString& link) {
  const qsizetype schemeEnd = link.indexOf(QStringLiteral("://"));
  if (schemeEnd < 0) return std::nullopt;
  QString rest = link.mid(schemeEnd + 3);
  const qsizetype cut = [&] {
    const qsizetype q = rest.indexOf(u'?');
    const qsizetype h = rest.indexOf(u'#');
    if (q < 0) return h;
    if (h < 0) return q;
    return std::min(q, h);
  }();
  if (cut >= 0) rest.truncate(cut);
  const qsizetype at = rest.lastIndexOf(u'@');
  if (at >= 0) rest = rest.mid(at + 1);
  const qsizetype slash = rest.indexOf(u'/');
  if (slash >= 0) rest.truncate(slash);

  if (rest.startsWith(u'[')) {
    const qsizetype close = rest.indexOf(u']');
    // For "[::1]:8443" the check runs on "[::1]" and "::1" is returned, so colons inside brackets
    // are never taken as a port.
    if (close > 0 && isPlausibleHost(rest.left(close + 1))) return rest.mid(1, close - 1);
    return std::nullopt;
  }
  const qsizetype colon = rest.lastIndexOf(u':');
  if (colon >= 0) rest.truncate(colon);
  if (isPlausibleHost(rest)) return rest;
  return std::nullopt;
}

bool ShareLinkNaming::isPlausibleHost(const QString& text) {
  if (text.isEmpty()) return false;
  if (AppleText::graphemeLength(text) >= 254) return false;
  if (text.contains(u'=') || text.contains(u'+')) return false;
  if (AppleText::containsWhere(text, AppleText::isWhitespaceOrNewline)) return false;
  if (text.startsWith(u'[') && text.endsWith(u']')) return AppleText::graphemeLength(text) > 2;
  return text.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || text.contains(u'.');
}

}  // namespace movaro
