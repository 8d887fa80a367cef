/*
 * Turns a PersistedState into JSON and back. encode() builds an ordered tree and encodeText()
 * writes the same keys, in the same order, straight into a string through TextWriter, so the two
 * must be changed together. decode() is lenient: a subscription or rule that lacks a required
 * field is dropped, and an optional field that is missing, mistyped or out of range becomes absent
 * or takes its default. schemaVersionOf() reads only the version number, so a caller can decide
 * whether to decode at all.
 */
#include "core/storage/persisted_state_codec.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <QDate>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/model/persisted_state.h"
#include "core/storage/canonical_json.h"
#include "core/storage/random_id.h"
#include "core/model/subscription_frequency.h"

namespace movaro {
namespace {

using Json = nlohmann::ordered_json;

// Exclusive upper bound for stored millisecond times; timeOf() rejects this value, anything above
// it, and any negative value.
constexpr std::int64_t kTimeLimitMs = 253402300800000;  // 10000-01-01T00:00:00Z

Json text(const QString& s) { return Json(s.toStdString()); }

// An empty optional becomes JSON null; an Instant becomes milliseconds since the epoch, the form
// timeOf() reads back; any other type is assigned as it is.
template <typename T>
Json orNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, QString>) {
    return text(*v);
  } else if constexpr (std::is_same_v<T, Instant>) {
    return v->toMillisSinceEpoch();
  } else {
    return *v;
  }
}

// Gives null both for a missing key and for a value that is not an object. This lets decoders pass
// an element of any JSON type straight in, and every reader treats null as absent.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An integer of JSON (24.0 is not one) that fits the signed 64-bit range.
std::optional<std::int64_t> integerOf(const Json* v) {
  if (!v) return std::nullopt;
  // Negative integers are held as signed; the parser keeps non-negative ones as unsigned, and
  // those are handled below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 9223372036854775808, falls through to
    // nullopt.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<QString> textOf(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get_ref<const std::string&>());
}

// An empty string counts as absent, the same as a missing key or one that is not a string.
std::optional<QString> nonEmptyTextOf(const Json* v) {
  auto s = textOf(v);
  if (!s || s->isEmpty()) return std::nullopt;
  return s;
}

std::optional<Instant> timeOf(const Json* v) {
  const auto t = integerOf(v);
  // For example, -1 or 253402300800000 gives nullopt, while 0 gives the epoch itself.
  if (!t || *t < 0 || *t >= kTimeLimitMs) return std::nullopt;
  return Instant::fromMillisSinceEpoch(*t);
}

// A total of 0 or less is treated as unknown rather than kept.
std::optional<std::int64_t> atLeastOne(std::optional<std::int64_t> v) {
  if (v && *v >= 1) return v;
  return std::nullopt;
}

Json encodeUserInfo(const SubscriptionUserInfo& info) {
  Json o = Json::object();
  o["upload"] = orNull(info.upload);
  o["download"] = orNull(info.download);
  o["total"] = orNull(info.total);
  o["expire"] = orNull(info.expire);
  // Written only when true; decodeUserInfo() also drops it whenever expire is present.
  if (info.expireNever) o["expireNever"] = true;
  return o;
}

Json encodeStatusInfo(const SubscriptionStatusInfo& info) {
  Json o = Json::object();
  o["upload"] = orNull(info.upload);
  o["download"] = orNull(info.download);
  o["total"] = orNull(info.total);
  o["remaining"] = orNull(info.remaining);
  // The date case is written as an ISO day string and the other case as "never";
  // decodeStatusExpire() accepts exactly these two forms.
  if (!info.expire) {
    o["expire"] = nullptr;
  } else if (const auto* date = std::get_if<NodeTextExpireDate>(&*info.expire)) {
    o["expire"] = text(date->isoDate());
  } else {
    o["expire"] = "never";
  }
  o["remarksTitle"] = orNull(info.remarksTitle);
  return o;
}

Json encodeSubscription(const SubscriptionSource& s) {
  Json o = Json::object();
  o["id"] = text(s.id);
  o["url"] = text(s.url);
  Json nodes = Json::array();
  for (const NodeEntry& n : s.nodes) {
    Json node = Json::object();
    node["tag"] = text(n.tag);
    node["displayName"] = text(n.displayName);
    // An empty rawLink is left out, and the decoder reads a missing one back as an empty string.
    if (!n.rawLink.isEmpty()) node["rawLink"] = text(n.rawLink);
    nodes.push_back(std::move(node));
  }
  o["nodes"] = std::move(nodes);
  o["outboundsJson"] = orNull(s.outboundsJson);
  o["userInfo"] = s.userInfo ? encodeUserInfo(*s.userInfo) : Json(nullptr);
  o["userInfoFetchedAt"] = orNull(s.userInfoFetchedAt);
  if (s.profile) {
    Json profile = Json::object();
    profile["title"] = orNull(s.profile->title);
    profile["updateIntervalHours"] = orNull(s.profile->updateIntervalHours);
    o["profile"] = std::move(profile);
  } else {
    o["profile"] = nullptr;
  }
  // Unlike userInfo and profile, which are written as null, a missing statusInfo leaves out the
  // key entirely.
  if (s.statusInfo) o["statusInfo"] = encodeStatusInfo(*s.statusInfo);
  o["customName"] = orNull(s.customName);
  // The source is stored only alongside a name; the decoder likewise ignores it when there is no
  // name.
  if (s.customName && s.customNameSource) o["customNameSource"] = text(toName(*s.customNameSource));
  o["lastRefreshedAt"] = orNull(s.lastRefreshedAt);
  o["autoUpdate"] = s.autoUpdate;
  o["frequencyHours"] = s.frequencyHours;
  return o;
}

std::optional<QList<NodeEntry>> decodeNodes(const Json* v) {
  // A missing or null list means no nodes. A non-array, or any node without a non-empty tag and a
  // string displayName, rejects the whole list.
  if (!v || v->is_null()) return QList<NodeEntry>();
  if (!v->is_array()) return std::nullopt;
  QList<NodeEntry> nodes;
  nodes.reserve(static_cast<qsizetype>(v->size()));
  // One bad node returns nullopt, and decodeSubscription() then keeps none of the nodes at all.
  for (const Json& element : *v) {
    auto tag = nonEmptyTextOf(member(element, "tag"));
    auto displayName = textOf(member(element, "displayName"));
    if (!tag || !displayName) return std::nullopt;
    nodes.append(NodeEntry{*tag, *displayName, textOf(member(element, "rawLink")).value_or(QString())});
  }
  return nodes;
}

std::optional<SubscriptionUserInfo> decodeUserInfo(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  SubscriptionUserInfo info;
  info.upload = integerOf(member(*v, "upload"));
  info.download = integerOf(member(*v, "download"));
  info.total = atLeastOne(integerOf(member(*v, "total")));
  info.expire = timeOf(member(*v, "expire"));
  const Json* never = member(*v, "expireNever");
  // expireNever holds only for a literal true and only when no valid expire time was read, so the
  // two never hold at once.
  info.expireNever = never && never->is_boolean() && never->get<bool>() && !info.expire;
  return info;
}

std::optional<SubscriptionProfile> decodeProfile(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  SubscriptionProfile profile;
  profile.title = nonEmptyTextOf(member(*v, "title"));
  // Hours outside 1 to 720, or not an integer, leave the interval absent without rejecting the
  // title.
  if (auto hours = integerOf(member(*v, "updateIntervalHours")); hours && *hours >= 1 && *hours <= 720) {
    profile.updateIntervalHours = static_cast<int>(*hours);
  }
  // A profile with neither a title nor an interval reads as no profile.
  if (!profile.title && !profile.updateIntervalHours) return std::nullopt;
  return profile;
}

std::optional<NodeTextExpire> decodeStatusExpire(const Json* v) {
  const auto s = textOf(v);
  if (!s) return std::nullopt;
  if (*s == QStringLiteral("never")) return NodeTextExpire(NodeTextExpireLongTerm{});
  // \A and \z: "$" would also accept a final line break.
  static const QRegularExpression day(QStringLiteral("\\A([0-9]{4})-([0-9]{2})-([0-9]{2})\\z"));
  const auto m = day.match(*s);
  // The pattern checks only the shape; the QDate check below rejects shapes that name no real day,
  // such as month 13 or day 31 of a 30-day month.
  if (!m.hasMatch()) return std::nullopt;
  const int y = m.captured(1).toInt();
  const int mo = m.captured(2).toInt();
  const int d = m.captured(3).toInt();
  if (!QDate(y, mo, d).isValid()) return std::nullopt;
  return NodeTextExpire(NodeTextExpireDate{y, mo, d});
}

std::optional<SubscriptionStatusInfo> decodeStatusInfo(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  SubscriptionStatusInfo info;
  info.upload = integerOf(member(*v, "upload"));
  info.download = integerOf(member(*v, "download"));
  info.total = atLeastOne(integerOf(member(*v, "total")));
  info.remaining = integerOf(member(*v, "remaining"));
  info.expire = decodeStatusExpire(member(*v, "expire"));
  info.remarksTitle = nonEmptyTextOf(member(*v, "remarksTitle"));
  // An object whose fields are all missing or unusable reads as no status info.
  if (!info.upload && !info.download && !info.total && !info.remaining && !info.expire && !info.remarksTitle) {
    return std::nullopt;
  }
  return info;
}

std::optional<SubscriptionSource> decodeSubscription(const Json& o) {
  auto url = nonEmptyTextOf(member(o, "url"));
  // The URL is the only required field; without it the whole subscription is skipped by decode().
  if (!url) return std::nullopt;
  SubscriptionSource s;
  s.url = *url;
  s.id = nonEmptyTextOf(member(o, "id")).value_or(QString());
  // A missing id gets a fresh random one, so decoding the same id-less text twice gives different
  // ids.
  if (s.id.isEmpty()) s.id = randomId();
  s.nodes = decodeNodes(member(o, "nodes")).value_or(QList<NodeEntry>());
  s.outboundsJson = textOf(member(o, "outboundsJson"));
  s.userInfo = decodeUserInfo(member(o, "userInfo"));
  s.userInfoFetchedAt = timeOf(member(o, "userInfoFetchedAt"));
  s.profile = decodeProfile(member(o, "profile"));
  s.statusInfo = decodeStatusInfo(member(o, "statusInfo"));
  s.customName = nonEmptyTextOf(member(o, "customName"));
  if (s.customName) {
    if (auto source = textOf(member(o, "customNameSource"))) s.customNameSource = customNameSourceFromName(*source);
  }
  s.lastRefreshedAt = timeOf(member(o, "lastRefreshedAt"));
  const Json* autoUpdate = member(o, "autoUpdate");
  // autoUpdate is true unless a boolean says otherwise.
  s.autoUpdate = autoUpdate && autoUpdate->is_boolean() ? autoUpdate->get<bool>() : true;
  const auto frequency = integerOf(member(o, "frequencyHours"));
  // A frequency that isSubscriptionFrequencyHours() does not accept falls back to the default
  // instead of dropping the subscription.
  s.frequencyHours = frequency && isSubscriptionFrequencyHours(*frequency)
                         ? static_cast<int>(*frequency)
                         : SubscriptionSource::kDefaultFrequencyHours;
  return s;
}

std::optional<UserRule> decodeRule(const Json& o) {
  auto id = nonEmptyTextOf(member(o, "id"));
  // The domain may be an empty string; only the id must be non-empty.
  auto domain = textOf(member(o, "domain"));
  auto actionText = textOf(member(o, "action"));
  if (!id || !domain || !actionText) return std::nullopt;
  std::optional<UserRuleAction> action;
  // Only the exact spellings "proxy" and "direct" are accepted; anything else drops the rule.
  if (*actionText == QStringLiteral("proxy")) action = UserRuleAction::proxy;
  if (*actionText == QStringLiteral("direct")) action = UserRuleAction::direct;
  if (!action) return std::nullopt;
  return UserRule{*id, *domain, *action};
}

// Writes what encode() builds, in the same order and spelling, without building it: a large
// state is mostly a few long texts, and the tree around them costs more than the writing.
class TextWriter {
 public:
  std::string take() { return std::move(out_); }

  // Sets first_, so the first key or element inside the bracket gets no leading comma.
  void open(char bracket) {
    out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  // The name is copied without escaping, so only plain literal names belong here.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
    first_ = true;
  }
  // Call this before each array member; it adds the separating comma for every member but the
  // first.
  void element() {
    if (!first_) out_ += ',';
    first_ = true;
  }
  // Escaping is left to appendJsonString, which works on the UTF-8 form of the text.
  void text(const QString& value) { scalar([&] { appendJsonString(out_, value.toStdString()); }); }
  void integer(std::int64_t value) {
    scalar([&] {
      // 24 bytes holds the longest int64 in decimal, 20 characters including the minus sign;
      // to_chars returns the end of what it wrote.
      char buffer[24];
      out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    });
  }
  void boolean(bool value) { scalar([&] { out_ += value ? "true" : "false"; }); }
  void null() { scalar([&] { out_ += "null"; }); }

  template <typename T>
  void orNull(const std::optional<T>& value) {
    if (!value) {
      null();
    } else if constexpr (std::is_same_v<T, QString>) {
      text(*value);
    } else if constexpr (std::is_same_v<T, Instant>) {
      integer(value->toMillisSinceEpoch());
    } else {
      integer(*value);
    }
  }

 private:
  // Every value writer goes through here, so that the key or element after a value gets its comma.
  template <typename Write>
  void scalar(Write write) {
    write();
    first_ = false;
  }

  std::string out_;
  // True right after an opening bracket or a key; key() and element() read it to decide whether a
  // comma is needed.
  bool first_ = true;
};

// Must match encodeUserInfo() key for key, including leaving out expireNever when it is false.
void writeUserInfo(TextWriter& w, const SubscriptionUserInfo& info) {
  w.open('{');
  w.key("upload");
  w.orNull(info.upload);
  w.key("download");
  w.orNull(info.download);
  w.key("total");
  w.orNull(info.total);
  w.key("expire");
  w.orNull(info.expire);
  if (info.expireNever) {
    w.key("expireNever");
    w.boolean(true);
  }
  w.close('}');
}

void writeStatusInfo(TextWriter& w, const SubscriptionStatusInfo& info) {
  w.open('{');
  w.key("upload");
  w.orNull(info.upload);
  w.key("download");
  w.orNull(info.download);
  w.key("total");
  w.orNull(info.total);
  w.key("remaining");
  w.orNull(info.remaining);
  w.key("expire");
  if (!info.expire) {
    w.null();
  } else if (const auto* date = std::get_if<NodeTextExpireDate>(&*info.expire)) {
    w.text(date->isoDate());
  } else {
    w.text(QStringLiteral("never"));
  }
  w.key("remarksTitle");
  w.orNull(info.remarksTitle);
  w.close('}');
}

// The key order follows encodeSubscription(), with statusInfo placed between profile and
// customName and written only when present; ordered_json keeps insertion order, so any change to
// one side must be made on the other as well.
void writeSubscription(TextWriter& w, const SubscriptionSource& s) {
  w.open('{');
  w.key("id");
  w.text(s.id);
  w.key("url");
  w.text(s.url);
  w.key("nodes");
  w.open('[');
  for (const NodeEntry& n : s.nodes) {
    w.element();
    w.open('{');
    w.key("tag");
    w.text(n.tag);
    w.key("displayName");
    w.text(n.displayName);
    if (!n.rawLink.isEmpty()) {
      w.key("rawLink");
      w.text(n.rawLink);
    }
    w.close('}');
  }
  w.close(']');
  w.key("outboundsJson");
  w.orNull(s.outboundsJson);
  w.key("userInfo");
  if (s.userInfo) {
    writeUserInfo(w, *s.userInfo);
  } else {
    w.null();
  }
  w.key("userInfoFetchedAt");
  w.orNull(s.userInfoFetchedAt);
  w.key("profile");
  if (s.profile) {
    w.open('{');
    w.key("title");
    w.orNull(s.profile->title);
    w.key("updateIntervalHours");
    w.orNull(s.profile->updateIntervalHours);
    w.close('}');
  } else {
    w.null();
  }
  if (s.statusInfo) {
    w.key("statusInfo");
    writeStatusInfo(w, *s.statusInfo);
  }
  w.key("customName");
  w.orNull(s.customName);
  if (s.customName && s.customNameSource) {
    w.key("customNameSource");
    w.text(toName(*s.customNameSource));
  }
  w.key("lastRefreshedAt");
  w.orNull(s.lastRefreshedAt);
  w.key("autoUpdate");
  w.boolean(s.autoUpdate);
  w.key("frequencyHours");
  w.integer(s.frequencyHours);
  w.close('}');
}

}  // namespace

// Builds the same object as encode() directly as text, and always with the current schema version,
// whatever the state carries.
std::string PersistedStateCodec::encodeText(const PersistedState& state) {
  TextWriter w;
  w.open('{');
  w.key("schemaVersion");
  w.integer(PersistedState::kSchemaVersion);
  w.key("subscriptions");
  w.open('[');
  for (const SubscriptionSource& s : state.subscriptions) {
    w.element();
    writeSubscription(w, s);
  }
  w.close(']');
  w.key("selectedTag");
  w.orNull(state.selectedTag);
  if (state.selectedTag && state.selectionFilledIn) {
    w.key("selectedTagFilledIn");
    w.boolean(true);
  }
  w.key("userRules");
  w.open('[');
  for (const UserRule& r : state.userRules) {
    w.element();
    w.open('{');
    w.key("id");
    w.text(r.id);
    w.key("domain");
    w.text(r.domain);
    w.key("action");
    w.text(r.action == UserRuleAction::direct ? QStringLiteral("direct") : QStringLiteral("proxy"));
    w.close('}');
  }
  w.close(']');
  w.key("subscriptionFetchRevision");
  w.integer(state.subscriptionFetchRevision);
  w.close('}');
  return w.take();
}

// The version written is always the build's constant, not state.schemaVersion.
Json PersistedStateCodec::encode(const PersistedState& state) {
  Json o = Json::object();
  o["schemaVersion"] = PersistedState::kSchemaVersion;
  Json subscriptions = Json::array();
  for (const SubscriptionSource& s : state.subscriptions) subscriptions.push_back(encodeSubscription(s));
  o["subscriptions"] = std::move(subscriptions);
  o["selectedTag"] = orNull(state.selectedTag);
  // Only when true: a file without it reads as the user's own pick, as files written before did.
  if (state.selectedTag && state.selectionFilledIn) o["selectedTagFilledIn"] = true;
  Json rules = Json::array();
  for (const UserRule& r : state.userRules) {
    Json rule = Json::object();
    rule["id"] = text(r.id);
    rule["domain"] = text(r.domain);
    rule["action"] = r.action == UserRuleAction::direct ? "direct" : "proxy";
    rules.push_back(std::move(rule));
  }
  o["userRules"] = std::move(rules);
  o["subscriptionFetchRevision"] = state.subscriptionFetchRevision;
  return o;
}

// The result always carries the current schema version. Elements that are not objects, or that
// fail their required fields, are skipped, and the rest keep their order.
PersistedState PersistedStateCodec::decode(const Json& object) {
  PersistedState state;
  state.schemaVersion = PersistedState::kSchemaVersion;
  if (const Json* subs = member(object, "subscriptions"); subs && subs->is_array()) {
    for (const Json& element : *subs) {
      if (!element.is_object()) continue;
      if (auto s = decodeSubscription(element)) state.subscriptions.append(std::move(*s));
    }
  }
  if (const Json* rules = member(object, "userRules"); rules && rules->is_array()) {
    for (const Json& element : *rules) {
      if (!element.is_object()) continue;
      if (auto r = decodeRule(element)) state.userRules.append(std::move(*r));
    }
  }
  state.selectedTag = textOf(member(object, "selectedTag"));
  const Json* filledIn = member(object, "selectedTagFilledIn");
  // The flag is dropped when there is no selected tag, mirroring how the encoders write it only
  // alongside one.
  state.selectionFilledIn = state.selectedTag && filledIn && filledIn->is_boolean() && filledIn->get<bool>();
  const auto revision = integerOf(member(object, "subscriptionFetchRevision"));
  // A missing revision, or one outside the int range such as 3000000000, becomes 1.
  state.subscriptionFetchRevision =
      revision && *revision >= std::numeric_limits<int>::min() && *revision <= std::numeric_limits<int>::max()
          ? static_cast<int>(*revision)
          : 1;
  return state;
}

// A missing version, or one that is not an integer (24.0 included), counts as 1; a negative
// integer is returned unchanged.
long long PersistedStateCodec::schemaVersionOf(const Json& object) {
  const Json* v = member(object, "schemaVersion");
  // An integer too large for 64 bits is still a version, and newer than any this build knows.
  if (v && v->is_number_unsigned() && !integerOf(v)) return std::numeric_limits<long long>::max();
  return integerOf(v).value_or(1);
}

}  // namespace movaro
