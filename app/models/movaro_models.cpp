/*
 * Turns the screen enums into names, writes a site rule as JSON, shares one zero traffic point,
 * fits traffic samples into a fixed window and validates subscription links. Each name table lists
 * its names in the order the matching enum declares its values. ruleActionFromName reads the same
 * table that toName(RuleAction) writes. TrafficSnapshot depends on TrafficPoint::zero to pad short
 * sample lists.
 */
#include "models/movaro_models.h"

#include <array>

#include "core/model/enum_names.h"
#include "core/model/failure.h"
#include "core/subscription/subscription_url.h"

namespace movaro {

namespace {

constexpr std::array<const char*, 3> kPageNames{"home", "subscriptions", "settings"};
constexpr std::array<const char*, 2> kProxyModeNames{"smart", "global"};
constexpr std::array<const char*, 2> kRuleSourceNames{"system", "custom"};
constexpr std::array<const char*, 2> kConnectionMethodNames{"quick", "tun"};
constexpr std::array<const char*, 4> kPhaseNames{"disconnected", "connecting", "connected", "failed"};
constexpr std::array<const char*, 2> kRuleActionNames{"direct", "proxy"};

}  // namespace

QString toName(MovaroPage value) { return enum_names::nameOf(kPageNames, value); }
QString toName(ProxyMode value) { return enum_names::nameOf(kProxyModeNames, value); }
QString toName(RuleSource value) { return enum_names::nameOf(kRuleSourceNames, value); }
QString toName(ConnectionMethod value) { return enum_names::nameOf(kConnectionMethodNames, value); }
QString toName(ConnectionPhase value) { return enum_names::nameOf(kPhaseNames, value); }
QString toName(RuleAction value) { return enum_names::nameOf(kRuleActionNames, value); }

std::optional<RuleAction> ruleActionFromName(const QString& name) {
  return enum_names::valueOf<RuleAction>(kRuleActionNames, name);
}

// ordered_json keeps the keys in insertion order: id, domain, action. The action is written as its
// table name, "direct" or "proxy".
nlohmann::ordered_json SiteRule::toJson() const {
  nlohmann::ordered_json json;
  json["id"] = id.toStdString();
  json["domain"] = domain.toStdString();
  json["action"] = toName(action).toStdString();
  return json;
}

// A function-local static, built on first use, so every caller gets the same object.
const TrafficPoint& TrafficPoint::zero() {
  static const TrafficPoint point{};
  return point;
}

// Always ends with exactly kPoints entries, oldest first. For 40 points it keeps the last 31, from
// index 9 to 39. For 5 points it adds 26 zero points, then the 5, and the default constructor
// gives 31 zeros.
TrafficSnapshot::TrafficSnapshot(const QList<TrafficPoint>& points, double download, double upload,
                                 std::chrono::microseconds elapsed)
    : download_(download), upload_(upload), elapsed_(elapsed) {
  const QList<TrafficPoint> last = points.size() > kPoints ? points.mid(points.size() - kPoints) : points;
  points_.reserve(kPoints);
  for (qsizetype i = last.size(); i < kPoints; ++i) points_.append(TrafficPoint::zero());
  points_.append(last);
}

// A core MovaroFailure becomes the form's exception, keeping only its message; any other exception
// passes through unchanged.
QString validateSubscriptionUrl(const QString& text) {
  try {
    return SubscriptionUrl::validate(text);
  } catch (const MovaroFailure& failure) {
    throw MovaroValidationException(failure.message());
  }
}

}  // namespace movaro
