#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

#include "adapter_fixture.h"
#include "core/diag/no_file_handoff.h"
#include "platform/platform_errors.h"
#include "platform/unsupported/memory_secure_key_store.h"
#include "platform/unsupported/no_app_links.h"
#include "platform/unsupported/no_desktop_shell.h"
#include "platform/unsupported/no_local_notifier.h"
#include "platform/unsupported/unsupported_tunnel_platform.h"
#include "printers.h"

namespace movaro {
namespace {

using test_support::runUntilDone;

QString t(const char* text) {
  return QString::fromUtf8(text);
}

// The inert set answers every row of its table and touches no channel.
class InertTest : public ::testing::Test {
 protected:
  // run is a template, so one helper drives tasks of any result type, including tasks with no
  // result.
  template <typename T>
  T run(QCoro::Task<T> task) {
    return runUntilDone(std::move(task), fake);
  }
  // The check sits in the destructor so it covers every test. Pending events are drained first,
  // giving any stray call time to arrive.
  ~InertTest() override {
    test_support::drainEvents();
    EXPECT_TRUE(peer.calls().empty());
  }

  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(),
                                  {"bridge/vpn", "bridge/tray", "bridge/notify", "bridge/secure"}};
  // Built with a platform label, no user-facing reason and a diagnostic. Without a reason,
  // connect-path failures use the generic unavailable message, and the diagnostic text appears in
  // environmentReport.
  UnsupportedTunnelPlatform platform{t("macOS"), std::nullopt, t("state store: key unreadable")};
};

TEST_F(InertTest, ThePlatformAnswersEveryRow) {
  // failureOf turns a thrown MovaroFailure into a value, so each connect-path call can be compared
  // with one expected failure. Other exception types still propagate.
  const auto failureOf = [this](QCoro::Task<> task) -> std::optional<MovaroFailure> {
    try {
      run(std::move(task));
    } catch (const MovaroFailure& failure) {
      return failure;
    }
    return std::nullopt;
  };
  const MovaroFailure unavailable(FailureCode::platformCallFailed,
                                  t("macOS 版的连接功能还在开发中，暂时无法连接。"));
  EXPECT_EQ(failureOf(platform.prepare(TunnelMethod::tun)), unavailable);
  EXPECT_EQ(failureOf(platform.startPreconnectUrlTest({})), unavailable);
  EXPECT_EQ(failureOf(platform.start({})), unavailable);
  // stop reports true and abortStart reports false, even though nothing was started.
  EXPECT_TRUE(run(platform.stop(StopReason::user)));
  EXPECT_FALSE(run(platform.abortStart()));
  EXPECT_EQ(run(platform.queryStatus()), TunnelStatusReport{});
  EXPECT_EQ(run(platform.appInfo()), (AppInfo{t("0.2.0"), t("2"), QString(), t("fake")}));
  EXPECT_EQ(run(platform.kernelLog()), QString());
  EXPECT_EQ(run(platform.crashLog()), QString());
  EXPECT_EQ(run(platform.environmentReport()),
            QStringList{t("macOS 平台桥装配失败，退到不可连接的兜底：state store: key unreadable")});
  EXPECT_EQ(run(platform.trafficRate()), std::nullopt);
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)), TunnelPreflight{});
  EXPECT_EQ(run(platform.physicalProbe({}, CancelToken())), std::nullopt);
  EXPECT_EQ(run(platform.currentNetwork()), NetworkSnapshot{});
  // The NTP probe returns JSON text with ok set to false rather than throwing.
  EXPECT_EQ(run(platform.ntpProbe(t("a,b"), std::chrono::seconds(3))), t("{\"ok\":false}"));
  EXPECT_TRUE(run(platform.conflictingApps()).isEmpty());
  run(platform.setClockOffsetMs(5));
  // reload and connectedUrlTestOne throw UnsupportedOperationError instead of returning an empty
  // answer. Subscription import throws a KernelCallException with a fixed message.
  EXPECT_THROW(run(platform.reload(t("{}"))), UnsupportedOperationError);
  try {
    run(platform.importConfigWithWarnings(t("x")));
    ADD_FAILURE() << "no failure";
  } catch (const KernelCallException& error) {
    EXPECT_EQ(error, KernelCallException(t("macOS 版的订阅解析还在开发中")));
  }
  EXPECT_EQ(run(platform.pollPreconnectUrlTest()), (PreconnectUrlTestProgress{{}, true}));
  EXPECT_TRUE(run(platform.preconnectUrlTestReasons()).isEmpty());
  EXPECT_EQ(run(platform.preconnectUrlTestSetup()), t("unsupported"));
  run(platform.cancelPreconnectUrlTest());
  run(platform.cancelConnectedUrlTest());
  EXPECT_TRUE(run(platform.connectedUrlTestAll()).isEmpty());
  EXPECT_THROW(run(platform.connectedUrlTestOne(t("A"))), UnsupportedOperationError);
  EXPECT_EQ(run(platform.corePath()), std::nullopt);
  bool heard = false;
  // Registering an event listener delivers no event.
  Registration events = platform.events([&](const PlatformEvent&) { heard = true; });
  EXPECT_FALSE(heard);

  const TunnelCapabilities caps = platform.capabilities();
  EXPECT_EQ(caps.kind, PlatformKind::fake);
  // The capabilities report kind fake, tun as the only method, no physical probe support, and
  // every flag false.
  EXPECT_EQ(caps, (TunnelCapabilities{PlatformKind::fake,
                                      false,
                                      false,
                                      false,
                                      false,
                                      {TunnelMethod::tun},
                                      false,
                                      false,
                                      PhysicalProbeSupport::none,
                                      false}));

  // With a user-facing reason, prepare fails with exactly that reason as its message, and
  // environmentReport switches to a fixed line without the diagnostic.
  UnsupportedTunnelPlatform withReason(
      t("macOS"), t("沐岚没能正常启动（读不出本机数据），请彻底关闭沐岚后重新打开；仍不行请联系客服。"));
  EXPECT_EQ(failureOf(withReason.prepare(TunnelMethod::tun))->message(),
            t("沐岚没能正常启动（读不出本机数据），请彻底关闭沐岚后重新打开；仍不行请联系客服。"));
  EXPECT_EQ(run(withReason.environmentReport()),
            QStringList{t("macOS 平台桥尚未接入（这个平台没有原生层，只支持安卓、Windows、macOS）")});
}

TEST_F(InertTest, DirectoriesAreMadeOnceUniquelyAndPrivately) {
  // Two calls return equal paths, so one platform instance creates its folders once; a second
  // instance gets a different root.
  const AppDirectories first = run(platform.directories());
  const AppDirectories second = run(platform.directories());
  EXPECT_EQ(first, second);
  // The root is the parent of the support folder, and its name starts with a fixed prefix.
  const QString root = QFileInfo(first.support).absolutePath();
  EXPECT_TRUE(QFileInfo(root).fileName().startsWith(t("movaro-unsupported-")));
  for (const QString& path : {root, first.support, first.logs, first.cache}) {
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    // Only the permission bits are compared: 0700 means read, write and search for the owner and
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path.toStdString();
  }
  UnsupportedTunnelPlatform other(t("macOS"));
  const AppDirectories elsewhere = run(other.directories());
  EXPECT_NE(elsewhere.support, first.support);
  // Both roots are removed here because the test created them on the real file system.
  QDir(root).removeRecursively();
  QDir(QFileInfo(elsewhere.support).absolutePath()).removeRecursively();
}

TEST_F(InertTest, TheOtherInertServices) {
  MemorySecureKeyStore keys;
  QByteArray secret("\x01\x02", 2);
  // The memory store accepts names and empty values that the native store refuses. Changing secret
  // after the write does not change what is read back, so the stored bytes are independent of the
  // caller's array.
  run(keys.write(t("any name at all/"), secret));
  secret[0] = 'x';
  EXPECT_EQ(run(keys.read(t("any name at all/"))), QByteArray("\x01\x02", 2));
  EXPECT_EQ(run(keys.read(t("missing"))), std::nullopt);
  run(keys.write(t("e"), QByteArray()));
  EXPECT_EQ(run(keys.read(t("e"))), QByteArray());

  NoDesktopShell shell;
  // These callbacks fail the test if they are ever invoked, which shows that the shell and links
  // emit no commands or links.
  Registration commands = shell.commands([](const TrayCommand&) { ADD_FAILURE(); });
  shell.pushTray({});
  shell.pushTrayLabels({});
  EXPECT_FALSE(run(shell.autoStartGet()));
  EXPECT_FALSE(run(shell.autoStartSet(true)));
  EXPECT_FALSE(run(shell.launchedHidden()));
  run(shell.setCloseBehavior(true));

  NoAppLinks links;
  Registration opened = links.links([](const QString&) { ADD_FAILURE(); });
  EXPECT_EQ(run(links.takeLaunchUrl()), std::nullopt);

  NoLocalNotifier notifier;
  // The notifier reports permission as denied and no reminder scheduling, and its remaining
  // actions complete without effect.
  EXPECT_EQ(run(notifier.permission()), NotificationPermission::denied);
  EXPECT_FALSE(run(notifier.requestPermission()));
  EXPECT_FALSE(notifier.schedulesReminders());
  run(notifier.show({}));
  run(notifier.scheduleReminders({}));
  run(notifier.clearTunnelAlerts());
  run(notifier.openSettings());
  run(notifier.postReconnectPaused());

  NoFileHandoff handoff;
  // Handing off a file fails with FileHandoffException and a fixed message.
  try {
    run(handoff.handOff(t("/tmp/x")));
    ADD_FAILURE() << "no failure";
  } catch (const FileHandoffException& error) {
    EXPECT_EQ(error.message(), t("这个平台还不能导出文件；可以用「复制日志」。"));
  }
}

}  // namespace
}  // namespace movaro
