#pragma once

#include <chrono>
#include <optional>

#include <QString>

namespace movaro {

// The Chinese user sentences of the connection runtime that carry a variable part. They are
// Chinese whatever language the interface shows.
class RuntimeTexts {
 public:
  static QString connectTimeoutMac(int seconds);
  static QString connectTimeoutWindowsTun(int seconds);
  static QString connectTimeoutWindowsTunAdapter(int seconds);
  static QString connectTimeout(int seconds);
  static QString subscriptionReloadFailed(const QString& reason);
  static QString rulesReloadFailed(const QString& reason);
  static QString conflictRunning(const QString& name);
  static QString startupNodeMismatch(const QString& tag);
  static QString kernelFatal(const QString& reason);
  static QString kernelFatalInBackground(const QString& reason);
  static QString setModeFailed(const QString& reason);
  static QString switchNodeFailed(const QString& reason);
  static QString nodeNotInSubscription(const QString& tag);
  // Empty below one second.
  static QString ranFor(std::chrono::microseconds duration);
  // At most two neighbouring units, zero parts left out; none below one second.
  static std::optional<QString> durationText(std::chrono::microseconds duration);
};

}  // namespace movaro
