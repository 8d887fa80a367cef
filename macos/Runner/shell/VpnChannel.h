#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QString>

#include "HelperState.h"
#include "SystemPaths.h"
#include "channels/value.h"

namespace movaro::channels {
class BinaryMessenger;
class ChannelError;
class MethodChannel;
class MethodResult;
struct MethodCall;
}  // namespace movaro::channels

namespace movaro::runner {

class ConnectionCheck;
class HelperClient;
class MainBundle;
class NetworkWatch;
class RunnerLog;

// What the tunnel channel works with. Everything here outlives the channel; the start-up builds
// each of them once and hands them over.
struct VpnChannelParts {
  HelperClient& helper;
  ConnectionCheck& check;
  NetworkWatch& network;
  // The bundle the helper client's Brand was made from: its packaged helper directory holds the
  // engine and BUILD_INFO, its information dictionary the version.
  const MainBundle& bundle;
  SystemPaths paths;
  std::shared_ptr<RunnerLog> log;
};

// The native end of bridge/vpn: every call of App's tunnel platform becomes a helper operation, a
// probe of the connection check, a read of the network watch or an answer computed here. Each call
// is answered exactly once on the main thread; completions reach only the collaborators, never the
// channel object, so a call still in flight when the window goes cannot touch a dead channel.
class VpnChannel {
 public:
  static constexpr const char* kName = "bridge/vpn";
  static constexpr std::int64_t kDefaultLogBytes = 65536;
  static constexpr double kControlTimeoutSeconds = 12;

  explicit VpnChannel(VpnChannelParts parts);
  ~VpnChannel();
  VpnChannel(const VpnChannel&) = delete;
  VpnChannel& operator=(const VpnChannel&) = delete;

  // Serves bridge/vpn on `messenger` (App's side is on the other end); called once. The messenger
  // outlives the channel.
  void install(channels::BinaryMessenger& messenger);
  void handle(const channels::MethodCall& call, const channels::MethodResult& result);

  // {"support", "logs", "cache"}: the user's directories, created and restricted to 0700.
  channels::Value directories() const;
  // The engine executable App may run; none without a packaged helper directory.
  std::optional<QString> corePath() const;
  // The packaged engine's identity from its BUILD_INFO; empty when unknown.
  QString kernelIdentity() const;
  // {"name", "code", "kernel"} from the bundle's information dictionary.
  channels::Value appVersion() const;

  // Rules without collaborators.
  static QString kernelIdentityOf(const QString& buildInfo);
  static channels::Value appVersionOf(const nlohmann::ordered_json& info, const QString& kernel);
  static QString controlWord(const std::optional<QString>& outcome);
  static channels::ChannelError channelError(const StartFailure& failure);
  // The status map before the active node is known; none when the status cannot be read.
  static std::optional<channels::Value> statusMap(HelperState state, const std::optional<QString>& phase,
                                                  const QString& lastError);
  // "now" of the engine's currentProxy answer when it is a non-empty text.
  static std::optional<QString> activeTagOf(const std::optional<QString>& currentProxy);

 private:
  using Handler = void (VpnChannel::*)(const channels::MethodCall& call,
                                       const channels::MethodResult& result);
  struct Method {
    const char* name;
    Handler handle;
  };
  // Every method App may call, with its answer; any other is not implemented.
  static const Method kMethods[];

  void onPrepare(const channels::MethodCall& call, const channels::MethodResult& result);
  void onStart(const channels::MethodCall& call, const channels::MethodResult& result);
  void onStop(const channels::MethodCall& call, const channels::MethodResult& result);
  void onAbortStart(const channels::MethodCall& call, const channels::MethodResult& result);
  void onStatusReport(const channels::MethodCall& call, const channels::MethodResult& result);
  void onSwitchNode(const channels::MethodCall& call, const channels::MethodResult& result);
  void onSetMode(const channels::MethodCall& call, const channels::MethodResult& result);
  void onStats(const channels::MethodCall& call, const channels::MethodResult& result);
  void onUrltest(const channels::MethodCall& call, const channels::MethodResult& result);
  void onUrltestCancel(const channels::MethodCall& call, const channels::MethodResult& result);
  void onDelays(const channels::MethodCall& call, const channels::MethodResult& result);
  void onNeLog(const channels::MethodCall& call, const channels::MethodResult& result);
  void onEnvironmentReport(const channels::MethodCall& call, const channels::MethodResult& result);
  void onHelperProbe(const channels::MethodCall& call, const channels::MethodResult& result);
  void onPhysicalProbe(const channels::MethodCall& call, const channels::MethodResult& result);
  void onDetectNetworkConflicts(const channels::MethodCall& call, const channels::MethodResult& result);
  void onCurrentNetwork(const channels::MethodCall& call, const channels::MethodResult& result);
  void onDirectories(const channels::MethodCall& call, const channels::MethodResult& result);
  void onCorePath(const channels::MethodCall& call, const channels::MethodResult& result);
  void onAppVersion(const channels::MethodCall& call, const channels::MethodResult& result);
  void onReadCrashLog(const channels::MethodCall& call, const channels::MethodResult& result);

  VpnChannelParts parts_;
  std::unique_ptr<channels::MethodChannel> channel_;
};

}  // namespace movaro::runner
