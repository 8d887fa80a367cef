/*
 * Runs tables of inputs through DefaultImportLinkRules. parseDeepLink turns a pasted link into an
 * import request, an error message or none, and classifyQrPayload sorts scanned text into a single
 * node, a subscription URL or neither. previewOf shortens a link for display. A failing row prints
 * its input, and the PrintTo overloads let gtest show the variant results.
 */
#include "core/subscription/import_links.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace movaro {

// gtest finds PrintTo through argument-dependent lookup, so these overloads sit in namespace
// movaro beside the types they print rather than in the anonymous namespace.
void PrintTo(const DeepLinkRequest& request, std::ostream* os) {
  if (const auto* import = std::get_if<DeepLinkImport>(&request)) {
    *os << "DeepLinkImport(" << import->url.toStdString() << ")";
  } else {
    *os << "DeepLinkError(" << std::get<DeepLinkError>(request).message.toStdString() << ")";
  }
}

void PrintTo(const QrCandidate& candidate, std::ostream* os) {
  // Only the subscription URL case has a field worth showing; the other cases print their
  // alternative's name.
  if (std::holds_alternative<QrSingleNode>(candidate)) *os << "QrSingleNode";
  if (const auto* url = std::get_if<QrSubscriptionUrl>(&candidate)) *os << "QrSubscriptionUrl(" << url->url.toStdString() << ")";
  if (std::holds_alternative<QrNotSubscription>(candidate)) *os << "QrNotSubscription";
}

namespace {

DeepLinkRequest imported(const QString& url) { return DeepLinkImport{url}; }
DeepLinkRequest failed(const QString& message) { return DeepLinkError{message}; }

TEST(ImportLinksTest, ParseDeepLink) {
  const DefaultImportLinkRules rules;
  const struct {
    QString link;
    std::optional<DeepLinkRequest> result;
  } cases[] = {
      {u"movaro://import?url=https%3A%2F%2Fsub.example.com%2Fs%3Ftoken%3D1"_qs,
       imported(u"https://sub.example.com/s?token=1"_qs)},
      {u"  MOVARO://IMPORT?URL=https://sub.example.com/s \n"_qs, imported(u"https://sub.example.com/s"_qs)},
      {u"clash://install-config?url=https://a.example/c&name=x"_qs, imported(u"https://a.example/c"_qs)},
      {u"sing-box://import-remote-profile?url=http://a.example/c#name"_qs, imported(u"http://a.example/c"_qs)},
      {u"movaro:import?url=https://a.example"_qs, imported(u"https://a.example"_qs)},  // action from the path
      {u"movaro:///import?url=https://a.example"_qs, imported(u"https://a.example"_qs)},
      // The first usable "url" parameter wins; an empty one is skipped.
      {u"movaro://import?url=&url=%20&url=https://b.example"_qs, imported(u"https://b.example"_qs)},
      // Encoded twice: decoded once more.
      {u"movaro://import?url=https%253A%252F%252Fc.example%252Fs"_qs, imported(u"https://c.example/s"_qs)},
      {u"clash://import?url=https://a.example"_qs, failed(u"无法识别这个链接（clash://import）。"_qs)},
      {u"movaro://?url=https://a.example"_qs, failed(u"无法识别这个链接（movaro://）。"_qs)},
      {u"https://sub.example.com/s"_qs, failed(u"无法识别这个链接（https）。"_qs)},
      {u"Mailto:someone"_qs, failed(u"无法识别这个链接（mailto）。"_qs)},
      {u"movaro://import?name=x"_qs, failed(u"链接缺少参数「url」，请手动导入订阅地址。"_qs)},
      {u"movaro://import?url="_qs, failed(u"链接缺少参数「url」，请手动导入订阅地址。"_qs)},
      {u"movaro://import?url=%FF"_qs, failed(u"链接缺少参数「url」，请手动导入订阅地址。"_qs)},
      {u"movaro://import?url=ftp://a.example/s"_qs, failed(u"链接里的订阅地址不可用：ftp://a.example/s"_qs)},
      {u"movaro://import?url=not-a-link"_qs, failed(u"链接里的订阅地址不可用：not-a-link"_qs)},
      // Splitting fails: the scheme before the first ":" is the label.
      {u"Movaro://imp ort?url=https://a.example"_qs, failed(u"无法识别这个链接（movaro）。"_qs)},
      {u"1bad://x"_qs, failed(u"无法识别这个链接（1bad）。"_qs)},
      {u":nothing"_qs, failed(u"无法识别这个链接。"_qs)},
      {QString(), std::nullopt},
      {u" \n "_qs, std::nullopt},
      {u"just words"_qs, std::nullopt},
      {u"/path/only"_qs, std::nullopt},
  };
  // Scheme, action and parameter name match in any case, and the link is trimmed first. A url that
  // does not decode counts as missing, and one that decodes but is refused is echoed in the error.
  for (const auto& c : cases) EXPECT_EQ(rules.parseDeepLink(c.link), c.result) << c.link.toStdString();
}

TEST(ImportLinksTest, ClassifyQrPayload) {
  const DefaultImportLinkRules rules;
  // A node scheme counts as one node with or without "//" and with a "+" suffix. Trimmed http and
  // https links are subscription URLs unless they carry user info, and a node link that does not
  // split is not a subscription.
  const struct {
    QString text;
    QrCandidate candidate;
  } cases[] = {
      {u"vmess://eyJhZGQiOiIxLjIuMy40In0="_qs, QrSingleNode{}},
      {u"  SS://YWVz@1.2.3.4:8388#JP\n"_qs, QrSingleNode{}},
      {u"hysteria2+realm://x@h.example:1"_qs, QrSingleNode{}},
      {u"wireguard:abc"_qs, QrSingleNode{}},
      {u" https://sub.example.com/s?token=1 "_qs, QrSubscriptionUrl{u"https://sub.example.com/s?token=1"_qs}},
      {u"http://sub.example.com"_qs, QrSubscriptionUrl{u"http://sub.example.com"_qs}},
      {u"https://user@sub.example.com"_qs, QrNotSubscription{}},
      {u"ftp://sub.example.com"_qs, QrNotSubscription{}},
      {u"just some words"_qs, QrNotSubscription{}},
      {u"vmess://bad host here"_qs, QrNotSubscription{}},  // does not split
      {QString(), QrNotSubscription{}},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.classifyQrPayload(c.text), c.candidate) << c.text.toStdString();
}

TEST(ImportLinksTest, PreviewOf) {
  const DefaultImportLinkRules rules;
  const QString longText = QString(130, u'字');
  // The preview keeps scheme, host and port and drops user info. Any path, query or fragment
  // becomes "/…", a lone "/" is left off, and a port too large to read is skipped. Other text is
  // returned as it is, cut to 120 characters, so the 130-character text loses its last 10.
  const struct {
    QString text;
    QString preview;
  } cases[] = {
      {u"https://user:pw@sub.example.com:8443/path/token?secret=1#frag"_qs, u"https://sub.example.com:8443/…"_qs},
      {u"https://sub.example.com"_qs, u"https://sub.example.com"_qs},
      {u"https://sub.example.com/"_qs, u"https://sub.example.com"_qs},
      {u"https://sub.example.com/?a"_qs, u"https://sub.example.com/…"_qs},
      {u"https://%E9%A6%99.example/x"_qs, u"https://%E9%A6%99.example/…"_qs},  // host as written
      {u"http://[2001:db8::1]:80"_qs, u"http://[2001:db8::1]:80"_qs},
      {u"//host.example/p"_qs, u"//host.example/…"_qs},
      {u"https://h.example:99999999999"_qs, u"https://h.example"_qs},  // no port number read
      {u"vmess:eyJhZGQ"_qs, u"vmess:eyJhZGQ"_qs},
      {longText, QString(120, u'字')},
      {u"not a url"_qs, u"not a url"_qs},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.previewOf(c.text), c.preview) << c.text.toStdString();
}

}  // namespace
}  // namespace movaro
