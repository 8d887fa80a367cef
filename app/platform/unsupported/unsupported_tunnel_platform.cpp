/*
 * Implements the fallback tunnel platform. Calls that would connect, switch or run the URL test
 * throw a failure that carries a message for the user. Queries return empty or neutral answers,
 * and stop reports success. The constructor fixes the capabilities to a fake kind with only the
 * tun method and no physical probe. Only directories creates anything, and it caches the tree it
 * makes so that later calls return the same paths.
 */
#include "platform/unsupported/unsupported_tunnel_platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QDir>
#include <QFile>

#include "platform/platform_errors.h"

namespace movaro {

namespace {

// Source literals, the Chinese messages among them, are decoded as UTF-8.
QString u8(const char* text) {
  return QString::fromUtf8(text);
}

}  // namespace

UnsupportedTunnelPlatform::UnsupportedTunnelPlatform(QString platformName,
                                                     std::optional<QString> failureReason,
                                                     std::optional<QString> startupError)
    : platformName_(std::move(platformName)),
      failureReason_(std::move(failureReason)),
      startupError_(std::move(startupError)) {
  capabilities_.kind = PlatformKind::fake;
  capabilities_.methods = {TunnelMethod::tun};
  capabilities_.physicalProbe = PhysicalProbeSupport::none;
}

QString UnsupportedTunnelPlatform::unavailableMessage() const {
  // A given failure reason replaces the default message entirely, platform name included.
  if (failureReason_) return *failureReason_;
  return platformName_ + u8(" 版的连接功能还在开发中，暂时无法连接。");
}

MovaroFailure UnsupportedTunnelPlatform::unavailable() const {
  return MovaroFailure(FailureCode::platformCallFailed, unavailableMessage());
}

QCoro::Task<> UnsupportedTunnelPlatform::prepare(TunnelMethod) {
  // The co_return after the throw only makes this a coroutine, so the failure travels through the
  // returned task.
  throw unavailable();
  co_return;
}

QCoro::Task<> UnsupportedTunnelPlatform::start(TunnelStartRequest) {
  throw unavailable();
  co_return;
}

// Stopping reports true because nothing ever runs; abortStart below answers false.
QCoro::Task<bool> UnsupportedTunnelPlatform::stop(StopReason) {
  co_return true;
}

QCoro::Task<bool> UnsupportedTunnelPlatform::abortStart() {
  co_return false;
}

QCoro::Task<std::optional<TunnelStatusReport>> UnsupportedTunnelPlatform::queryStatus() {
  // An engaged, default-built report rather than none.
  co_return TunnelStatusReport{};
}

Registration UnsupportedTunnelPlatform::events(std::function<void(const PlatformEvent&)>) {
  return Registration();
}

QCoro::Task<> UnsupportedTunnelPlatform::setMode(RoutingMode) {
  throw unavailable();
  co_return;
}

QCoro::Task<> UnsupportedTunnelPlatform::switchNode(QString) {
  throw unavailable();
  co_return;
}

QCoro::Task<> UnsupportedTunnelPlatform::reload(QString) {
  // Hot reload and single-line latency throw UnsupportedOperationError, a type apart from the
  // MovaroFailure thrown by the connecting calls.
  throw UnsupportedOperationError(u8("hot reload unavailable on ") + platformName_);
  co_return;
}

QCoro::Task<> UnsupportedTunnelPlatform::saveRestoreConfig(std::optional<QString>) {
  co_return;
}

QCoro::Task<> UnsupportedTunnelPlatform::saveRestoreMode(RoutingMode) {
  co_return;
}

QCoro::Task<std::optional<TrafficSample>> UnsupportedTunnelPlatform::trafficRate() {
  co_return std::nullopt;
}

QCoro::Task<NetworkSnapshot> UnsupportedTunnelPlatform::currentNetwork() {
  co_return NetworkSnapshot{};
}

QCoro::Task<TunnelPreflight> UnsupportedTunnelPlatform::preflight(TunnelMethod) {
  // Consent is set to unknown explicitly; the other fields keep their defaults.
  TunnelPreflight preflight;
  preflight.consent = VpnConsent::unknown;
  co_return preflight;
}

QCoro::Task<QStringList> UnsupportedTunnelPlatform::conflictingApps() {
  co_return QStringList();
}

QCoro::Task<std::optional<PhysicalProbeResult>> UnsupportedTunnelPlatform::physicalProbe(PhysicalProbeRequest,
                                                                                         CancelToken) {
  co_return std::nullopt;
}

QCoro::Task<QString> UnsupportedTunnelPlatform::ntpProbe(QString, std::chrono::microseconds) {
  // Always answers a JSON text whose "ok" is false.
  co_return u8("{\"ok\":false}");
}

QCoro::Task<> UnsupportedTunnelPlatform::setClockOffsetMs(std::int64_t) {
  co_return;
}

QCoro::Task<> UnsupportedTunnelPlatform::startPreconnectUrlTest(PreconnectUrlTestRequest) {
  throw unavailable();
  co_return;
}

QCoro::Task<PreconnectUrlTestProgress> UnsupportedTunnelPlatform::pollPreconnectUrlTest() {
  // An empty result with its second field set to true, the same on every poll.
  co_return PreconnectUrlTestProgress{{}, true};
}

QCoro::Task<> UnsupportedTunnelPlatform::cancelPreconnectUrlTest() {
  co_return;
}

QCoro::Task<QString> UnsupportedTunnelPlatform::preconnectUrlTestSetup() {
  co_return u8("unsupported");
}

QCoro::Task<QHash<QString, QString>> UnsupportedTunnelPlatform::preconnectUrlTestReasons() {
  co_return QHash<QString, QString>();
}

QCoro::Task<QHash<QString, int>> UnsupportedTunnelPlatform::connectedUrlTestAll() {
  co_return QHash<QString, int>();
}

QCoro::Task<std::optional<int>> UnsupportedTunnelPlatform::connectedUrlTestOne(QString) {
  throw UnsupportedOperationError(u8("single-line latency unavailable on ") + platformName_);
  co_return std::nullopt;
}

QCoro::Task<> UnsupportedTunnelPlatform::cancelConnectedUrlTest() {
  co_return;
}

QCoro::Task<KernelParseAnswer> UnsupportedTunnelPlatform::parseSubscription(QString) {
  // Subscription parsing and import throw KernelCallException, not MovaroFailure.
  throw KernelCallException(platformName_ + u8(" 版的订阅解析还在开发中"));
  co_return KernelParseAnswer{};
}

QCoro::Task<QString> UnsupportedTunnelPlatform::importConfigWithWarnings(QString) {
  throw KernelCallException(platformName_ + u8(" 版的订阅解析还在开发中"));
  co_return QString();
}

TunnelCapabilities UnsupportedTunnelPlatform::capabilities() const {
  return capabilities_;
}

QCoro::Task<AppInfo> UnsupportedTunnelPlatform::appInfo() {
  // Version and build come from the build's constants. The third field stays empty, and the kind
  // is named from the fake capabilities.
  co_return AppInfo{version_, build_, QString(), toName(capabilities_.kind)};
}

QCoro::Task<AppDirectories> UnsupportedTunnelPlatform::directories() {
  if (directories_) co_return AppDirectories(*directories_);  // a copy: QCoro moves from a non-const lvalue
  // Made afresh and private: it will hold the state file and the logs.
  QByteArray pattern = QFile::encodeName(QDir::tempPath() + u8("/movaro-unsupported-XXXXXX"));
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700; afterwards
  // pattern holds the path it made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw MovaroFailure(FailureCode::platformCallFailed, QString(),
                        u8("临时目录建不起来：") + QString::fromLocal8Bit(std::strerror(errno)));
  }
  const QString root = QFile::decodeName(pattern);
  AppDirectories made{root + u8("/support"), root + u8("/logs"), root + u8("/cache")};
  for (const QString& path : {made.support, made.logs, made.cache}) {
    // EEXIST is tolerated, so a subdirectory that is already there does not fail the call.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
      throw MovaroFailure(FailureCode::platformCallFailed, QString(),
                          u8("临时目录建不起来：") + QString::fromLocal8Bit(std::strerror(errno)));
    }
  }
  // The set is cached only after all three subdirectories exist. A failure midway caches nothing,
  // so the next call makes a fresh temporary root.
  directories_ = made;
  co_return made;
}

QCoro::Task<std::optional<QString>> UnsupportedTunnelPlatform::corePath() {
  co_return std::nullopt;
}

QCoro::Task<QString> UnsupportedTunnelPlatform::kernelLog(int) {
  co_return QString();
}

QCoro::Task<QString> UnsupportedTunnelPlatform::crashLog() {
  co_return QString();
}

QCoro::Task<QStringList> UnsupportedTunnelPlatform::environmentReport() {
  // A startup error takes precedence over the generic message that the bridge is not wired in.
  if (startupError_)
    co_return QStringList{platformName_ + u8(" 平台桥装配失败，退到不可连接的兜底：") + *startupError_};
  co_return QStringList{platformName_ +
                        u8(" 平台桥尚未接入（这个平台没有原生层，只支持安卓、Windows、macOS）")};
}

}  // namespace movaro
