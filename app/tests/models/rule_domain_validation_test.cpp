/*
 * Rule domains are trimmed and lower-cased with a leading "*." wildcard kept, while blanks, inner
 * spaces and full URLs all throw one shared message.
 */
#include <gtest/gtest.h>

#include "models/movaro_models.h"

namespace movaro {
namespace {

TEST(ValidateRuleDomainTest, NormalisesOrThrowsItsMessage) {
  EXPECT_EQ(validateRuleDomain(QStringLiteral("  WWW.Example.COM ")), QStringLiteral("www.example.com"));
  EXPECT_EQ(validateRuleDomain(QStringLiteral("*.Example.org")), QStringLiteral("*.example.org"));
  // A URL with a scheme and path is refused outright, not cut down to its host.
  for (const char* input : {"", "   ", "exa mple.com", "http://example.com/"}) {
    try {
      validateRuleDomain(QString::fromUtf8(input));
      ADD_FAILURE() << "accepted " << input;
    } catch (const MovaroValidationException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("请输入网站域名，例如 example.com 或 *.example.com")) << input;
    }
  }
}

}  // namespace
}  // namespace movaro
