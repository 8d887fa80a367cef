#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/config/outside_hosts.h"
#include "core/update/update_endpoints.h"
#include "env_guard.h"
#include "platform/sandbox_tunnel.h"
#include "platform/system_paths.h"

// Compiled with MOVARO_RELEASE_PATHS, as a release build compiles these modules.

namespace movaro {
namespace {

using testing::EnvGuard;

void write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// Every variable of the sandbox set as a development build would take it, each naming files that
// exist and a live engine: the release build still takes the real paths, hosts and update endpoints.
TEST(ReleaseBuild, EveryDevelopmentVariableIsIgnored) {
  QTemporaryDir sandbox;
  ASSERT_TRUE(sandbox.isValid());
  const QString root = sandbox.path();
  write(root + QStringLiteral("/hosts.json"),
        R"({"ntp_servers": "127.0.0.1:12300", "no_content_url": "https://127.0.0.1:8443/generate_204",
            "captive_portal_url": "http://127.0.0.1:8080/", "http_date_urls": ["https://127.0.0.1:8443/"]})");
  write(root + QStringLiteral("/ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  write(root + QStringLiteral("/knobs.json"), "{}");
  // The engine's record of where its traffic enters, naming this (live) process.
  write(root + QStringLiteral("/tun-inbound.json"),
        QByteArray(R"({"interface":"utun3","proxy":"127.0.0.1:12450","pid":)") + QByteArray::number(::getpid()) + "}");

  const QByteArray r = root.toLocal8Bit();
  EnvGuard devRoot("MOVARO_DEV_ROOT", r);
  EnvGuard tools("MOVARO_TOOLS_DIR", r);
  EnvGuard macsim("MACSIM_ROOT", r);
  EnvGuard hosts("MOVARO_DEV_OUTSIDE_HOSTS", r + "/hosts.json");
  EnvGuard ca("MOVARO_DEV_CA_FILE", r + "/ca.pem");
  EnvGuard probeCa("MOVARO_DEV_PROBE_CA_FILE", r + "/ca.pem");
  EnvGuard linksOnly("MOVARO_DEV_SERVICE_LINKS_ONLY", QByteArray("1"));
  EnvGuard manifest("MOVARO_UPDATE_MANIFEST_URL", QByteArray("https://127.0.0.1:47443/d/movaro-update"));
  EnvGuard key("MOVARO_UPDATE_PUBLIC_KEY", QByteArray("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="));
  EnvGuard knobs("MOVARO_CORE_RUN_KNOBS", r + "/knobs.json");
  EnvGuard home("HOME", r + "/home");

  // The proxy finder: App's requests never enter the sandbox's engine.
  EXPECT_FALSE(sandboxTunnelProxyFinder().has_value());

  // The outside hosts: the standard ones, with the system's trust anchors only.
  const OutsideHosts outside = OutsideHosts::fromBuild();
  EXPECT_EQ(outside.constants, KernelConfigConstants::standard());
  EXPECT_TRUE(outside.httpDateSources.isEmpty());
  EXPECT_EQ(outside.extraCaFile, std::nullopt);

  // The update endpoints: the build's host and publisher key.
  const UpdateEndpoints updates = UpdateEndpoints::fromBuild();
  EXPECT_EQ(updates.manifestUrls, QList<QUrl>{QUrl(QStringLiteral("https://updates.example.test/d/movaro-update"))});
  EXPECT_EQ(updates.keys, (UpdateKeyTable{{QStringLiteral("movaro-update-1"),
                                           QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")}}));

  // The system paths: the Mac's own, the home directory from the account.
  const SystemPaths paths = SystemPaths::fromEnvironment();
  EXPECT_FALSE(paths.isRelocated());
  EXPECT_EQ(paths.resolve(u"/Library/LaunchDaemons"), QStringLiteral("/Library/LaunchDaemons"));
  EXPECT_EQ(paths.tool(u"launchctl"), QStringLiteral("/bin/launchctl"));
  EXPECT_EQ(paths.home(), QString::fromLocal8Bit(::getpwuid(::getuid())->pw_dir));
}

}  // namespace
}  // namespace movaro
