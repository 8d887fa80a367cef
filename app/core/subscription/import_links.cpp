/*
 * Decides what an opened import link or a scanned code means, using a table of accepted
 * scheme/action pairs and a list of node share-link schemes. parseDeepLink trims and parses the
 * text, checks the pair, then takes the first non-blank url query item. It accepts that item as it
 * is or after one round of percent-decoding. classifyQrPayload tells a node link from a
 * subscription address, and previewOf shortens a link to its scheme, host and port.
 */
#include "core/subscription/import_links.h"

#include <QStringList>

#include "core/model/apple_text.h"
#include "core/subscription/subscription_url.h"
#include "core/subscription/text_codecs.h"
#include "core/subscription/url_components.h"

namespace movaro {

namespace {

struct AcceptedLink {
  const char16_t* scheme;
  const char16_t* action;
};

// The scheme and action are compared lower-cased. The action is the host, or the first path
// segment when there is no host.
constexpr AcceptedLink kAcceptedLinks[] = {
    {u"movaro", u"import"},
    {u"clash", u"install-config"},
    {u"sing-box", u"import-remote-profile"},
};

// These are compared with the lower-cased scheme. A code with one of these schemes is a single
// node, even if it could also pass as a subscription address.
const QStringList& nodeSchemes() {
  static const QStringList schemes = {
      QStringLiteral("ss"),        QStringLiteral("ssr"),       QStringLiteral("vmess"),
      QStringLiteral("vless"),     QStringLiteral("trojan"),    QStringLiteral("hysteria"),
      QStringLiteral("hysteria2"), QStringLiteral("tuic"),      QStringLiteral("wireguard"),
      QStringLiteral("anytls"),    QStringLiteral("hy2"),       QStringLiteral("hysteria2+realm"),
      QStringLiteral("hy2+realm"), QStringLiteral("socks"),     QStringLiteral("socks5"),
      QStringLiteral("socks5h"),   QStringLiteral("quib"),      QStringLiteral("orvo"),
      QStringLiteral("mierus")};
  return schemes;
}

DeepLinkError unrecognised(const QString& label) {
  if (label.isEmpty()) return DeepLinkError{QStringLiteral("无法识别这个链接。")};
  return DeepLinkError{QStringLiteral("无法识别这个链接（") + label + QStringLiteral("）。")};
}

bool isKnownLinkScheme(const QString& scheme) {
  for (const AcceptedLink& link : kAcceptedLinks) {
    if (scheme == QStringView(link.scheme)) return true;
  }
  return false;
}

bool isAccepted(const QString& scheme, const QString& action) {
  for (const AcceptedLink& link : kAcceptedLinks) {
    if (scheme == QStringView(link.scheme) && action == QStringView(link.action)) return true;
  }
  return false;
}

QString actionOf(const UrlComponents& url) {
  const auto host = url.host();
  if (host && !host->isEmpty()) return host->toLower();
  for (const QString& segment : url.path.split(u'/')) {
    if (!segment.isEmpty()) return segment.toLower();
  }
  return QString();
}

}  // namespace

std::optional<DeepLinkRequest> DefaultImportLinkRules::parseDeepLink(const QString& text) const {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  if (trimmed.isEmpty()) return std::nullopt;
  const auto url = UrlComponents::parse(trimmed);
  if (!url) {
    // Text that does not parse still gets an error. It is labelled by the part before its first
    // colon when that part is not empty.
    const qsizetype colon = trimmed.indexOf(u':');
    return unrecognised(colon > 0 ? trimmed.left(colon).toLower() : QString());
  }
  // Parsed text without a scheme is no link at all, so nothing is reported.
  if (!url->scheme) return std::nullopt;

  const QString scheme = url->scheme->toLower();
  const QString action = actionOf(*url);
  if (!isAccepted(scheme, action)) {
    return unrecognised(isKnownLinkScheme(scheme) ? scheme + QStringLiteral("://") + action : scheme);
  }

  std::optional<QString> address;
  // Query names match case-insensitively. Items without a value or with a blank value are skipped,
  // and the first usable one wins.
  for (const UrlQueryItem& item : url->queryItems().value_or(QList<UrlQueryItem>())) {
    if (item.name.toLower() != u"url" || !item.value) continue;
    const QString value = AppleText::trimWhitespacesAndNewlines(*item.value);
    if (value.isEmpty()) continue;
    address = value;
    break;
  }
  if (!address) return DeepLinkError{QStringLiteral("链接缺少参数「url」，请手动导入订阅地址。")};

  if (SubscriptionUrl::isFetchable(*address)) return DeepLinkImport{*address};
  // Some pages encode the address once more than the link needs.
  if (const auto decoded = TextCodecs::removingPercentEncoding(*address);
      decoded && *decoded != *address && SubscriptionUrl::isFetchable(*decoded)) {
    return DeepLinkImport{*decoded};
  }
  return DeepLinkError{QStringLiteral("链接里的订阅地址不可用：") + *address};
}

QrCandidate DefaultImportLinkRules::classifyQrPayload(const QString& text) const {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  const auto url = UrlComponents::parse(trimmed);
  if (!url || !url->scheme) return QrNotSubscription{};
  // Node schemes are tested before subscription validation. A subscription result carries the
  // address that tryValidate returns.
  if (nodeSchemes().contains(url->scheme->toLower())) return QrSingleNode{};
  if (const auto valid = SubscriptionUrl::tryValidate(trimmed)) return QrSubscriptionUrl{*valid};
  return QrNotSubscription{};
}

QString DefaultImportLinkRules::previewOf(const QString& text) const {
  const auto url = UrlComponents::parse(text);
  // Without a parsed host, the text itself is shown, cut to 120 graphemes.
  if (!url || !url->percentEncodedHost) return AppleText::graphemePrefix(text, 120);
  QString preview = url->scheme ? *url->scheme + QStringLiteral("://") : QStringLiteral("//");
  preview += *url->percentEncodedHost;
  if (url->port) preview += u':' + QString::number(*url->port);
  if ((!url->path.isEmpty() && url->path != u"/") || url->query) preview += QStringLiteral("/…");
  return preview;
}

}  // namespace movaro
