#include "platform/sandbox_tunnel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "env_guard.h"

namespace movaro {
namespace {

using testing::EnvGuard;

void writeRecord(const QString& dir, const QByteArray& text) {
  QFile file(dir + QStringLiteral("/tun-inbound.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
}

// A pid that no process has any more.
qint64 endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(SandboxTunnel, NoSimulatedMacNoFinder) {
  EnvGuard root("MACSIM_ROOT", std::nullopt);
  EXPECT_FALSE(sandboxTunnelProxyFinder());
}

// While the engine's record names a live engine, App's requests enter it as they would enter the
// utun on a Mac; before it is written and after the engine is gone they go straight out.
TEST(SandboxTunnel, RequestsEnterTheEngineOnlyWhileItsRecordNamesALiveEngine) {
  QTemporaryDir dir;
  EnvGuard root("MACSIM_ROOT", dir.path().toLocal8Bit());
  const auto finder = sandboxTunnelProxyFinder();
  ASSERT_TRUE(finder);
  const QUrl url(QStringLiteral("https://127.0.0.1:47443/generate_204"));
  EXPECT_EQ((*finder)(url), "DIRECT");

  writeRecord(dir.path(), QByteArray(R"({"interface":"utun3","proxy":"127.0.0.1:12450","pid":)") +
                              QByteArray::number(::getpid()) + "}\n");
  EXPECT_EQ((*finder)(url), "PROXY 127.0.0.1:12450");

  writeRecord(dir.path(), QByteArray(R"({"interface":"utun3","proxy":"127.0.0.1:12450","pid":)") +
                              QByteArray::number(endedPid()) + "}\n");
  EXPECT_EQ((*finder)(url), "DIRECT");

  writeRecord(dir.path(), "not json");
  EXPECT_EQ((*finder)(url), "DIRECT");
}

}  // namespace
}  // namespace movaro
