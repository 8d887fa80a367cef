#pragma once

#include <QString>

#include "core/model/failure.h"

namespace movaro {

// The reserved documentation domain that every rule-domain hint names, in every language.
inline constexpr char16_t kExampleRuleDomain[] = u"example.com";

// "请输入网站域名，例如 example.com 或 *.example.com"
QString invalidRuleDomainMessage();

// Turns failures and raw error texts into the one short sentence shown to the user.
class UserFacingMessages {
 public:
  virtual ~UserFacingMessages() = default;

  virtual QString error(const QString& raw) const = 0;
  // The failure's own sentence when it is not blank, else its code's default sentence.
  virtual QString describe(const MovaroFailure& failure) const = 0;
  virtual QString defaultMessage(FailureCode code) const = 0;
};

class DefaultUserFacingMessages final : public UserFacingMessages {
 public:
  QString error(const QString& raw) const override;
  QString describe(const MovaroFailure& failure) const override;
  QString defaultMessage(FailureCode code) const override { return defaultSentence(code); }

  static QString defaultSentence(FailureCode code);
  // A code point in U+4E00..U+9FFF.
  static bool containsChinese(const QString& text);
};

}  // namespace movaro
