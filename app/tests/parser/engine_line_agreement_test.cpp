// App and the stand-in engine read a share-link list line by line, each with its own splitter.
// These tests pin the engine's table of line ends and blanks to App's, so that both count the
// same links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/apple_text.h"
#include "core/subscription/subscription_text_format.h"
#include "subscription_text.h"
#include "text_util.h"

namespace movaro {
namespace {

QStringList engineLines(const QString& body) {
  const QByteArray utf8 = body.toUtf8();
  QStringList lines;
  for (std::string_view line : standin::shareLinkLines(std::string_view(utf8.constData(), utf8.size()))) {
    lines.append(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  }
  return lines;
}

TEST(EngineLineAgreement, EveryCodePointIsALineEndOrBlankForBothOrForNeither) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(standin::isLineEnd(c), AppleText::isLineBreak(c)) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(standin::isLineBlank(c), AppleText::isWhitespace(c)) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(standin::isBase64Gap(c), AppleText::isCharacterWhitespace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

// Links joined by every code point below U+3100 that either side treats specially, and by a few
// that neither does: both take out the same lines.
TEST(EngineLineAgreement, BothTakeTheSameLinksOutOfABody) {
  QList<char32_t> separators = {0xFEFF, 0x00AD, 0x180E, 0x2060, u'x'};
  for (char32_t c = 0; c < 0x3100; ++c) {
    if (AppleText::isWhitespaceOrNewline(c) || standin::isLineEnd(c) || standin::isLineBlank(c)) separators.append(c);
  }
  for (char32_t separator : separators) {
    const QString gap = QString::fromUcs4(&separator, 1);
    const QStringList bodies = {
        QStringLiteral("ss://a@h.example.com:1#one") + gap + QStringLiteral("trojan://k@t.example.com:443#two"),
        gap + QStringLiteral("vless://id@v.example.com:1") + gap + gap + QStringLiteral("# trojan://x@y:1") + gap,
        QStringLiteral("a\r") + gap + QStringLiteral("\n//c://d") + gap + QStringLiteral("hy2://p@h:1\r\n")};
    for (const QString& body : bodies) {
      EXPECT_EQ(engineLines(body), SubscriptionTextFormat::shareLinkLines(body))
          << std::hex << static_cast<unsigned>(separator) << " in " << body.toStdString();
    }
  }
}

}  // namespace
}  // namespace movaro
