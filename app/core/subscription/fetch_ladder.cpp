/*
 * Holds two stateless checks for the subscription fetch ladder. One decides which failure codes
 * justify a retry under the legacy identity. The other decides whether a short list of node names
 * reads like a notice to update the client.
 */
#include "core/subscription/fetch_ladder.h"

#include <QStringList>

namespace movaro {

// Every code that is not listed, such as network or HTTP status failures, gives false.
bool SubscriptionFetchLadder::shouldRetryWithLegacy(FailureCode code) {
  switch (code) {
    case FailureCode::fetchEmpty:
    case FailureCode::fetchBlockedByFirewall:
    case FailureCode::fetchTooLarge:
    case FailureCode::unknownSubscriptionFormat:
    case FailureCode::noNodes:
    case FailureCode::kernelParseFailed:
    case FailureCode::kernelPanic:
    case FailureCode::kernelOutputCorrupt:
    case FailureCode::kernelOutputShape:
    case FailureCode::malformedOutbounds:
      return true;
    default:
      return false;
  }
}

bool SubscriptionFetchLadder::looksLikeClientNotice(const QStringList& names) {
  static const QStringList words = {
      QStringLiteral("更新"),   QStringLiteral("升级"),    QStringLiteral("下载"),     QStringLiteral("客户端"),
      QStringLiteral("版本"),   QStringLiteral("访问"),    QStringLiteral("官网"),     QStringLiteral("网址"),
      QStringLiteral("请使用"), QStringLiteral("不支持"),  QStringLiteral("update"),   QStringLiteral("upgrade"),
      QStringLiteral("download"), QStringLiteral("version"), QStringLiteral("client"), QStringLiteral("visit"),
      QStringLiteral("unsupported")};
  // An empty list is never taken for a notice, and neither are five or more names.
  if (names.isEmpty() || names.size() > 4) return false;
  for (const QString& name : names) {
    // The test is a substring match on the lower-cased name, so "Updated nodes" matches "update".
    const QString lower = name.toLower();
    for (const QString& word : words) {
      if (lower.contains(word)) return true;
    }
  }
  return false;
}

}  // namespace movaro
