/*
 * Turns one KernelConfigOptions into the engine's JSON configuration by two routes that end in the
 * same assemble step. buildObject parses the outbounds text, gives each node its display tag as
 * "name" and drops its "tag". buildObjectWithCanonicalOutbounds does the same rewrite on canonical
 * text without parsing it, and returns that text apart from the object. Both routes raise on an
 * empty list or on a node count that differs from options.tags, and both collect taken names
 * starting with "apns" so that the push group never reuses one. assemble then adds the "proxy"
 * selector, the optional push fallback group, the DNS section and the ordered rule lines.
 */
#include "core/config/kernel_config_builder.h"

#include <nlohmann/json.hpp>

#include "core/config/kernel_config_options.h"
#include "core/config/user_rule_book.h"
#include "core/model/apple_text.h"
#include "core/model/failure.h"
#include "core/model/outbound_catalog.h"
#include "core/storage/canonical_json.h"
#include "core/storage/canonical_json_scan.h"

namespace movaro {

namespace {

using nlohmann::json;

std::string utf8(const QString& text) {
  return text.toStdString();
}

// Keeps the input order, one JSON string per entry.
json stringArray(const QStringList& texts) {
  json array = json::array();
  for (const QString& text : texts) array.push_back(utf8(text));
  return array;
}

// The DNS section uses all six suffixes, but localNetworkRuleLines routes only the first three by
// suffix.
const QStringList& localSuffixes() {
  static const QStringList suffixes{QStringLiteral("local"),     QStringLiteral("lan"),
                                    QStringLiteral("home.arpa"), QStringLiteral("internal"),
                                    QStringLiteral("intranet"),  QStringLiteral("private")};
  return suffixes;
}

// Matches a suffix equal to a local one or lying under it. "printer.lan" matches through ".lan",
// while "mylan" does not, because the dot is required.
bool isLocalSuffix(const QString& suffix) {
  for (const QString& local : localSuffixes()) {
    if (suffix == local || suffix.endsWith(u'.' + local)) return true;
  }
  return false;
}

// Direct rules for the local suffixes and for the standard loopback, private, link-local,
// multicast and broadcast ranges of IPv4 and IPv6.
const QStringList& localNetworkRuleLines() {
  static const QStringList lines{
      QStringLiteral("DOMAIN-SUFFIX,local,DIRECT"),
      QStringLiteral("DOMAIN-SUFFIX,lan,DIRECT"),
      QStringLiteral("DOMAIN-SUFFIX,home.arpa,DIRECT"),
      QStringLiteral("IP-CIDR,127.0.0.0/8,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,172.16.0.0/12,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,192.168.0.0/16,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,169.254.0.0/16,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,224.0.0.0/4,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,255.255.255.255/32,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,::1/128,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,fc00::/7,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,fe80::/10,DIRECT,no-resolve"),
      QStringLiteral("IP-CIDR,ff00::/8,DIRECT,no-resolve"),
  };
  return lines;
}

json dnsSection(const KernelConfigOptions& options, const QList<SanitizedUserRule>& rules,
                bool withRulesets) {
  json dns = json::object();
  dns["fake_ip"] = true;
  if (options.allowLocalNetwork) {
    json filter = json::array();
    for (const QString& suffix : localSuffixes()) filter.push_back(utf8(QStringLiteral("+.") + suffix));
    dns["fake_ip_filter"] = std::move(filter);
  }
  dns["ipv4_only"] = true;
  dns["ipv6_timeout"] = 100;

  json servers = json::array({{{"tag", "cn"}, {"address", utf8(options.directDnsServer)}}});
  if (options.allowLocalNetwork) servers.push_back({{"tag", "local"}, {"address", "dhcp://auto"}});
  dns["servers"] = std::move(servers);
  dns["upstream"] = utf8(options.dnsUpstream);

  json dnsRules = json::array();
  if (options.allowLocalNetwork) {
    dnsRules.push_back({{"domain_suffix", stringArray(localSuffixes())}, {"server", "local"}});
  }
  // Direct user rules resolve through "cn", except under local suffixes, which are skipped whether
  // or not local-network mode is on. Direct rules "example.org" and "nas.lan" put only
  // "example.org" here.
  QStringList direct;
  for (const SanitizedUserRule& rule : rules) {
    if (rule.action == UserRuleAction::direct && !isLocalSuffix(rule.suffix)) direct.append(rule.suffix);
  }
  if (!direct.isEmpty()) dnsRules.push_back({{"domain_suffix", stringArray(direct)}, {"server", "cn"}});
  dnsRules.push_back({{"domain_suffix", json::array({"cn"})}, {"server", "cn"}});
  // The geosite DNS rule is added only when a geo directory is in use, matching the GEOSITE rule
  // line in assemble.
  if (withRulesets) dnsRules.push_back({{"geosite", json::array({"cn"})}, {"server", "cn"}});
  dns["rules"] = std::move(dnsRules);
  return dns;
}

// Each node needs exactly one display tag. Three nodes with two tags raises malformedOutbounds
// with a message giving both counts.
void checkNodeCount(qsizetype nodes, const KernelConfigOptions& options) {
  if (nodes == options.tags.size()) return;
  throw KernelConfigException::malformedOutbounds(
      QStringLiteral("线路数与标签数对不上（出站 ") + QString::number(nodes) + QStringLiteral("、标签 ") +
      QString::number(options.tags.size()) + QStringLiteral("）。"));
}

// Only names that could be the push group's ("apns", "apns-2", ...) matter.
void noteTaken(QSet<QString>& taken, const std::string& name) {
  if (name.rfind("apns", 0) == 0) taken.insert(QString::fromStdString(name));
}

}  // namespace

DefaultKernelConfigBuilder::DefaultKernelConfigBuilder(KernelConfigConstants constants)
    : constants_(std::move(constants)) {}

QStringList DefaultKernelConfigBuilder::userRuleLines(const QList<SanitizedUserRule>& rules) {
  QStringList lines;
  lines.reserve(rules.size());
  // Any action other than proxy becomes DIRECT.
  for (const SanitizedUserRule& rule : rules) {
    lines.append(
        QStringLiteral("DOMAIN-SUFFIX,") + rule.suffix +
        (rule.action == UserRuleAction::proxy ? QStringLiteral(",proxy") : QStringLiteral(",DIRECT")));
  }
  return lines;
}

QStringList DefaultKernelConfigBuilder::overseasProxyRules(const KernelConfigConstants& constants) {
  QStringList lines;
  lines.reserve(constants.overseasVideoSuffixes.size());
  for (const QString& suffix : constants.overseasVideoSuffixes) {
    lines.append(QStringLiteral("DOMAIN-SUFFIX,") + suffix + QStringLiteral(",proxy"));
  }
  return lines;
}

QStringList DefaultKernelConfigBuilder::apnsRulesFor(const QString& target,
                                                     const KernelConfigConstants& constants) {
  return {QStringLiteral("DOMAIN-SUFFIX,") + constants.pushDomainSuffix + u',' + target,
          QStringLiteral("IP-CIDR,17.0.0.0/8,") + target + QStringLiteral(",no-resolve")};
}

// The loop ends because takenNames is finite. With "apns" and "apns-2" taken, it returns "apns-3".
QString DefaultKernelConfigBuilder::apnsGroupName(const QSet<QString>& takenNames) {
  const QString base = QStringLiteral("apns");
  if (!takenNames.contains(base)) return base;
  for (int n = 2;; ++n) {
    const QString candidate = base + u'-' + QString::number(n);
    if (!takenNames.contains(candidate)) return candidate;
  }
}

// Which elements are nodes comes from OutboundCatalog::entries, whose index points each entry back
// into the parsed array. Non-node outbounds are kept as they are.
json DefaultKernelConfigBuilder::buildObject(const KernelConfigOptions& options) const {
  std::vector<json> outbounds = OutboundCatalog::parseArray(options.outboundsJson);
  if (outbounds.empty()) throw KernelConfigException::emptyOutbounds();

  const QList<CatalogEntry> entries = OutboundCatalog::entries(outbounds);
  checkNodeCount(entries.size(), options);
  // The j-th node gets the j-th tag. options.tags[j] is in range only because checkNodeCount has
  // already matched the two counts.
  for (qsizetype j = 0; j < entries.size(); ++j) {
    json& outbound = outbounds[static_cast<std::size_t>(entries[j].index)];
    outbound["name"] = utf8(options.tags[j]);
    outbound.erase("tag");
  }
  // Reached only with zero nodes and zero tags, such as a list holding only non-node outbounds.
  if (options.tags.isEmpty()) throw KernelConfigException::emptyOutbounds();

  QSet<QString> taken;
  // Names matter only when a push group will exist. The "name" and "tag" of every outbound, node
  // or not, are noted after renaming, so node tags that were just erased no longer count.
  if (options.apnsPolicy == ApnsPolicy::throughProxyThenDirect) {
    for (const json& outbound : outbounds) {
      for (const char* key : {"name", "tag"}) {
        const auto it = outbound.find(key);
        if (it != outbound.end() && it->is_string()) noteTaken(taken, it->get_ref<const std::string&>());
      }
    }
  }
  json config = assemble(options, taken);
  json outboundsArray = json::array();
  // The vector is moved into the array's storage rather than copied element by element.
  outboundsArray.get_ref<json::array_t&>() = std::move(outbounds);
  config["outbounds"] = std::move(outboundsArray);
  return config;
}

// Walks the text once with scanCanonicalArray and writes each element to out: non-node outbounds
// verbatim, nodes rebuilt member by member. Returns none, leaving object untouched, when the text
// is not canonical or holds a non-object.
std::optional<std::string> DefaultKernelConfigBuilder::buildObjectWithCanonicalOutbounds(
    const KernelConfigOptions& options, json& object) const {
  const std::string text = utf8(options.outboundsJson);
  const bool apns = options.apnsPolicy == ApnsPolicy::throughProxyThenDirect;
  QSet<QString> taken;
  std::string out;
  // Only a capacity hint: one eighth more room than the input for rewritten names.
  out.reserve(text.size() + text.size() / 8);
  out += '[';
  std::size_t elements = 0;
  qsizetype nodes = 0;
  bool allObjects = true;
  const auto noteString = [&](const CanonicalElement& element, std::string_view key) {
    const CanonicalMember* member = element.find(key);
    if (member && member->value.front() == '"') noteTaken(taken, canonicalStringValue(member->value));
  };
  const bool canonical = scanCanonicalArray(text, [&](const CanonicalElement& element) {
    // After the first non-object element, every later callback returns at once, and the text built
    // so far is discarded below.
    if (!element.object) allObjects = false;
    if (!allObjects) return;
    if (elements++ > 0) out += ',';
    const CanonicalMember* type = element.find("type");
    // Only an element whose "type" is a string naming a non-node type is copied as is. An element
    // with no string "type" falls through and is treated as a node.
    if (type && type->value.front() == '"' && !OutboundCatalog::isNodeType(canonicalStringValue(type->value))) {
      out += element.text;
      if (apns) {
        noteString(element, "name");
        noteString(element, "tag");
      }
      return;
    }
    // A node: its display tag becomes its "name", in key order, and its "tag" goes.
    const qsizetype j = nodes++;
    // A node beyond the last tag is still counted in nodes, so checkNodeCount raises after the
    // scan.
    if (j >= options.tags.size()) return;  // the count check below refuses the catalogue
    const std::string name = utf8(options.tags[j]);
    // A node's new name is noted because it replaces both its old "name" and "tag".
    if (apns) noteTaken(taken, name);
    out += '{';
    bool first = true;
    bool named = false;
    const auto put = [&](std::string_view member) {
      if (!first) out += ',';
      first = false;
      out += member;
    };
    const auto putName = [&] {
      if (!first) out += ',';
      first = false;
      out += "\"name\":";
      appendJsonString(out, name);
      named = true;
    };
    // Members keep their key order with "name" and "tag" dropped. The new "name" goes before the
    // first key sorting after "name", or at the end. Keys "server", "tag", "type" become "name",
    // "server", "type".
    for (const CanonicalMember& member : element.members) {
      if (member.key == "name" || member.key == "tag") continue;
      if (!named && member.key > std::string_view("name")) putName();
      put(member.text);
    }
    if (!named) putName();
    out += '}';
  });
  // The general path reads it again, and refuses it as it always did when it is not a list of objects.
  if (!canonical || !allObjects) return std::nullopt;
  // Zero elements means the text was an empty array.
  if (elements == 0) throw KernelConfigException::emptyOutbounds();
  checkNodeCount(nodes, options);
  if (options.tags.isEmpty()) throw KernelConfigException::emptyOutbounds();
  out += ']';
  // object gets every key but "outbounds"; the caller splices the returned text in under that key.
  object = assemble(options, taken);
  return out;
}

// The selector lists the tags in order. A selected tag must be one of them, or
// selectedNodeNotFound is raised, and it becomes the selector's default.
json DefaultKernelConfigBuilder::assemble(const KernelConfigOptions& options, const QSet<QString>& taken) const {
  json selector = {{"type", "selector"},
                   {"name", "proxy"},
                   {"outbounds", stringArray(options.tags)},
                   {"interrupt_exist_connections", true}};
  if (options.selectedTag) {
    if (!options.tags.contains(*options.selectedTag)) {
      throw KernelConfigException::selectedNodeNotFound(*options.selectedTag);
    }
    selector["default"] = utf8(*options.selectedTag);
  }
  json groups = json::array({std::move(selector)});

  QStringList apnsLines;
  if (options.apnsPolicy == ApnsPolicy::throughProxyThenDirect) {
    // "proxy" is added as taken because the selector already uses that name. The push group falls
    // back from proxy to DIRECT, checked against the captive-portal URL.
    const QString group = apnsGroupName(taken + QSet<QString>{QStringLiteral("proxy")});
    groups.push_back({{"type", "fallback"},
                      {"name", utf8(group)},
                      {"outbounds", json::array({"proxy", "DIRECT"})},
                      {"url", utf8(constants_.captivePortalUrl)}});
    apnsLines = apnsRulesFor(group, constants_);
  }

  // Both the DNS rules and the rule lines use this sanitized list, not options.userRules directly.
  const QList<SanitizedUserRule> rules = DefaultUserRuleBook().sanitizedForConfig(options.userRules);
  std::optional<QString> directory;
  // A blank geo directory counts as none: no geosite DNS rule, no overseas or geo rule lines, no
  // MATCH line and no geo_dir key.
  if (options.geoDirectory && !AppleText::isBlank(*options.geoDirectory)) directory = *options.geoDirectory;

  json config = json::object();
  config["block_quic"] = options.blockQuic;
  config["connect_timeout_ms"] = 5000;
  config["dns"] = dnsSection(options, rules, directory.has_value());
  config["final"] = "proxy";
  config["groups"] = std::move(groups);
  config["ntp"] = true;
  config["ntp_interval"] = 30;
  config["ntp_max_offset_sec"] = 315360000;
  config["ntp_server"] = utf8(options.ntpServers);
  config["proxy_group"] = "proxy";
  config["sniffer"] = {{"force_fake_ip", options.forceFakeIp}};
  config["tun_mtu"] = 1280;
  // A zero offset is left out, the same as none.
  if (options.clockOffsetMs && *options.clockOffsetMs != 0)
    config["clock_offset_ms"] = *options.clockOffsetMs;

  // Order matters: local-network lines first, then push lines and user rules. With a geo
  // directory, the overseas proxy suffixes come next, then the mainland geo rules, and last
  // MATCH,proxy.
  QStringList lines;
  if (options.allowLocalNetwork) lines += localNetworkRuleLines();
  lines += apnsLines;
  lines += userRuleLines(rules);
  if (directory) {
    lines += overseasProxyRules(constants_);
    lines += QStringList{QStringLiteral("GEOSITE,cn,DIRECT"), QStringLiteral("GEOIP,cn,DIRECT,no-resolve"),
                         QStringLiteral("MATCH,proxy")};
  }
  config["rules"] = stringArray(lines);
  if (directory) config["geo_dir"] = utf8(*directory);
  return config;
}

}  // namespace movaro
