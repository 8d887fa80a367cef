#pragma once

#include <QString>
#include <optional>
#include <variant>

namespace movaro {

// The subscription address an import link carries.
struct DeepLinkImport {
  QString url;
  bool operator==(const DeepLinkImport&) const = default;
};

// An import link that cannot be used; `message` is a user-facing sentence.
struct DeepLinkError {
  QString message;
  bool operator==(const DeepLinkError&) const = default;
};

using DeepLinkRequest = std::variant<DeepLinkImport, DeepLinkError>;

// The code holds the share link of one node, not a subscription.
struct QrSingleNode {
  bool operator==(const QrSingleNode&) const = default;
};

struct QrSubscriptionUrl {
  QString url;
  bool operator==(const QrSubscriptionUrl&) const = default;
};

struct QrNotSubscription {
  bool operator==(const QrNotSubscription&) const = default;
};

using QrCandidate = std::variant<QrSingleNode, QrSubscriptionUrl, QrNotSubscription>;

// What an opened import link or a scanned code means.
class ImportLinkRules {
 public:
  virtual ~ImportLinkRules() = default;
  // None when the text is no link at all (empty, or without a scheme).
  virtual std::optional<DeepLinkRequest> parseDeepLink(const QString& text) const = 0;
  virtual QrCandidate classifyQrPayload(const QString& text) const = 0;
  // Scheme, host and port only: user information, path and query never appear.
  virtual QString previewOf(const QString& text) const = 0;
};

}  // namespace movaro
