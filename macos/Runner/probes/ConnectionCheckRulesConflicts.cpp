/*
 * Rules for recognising other proxy and VPN apps among running apps, and for reading system proxy
 * settings maps. A static table of products, each with bundle identifier patterns and names, is
 * matched against each running app. This app's own identifier and `com.movaro.` identifiers are
 * skipped, and names are compared after normalising. Settings maps count as pointing here when an
 * enabled HTTP, HTTPS, SOCKS or PAC proxy names a loopback host, including under "__SCOPED__". The
 * same settings are summarised as one text line.
 */
#include <QSet>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "ConnectionCheckRules.h"

namespace movaro::runner::ConnectionCheckRules {

namespace {

using nlohmann::ordered_json;

// Order matters: a running app counts for the first row it matches, so that row's product is the
// one reported when several would match.
QList<ProxyApp> makeProxyApps() {
  auto row = [](const char* product, std::initializer_list<const char*> ids, std::initializer_list<const char*> names) {
    ProxyApp app{QString::fromUtf8(product), {}, {}};
    for (const char* id : ids) app.bundleIDs << QString::fromUtf8(id);
    for (const char* name : names) app.names << QString::fromUtf8(name);
    return app;
  };
  // Rows without an identifier here are matched by their names only.
  return {
      row("ClashX Pro", {"com.west2online.clashxpro"}, {"ClashX Pro"}),
      row("ClashX Meta", {"com.metacubex.clashx.meta", "com.metacubex.clashx"}, {"ClashX Meta"}),
      row("ClashX", {"com.west2online.clashx"}, {"ClashX"}),
      row("Clash Verge Rev", {"io.github.clash-verge-rev."}, {"Clash Verge Rev"}),
      row("Clash Verge", {"com.clash.verge", "app.clash-verge."}, {"Clash Verge", "clash-verge"}),
      row("Clash Nyanpasu", {"moe.elaina.clash.nyanpasu"}, {"Clash Nyanpasu", "clash-nyanpasu"}),
      row("Clash for Windows", {"com.lbyczf.clashwin"}, {"Clash for Windows"}),
      row("FlClash", {"com.follow.clash"}, {"FlClash"}),
      row("mihomo party", {"party.mihomo."}, {"mihomo party", "Mihomo Party"}),
      row("Surge", {"com.nssurge."}, {"Surge"}),
      row("Stash", {"ws.stash."}, {"Stash"}),
      row("ShadowsocksX-NG", {"com.qiuyuzhou.shadowsocksx-ng"}, {"ShadowsocksX-NG", "ShadowsocksX-NG-R8", "ShadowsocksX"}),
      row("V2rayU", {"net.yanue.v2rayu"}, {"V2rayU"}),
      row("V2RayX", {"cenmrev.v2rayx"}, {"V2RayX"}),
      row("v2rayN", {}, {"v2rayN"}),
      row("Qv2ray", {"com.github.qv2ray"}, {"Qv2ray"}),
      row("sing-box", {"io.nekohasekai.sfavt", "io.nekohasekai.sfavt.standalone"}, {"SFM", "sing-box"}),
      row("Hiddify", {"app.hiddify."}, {"Hiddify", "HiddifyNext", "Hiddify Next"}),
      row("NekoRay", {}, {"NekoRay", "NekoBox", "nekobox"}),
      row("Karing", {"com.nebula.karing"}, {"Karing"}),
      row("Quantumult X", {"com.crossutility.quantumult-x"}, {"Quantumult X"}),
      row("Shadowrocket", {"com.liguangming.shadowrocket"}, {"Shadowrocket"}),
      row("Loon", {}, {"Loon"}),
  };
}

// For example, "com.nssurge." matches "com.nssurge.surge-mac", and "com.west2online.clashx"
// matches "com.west2online.clashx.helper" but not "com.west2online.clashxpro".
bool matchesIdentifier(const QString& id, const QString& pattern) {
  if (pattern.endsWith(u'.')) return id.startsWith(pattern);
  return id == pattern || id.startsWith(pattern + u'.');
}

// A float is truncated toward zero, so 0.5 counts as off. Strings and any other type are off.
bool isOn(const ordered_json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return static_cast<std::int64_t>(value->get<double>()) != 0;
  return false;
}

// Gives null for a value that is not a map or has no such key.
const ordered_json* field(const ordered_json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

std::optional<QString> text(const ordered_json& settings, const char* key) {
  const auto* v = field(settings, key);
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get<std::string>());
}

// The PAC URL is trimmed first; a URL with no host gives none.
std::optional<QString> pacHost(const ordered_json& settings) {
  const auto url = QUrl(text(settings, "ProxyAutoConfigURLString").value_or(QString()).trimmed());
  if (url.host().isEmpty()) return std::nullopt;
  return url.host();
}

// Pairs of enable flag and host key. `proxySummary` labels them by index, so their order must
// match its labels.
constexpr std::pair<const char*, const char*> kProxyKeys[] = {
    {"HTTPEnable", "HTTPProxy"}, {"HTTPSEnable", "HTTPSProxy"}, {"SOCKSEnable", "SOCKSProxy"}};

}  // namespace

const QList<ProxyApp>& proxyApps() {
  // Built once, on first use.
  static const QList<ProxyApp> table = makeProxyApps();
  return table;
}

// For example, "Clash Verge.app" and "clash-verge" both become "clashverge".
QString normalizedName(const QString& name) {
  QString n = name.toLower();
  if (n.endsWith(QLatin1String(".app"))) n.chop(4);
  n.remove(u' ').remove(u'-').remove(u'_').remove(u'.');
  return n;
}

QStringList conflicts(const QList<RunningApp>& running, const std::optional<QString>& ownBundleID) {
  // Identifiers are compared in lower case; the table's identifiers are already lower case.
  const QString own = ownBundleID.value_or(QString()).toLower();
  QStringList found;
  for (const auto& app : running) {
    const QString id = app.bundleID.value_or(QString()).toLower();
    // This app's own identifier and any `com.movaro.` identifier are never reported. An app with
    // no identifier is still matched by its names.
    if (!id.isEmpty() && (id == own || id.startsWith(QLatin1String("com.movaro.")))) continue;
    QSet<QString> names;
    for (const auto& name : app.names)
      if (auto n = normalizedName(name); !n.isEmpty()) names.insert(n);
    for (const auto& row : proxyApps()) {
      bool match = false;
      if (!id.isEmpty())
        for (const auto& pattern : row.bundleIDs) match = match || matchesIdentifier(id, pattern);
      for (const auto& name : row.names) match = match || names.contains(normalizedName(name));
      if (!match) continue;
      // Each product is listed once, in the order it was first found.
      if (!found.contains(row.product)) found << row.product;
      break;
    }
  }
  return found;
}

bool pointsAtLocalProxy(const ordered_json& settings) {
  for (const auto& [enable, proxy] : kProxyKeys) {
    const auto host = text(settings, proxy);
    // A proxy counts only when its flag is on and its host is a loopback host.
    if (isOn(field(settings, enable)) && host && isLoopbackHost(*host)) return true;
  }
  if (isOn(field(settings, "ProxyAutoConfigEnable"))) {
    // With PAC on and a readable host, the loopback test decides. With PAC on and no host, the
    // function falls through to false.
    if (const auto host = pacHost(settings)) return isLoopbackHost(*host);
  }
  return false;
}

std::optional<bool> foreignSystemProxy(const std::optional<ordered_json>& settings) {
  if (!settings) return std::nullopt;
  if (pointsAtLocalProxy(*settings)) return true;
  // Per-interface entries under "__SCOPED__" are tested the same way, and any one that points here
  // is enough.
  if (const auto* scoped = field(*settings, "__SCOPED__"); scoped && scoped->is_object())
    for (const auto& [name, entry] : scoped->items())
      if (entry.is_object() && pointsAtLocalProxy(entry)) return true;
  return false;
}

QString proxySummary(const std::optional<ordered_json>& settings) {
  if (!settings) return QStringLiteral("系统代理: 问不出来");
  QStringList parts;
  // These labels line up with `kProxyKeys` by index.
  const char* labels[] = {"HTTP", "HTTPS", "SOCKS"};
  for (int i = 0; i < 3; ++i) {
    const auto& [enable, proxy] = kProxyKeys[i];
    const QString label = QLatin1String(labels[i]);
    if (!isOn(field(*settings, enable))) {
      parts << label + QStringLiteral(" 关");
      continue;
    }
    const auto host = text(*settings, proxy);
    // An enabled proxy is marked as on this machine only when its host is loopback. A missing host
    // is marked as elsewhere.
    parts << label + QStringLiteral(" 开·") + (host && isLoopbackHost(*host) ? QStringLiteral("本机") : QStringLiteral("别处"));
  }
  if (!isOn(field(*settings, "ProxyAutoConfigEnable"))) {
    parts << QStringLiteral("PAC 关");
  } else {
    const auto host = pacHost(*settings);
    parts << QStringLiteral("PAC 开·") + (host && isLoopbackHost(*host) ? QStringLiteral("本机") : QStringLiteral("别处"));
  }
  return QStringLiteral("系统代理: ") + parts.join(QStringLiteral(", "));
}

}  // namespace movaro::runner::ConnectionCheckRules
