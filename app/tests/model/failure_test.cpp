/*
 * Checks the failure model. FailureCode values must keep fixed positions and exact, case-sensitive
 * names. MovaroFailure must carry a code, message and detail into its text forms and equality.
 * KernelConfigException factories must build their Chinese messages and still be caught, and
 * report their own type name, through the MovaroFailure base.
 */
#include "core/model/failure.h"

#include <QList>
#include <gtest/gtest.h>

namespace movaro {
namespace {

TEST(FailureCode, DeclarationOrderIsFixed) {
  // The positions the connection check and the default sentences rely on.
  EXPECT_EQ(static_cast<int>(FailureCode::invalidSubscriptionUrl), 0);
  EXPECT_EQ(static_cast<int>(FailureCode::fetchBadUrl), 6);
  EXPECT_EQ(static_cast<int>(FailureCode::unknownSubscriptionFormat), 16);
  EXPECT_EQ(static_cast<int>(FailureCode::emptyOutbounds), 22);
  EXPECT_EQ(static_cast<int>(FailureCode::noNetwork), 26);
  EXPECT_EQ(static_cast<int>(FailureCode::vpnPermissionDenied), 37);
  EXPECT_EQ(static_cast<int>(FailureCode::helperNotInstalled), 42);
  EXPECT_EQ(static_cast<int>(FailureCode::cancelled), 51);
  EXPECT_EQ(static_cast<int>(FailureCode::connectTimeout), 54);
  // The count must change with any added code, because the sentence test loops over indexes 0 to
  // kFailureCodeCount - 1 and casts each one back to a FailureCode.
  EXPECT_EQ(kFailureCodeCount, 61);
  EXPECT_EQ(toName(FailureCode::coreRefused), QStringLiteral("coreRefused"));
  // Name lookup is exact, so the capitalised spelling yields no code.
  EXPECT_FALSE(failureCodeFromName(QStringLiteral("CoreRefused")));
}

TEST(MovaroFailure, CarriesItsFieldsAndType) {
  const MovaroFailure failure(FailureCode::tunnelStartFailed, QString(), QStringLiteral("PlatformException(x): y"));
  EXPECT_EQ(failure.code(), FailureCode::tunnelStartFailed);
  EXPECT_TRUE(failure.message().isEmpty());
  EXPECT_EQ(failure.typeName(), QStringLiteral("MovaroFailure"));
  // toString joins the code name, message and detail with ", " and "; ", so an empty message
  // leaves ", ;" in the text.
  EXPECT_EQ(failure.toString(), QStringLiteral("MovaroFailure(tunnelStartFailed, ; PlatformException(x): y)"));
  EXPECT_EQ(failure, MovaroFailure(FailureCode::tunnelStartFailed, QString(), QStringLiteral("PlatformException(x): y")));
  // Equality compares the detail too, so the same code without a detail is a different failure.
  EXPECT_NE(failure, MovaroFailure(FailureCode::tunnelStartFailed));
  // what() gives "code: message" as a narrow string that must match the literal byte for byte,
  // Chinese message included.
  EXPECT_STREQ(MovaroFailure(FailureCode::unknown, QStringLiteral("坏了")).what(), "unknown: 坏了");
}

TEST(KernelConfigException, FactoriesAndTypeName) {
  struct Case {
    KernelConfigException failure;
    FailureCode code;
    QString message;
  };
  const QList<Case> cases = {
      {KernelConfigException::emptyOutbounds(), FailureCode::emptyOutbounds,
       QStringLiteral("没有可用线路，请先导入订阅或检查套餐是否已到期")},
      {KernelConfigException::malformedOutbounds(QStringLiteral("顶层不是数组")), FailureCode::malformedOutbounds,
       QStringLiteral("线路数据格式不对：顶层不是数组")},
      {KernelConfigException::selectedNodeNotFound(QStringLiteral("香港 01")), FailureCode::selectedNodeNotFound,
       QStringLiteral("线路「香港 01」已不在当前订阅里，请重新选择")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.code(), c.code);
    EXPECT_EQ(c.failure.message(), c.message);
    // None of these factories sets a detail.
    EXPECT_FALSE(c.failure.detail());
    // Caught as the base type, it still names its own type.
    const MovaroFailure& base = c.failure;
    // typeName is resolved through the base reference and still reports the derived type.
    EXPECT_EQ(base.typeName(), QStringLiteral("KernelConfigException"));
  }
  try {
    // A handler for the base type catches the factory result with its code intact.
    throw KernelConfigException::emptyOutbounds();
  } catch (const MovaroFailure& caught) {
    EXPECT_EQ(caught.code(), FailureCode::emptyOutbounds);
  }
}

}  // namespace
}  // namespace movaro
