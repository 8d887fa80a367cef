/*
 * Reads the simulated running applications from apps.json and shapes them for the connection
 * check. list parses the file without exceptions, skipping non-objects and entries marked
 * terminated; runningAppOf gathers the names an application may be matched by; conflictSources
 * bundles lambdas that list apps, read proxy settings and find the primary interface anew each
 * time they are called.
 */
#include "RunningApps.h"

#include <fstream>

#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "DynamicStore.h"
#include "bundle_id.h"

namespace movaro::runner {

namespace {

// A missing key or a value that is not text gives an empty string.
QString textOf(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

QList<RunningApplication> MacsimRunningApps::list() {
  std::ifstream in(root_ / "apps.json");
  if (!in) return {};
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  // A missing file answers an empty list; so does invalid JSON, which parse without exceptions
  // turns into a value that is not an array.
  if (!doc.is_array()) return {};
  QList<RunningApplication> apps;
  for (const auto& entry : doc) {
    if (!entry.is_object()) continue;
    if (const auto t = entry.find("terminated"); t != entry.end() && t->is_boolean() && t->get<bool>()) continue;
    RunningApplication app;
    // An empty or missing bundle id leaves bundleID as RunningApplication sets it.
    if (const auto id = textOf(entry, "bundle_id"); !id.isEmpty()) app.bundleID = id;
    app.localizedName = textOf(entry, "name");
    app.bundlePath = textOf(entry, "bundle_path");
    app.executablePath = textOf(entry, "executable_path");
    if (const auto p = entry.find("pid"); p != entry.end() && p->is_number_integer()) app.pid = p->get<qint64>();
    apps.push_back(std::move(app));
  }
  return apps;
}

ConnectionCheckRules::RunningApp runningAppOf(const RunningApplication& app) {
  ConnectionCheckRules::RunningApp out{app.bundleID, {}};
  if (!app.localizedName.isEmpty()) out.names << app.localizedName;
  // "/Applications/Foo.app" gives "Foo"; only the last suffix goes, so "My.Tool.app" gives
  // "My.Tool".
  if (!app.bundlePath.isEmpty()) out.names << QFileInfo(app.bundlePath).completeBaseName();
  if (!app.executablePath.isEmpty()) out.names << QFileInfo(app.executablePath).fileName();
  return out;
}

ConflictSources conflictSources(RunningApps& apps, std::optional<QString> ownBundleID) {
  ConflictSources s;
  // Captures apps by reference, so that object must outlive the returned sources; each call
  // re-reads apps.json.
  s.runningApps = [&apps] {
    QList<ConnectionCheckRules::RunningApp> out;
    for (const auto& app : apps.list()) out << runningAppOf(app);
    return out;
  };
  s.ownBundleID = std::move(ownBundleID);
  s.proxySettings = []() -> std::optional<nlohmann::ordered_json> {
    // The store is opened on every call; when it cannot be opened there are no proxy settings.
    const auto store = MacsimDynamicStore::open(QStringLiteral(MOVARO_BUNDLE_ID ".conncheck"));
    return store ? store->copyProxies() : std::nullopt;
  };
  s.primaryInterface = [] {
    const auto store = MacsimDynamicStore::open(QStringLiteral(MOVARO_BUNDLE_ID ".conncheck"));
    // When the store cannot be opened, primaryInterfaceName receives a null pointer.
    return primaryInterfaceName(store.get());
  };
  return s;
}

}  // namespace movaro::runner
