#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <QDateTime>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

// The values the screens show and edit, and the two form validators.
namespace movaro {

enum class MovaroPage { home, subscriptions, settings };
enum class ProxyMode { smart, global };
enum class RuleSource { system, custom };
enum class ConnectionMethod { quick, tun };
enum class ConnectionPhase { disconnected, connecting, connected, failed };
enum class RuleAction { direct, proxy };

QString toName(MovaroPage value);
QString toName(ProxyMode value);
QString toName(RuleSource value);
QString toName(ConnectionMethod value);
QString toName(ConnectionPhase value);
QString toName(RuleAction value);
std::optional<RuleAction> ruleActionFromName(const QString& name);

// One node of a subscription.
struct ProxyNode {
  QString tag;
  QString name;
  std::optional<QString> flag;
  // 0 or less: the test failed or timed out; none: not tested.
  std::optional<int> latencyMs;

  bool operator==(const ProxyNode&) const = default;

  bool latencyFailed() const { return latencyMs && *latencyMs <= 0; }
};

// One subscription as the screens see it. The controller keeps one object per id and
// overwrites its fields on every engine state; the id never changes.
class Subscription {
 public:
  Subscription(QString id, QString name, QString url, QList<ProxyNode> nodes)
      : name(std::move(name)), url(std::move(url)), nodes(std::move(nodes)), id_(std::move(id)) {}

  const QString& id() const { return id_; }

  QString name;
  QString url;
  QList<ProxyNode> nodes;
  std::optional<double> totalGb;
  std::optional<double> usedGb;
  std::optional<double> remainingGb;
  std::optional<QDateTime> expiresAt;  // local time
  bool expiresNever = false;
  bool autoUpdate = true;
  int frequencyHours = 24;
  std::optional<QDateTime> updatedAt;  // local time
  bool updating = false;
  bool testing = false;
  std::optional<QString> error;

  bool operator==(const Subscription&) const = default;

 private:
  QString id_;
};

// One user site rule.
struct SiteRule {
  QString id;
  QString domain;  // normalised, may begin with "*."
  RuleAction action = RuleAction::proxy;

  bool operator==(const SiteRule&) const = default;

  // {"id": …, "domain": …, "action": "direct" | "proxy"}
  nlohmann::ordered_json toJson() const;
};

// One traffic sample, bytes per second.
struct TrafficPoint {
  double download = 0;
  double upload = 0;

  bool operator==(const TrafficPoint&) const = default;

  static const TrafficPoint& zero();
};

// What the traffic card draws: the last 31 one-second samples, oldest first.
class TrafficSnapshot {
 public:
  static constexpr int kPoints = 31;

  // Keeps the last 31 of `points`, padding with zero points at the front.
  TrafficSnapshot(const QList<TrafficPoint>& points, double download, double upload,
                  std::chrono::microseconds elapsed);
  TrafficSnapshot() : TrafficSnapshot({}, 0, 0, std::chrono::microseconds(0)) {}

  const QList<TrafficPoint>& points() const { return points_; }
  double download() const { return download_; }
  double upload() const { return upload_; }
  // Zero when not connected.
  std::chrono::microseconds elapsed() const { return elapsed_; }

  bool operator==(const TrafficSnapshot&) const = default;

 private:
  QList<TrafficPoint> points_;
  double download_;
  double upload_;
  std::chrono::microseconds elapsed_;
};

// A form's input that cannot be used; the message is a Chinese core text shown translated.
class MovaroValidationException : public std::exception {
 public:
  explicit MovaroValidationException(QString message)
      : message_(std::move(message)), what_(message_.toStdString()) {}

  const QString& message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::string what_;
};

// The trimmed http(s) subscription link; throws MovaroValidationException otherwise.
QString validateSubscriptionUrl(const QString& text);
// The trimmed, lower-cased site domain; throws MovaroValidationException otherwise.
QString validateRuleDomain(const QString& text);

}  // namespace movaro
