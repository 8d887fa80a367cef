// Pieces of the tunnel channel tests: a bundle with a chosen information dictionary, a path monitor
// that reports one fixed path, and App's end of bridge/vpn as a raw channel.
#pragma once

#include <mutex>
#include <ostream>

#include "ConnectionCheck.h"
#include "HelperTestSupport.h"
#include "MainBundle.h"
#include "PathMonitor.h"
#include "RecordingLog.h"
#include "VpnChannel.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "channels/method_response.h"

namespace movaro::channels {
inline void PrintTo(const MethodResponse& r, std::ostream* os) {
  if (r.isSuccess()) *os << "success " << r.value().dump();
  if (r.isNotImplemented()) *os << "not implemented";
  if (r.isError())
    *os << "error(" << r.error().code() << ", " << r.error().message() << ", " << r.error().details().dump() << ")";
}
}  // namespace movaro::channels

namespace movaro::runner::testing {

class FixedBundle final : public MainBundle {
 public:
  FixedBundle(std::optional<QString> bundle, nlohmann::ordered_json info) : bundle_(std::move(bundle)), info_(std::move(info)) {}
  std::optional<QString> bundlePath() const override { return bundle_; }
  std::optional<QString> resourceDir() const override {
    return bundle_ ? std::optional(Brand::resourceDirOf(*bundle_)) : std::nullopt;
  }
  nlohmann::ordered_json infoDictionary() const override { return info_; }

 private:
  std::optional<QString> bundle_;
  nlohmann::ordered_json info_;
};

// Reports one path as soon as it is started.
class FixedPath final : public PathMonitor {
 public:
  explicit FixedPath(NetworkPath path) : path_(std::move(path)) {}
  void start(std::function<void(const NetworkPath&)> onUpdate) override { onUpdate(path_); }
  void cancel() override {}

 private:
  NetworkPath path_;
};

// The physical probe would leave the machine: a stand-in run that answers `result` and records the
// DNS host of each request.
class RecordingProbe {
 public:
  explicit RecordingProbe(nlohmann::ordered_json result) : result_(std::move(result)) {}
  ConnectionCheck::Run run() {
    return [this](const ConnectionCheckRules::ProbeRequest& r) -> std::optional<nlohmann::ordered_json> {
      std::lock_guard lock(mutex_);
      hosts_.push_back(r.dnsHost);
      return result_;
    };
  }
  std::vector<QString> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  const nlohmann::ordered_json result_;
  mutable std::mutex mutex_;
  std::vector<QString> hosts_;
};

inline NetworkPath wifiPath() {
  NetworkPath p;
  p.availableInterfaces = {{QStringLiteral("lo0"), InterfaceType::loopback}, {QStringLiteral("en0"), InterfaceType::wifi}};
  p.satisfied = true;
  p.expensive = true;
  return p;
}

// App's end of bridge/vpn, one call at a time.
class RawVpn {
 public:
  explicit RawVpn(channels::BinaryMessenger& app) : channel_(app, VpnChannel::kName) {}

  channels::MethodResponse call(const std::string& method, channels::Value args = nullptr,
                                std::chrono::seconds bound = std::chrono::seconds(60)) const {
    std::optional<channels::MethodResponse> got;
    channel_.invoke(method, std::move(args), [&](channels::MethodResponse r) { got = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }, bound)) << method << " got no answer";
    return got.value_or(channels::MethodResponse::error(channels::ChannelError("test_no_answer")));
  }
  // Sends the call and gives the slot its answer lands in.
  std::shared_ptr<std::optional<channels::MethodResponse>> send(const std::string& method,
                                                                channels::Value args = nullptr) const {
    auto slot = std::make_shared<std::optional<channels::MethodResponse>>();
    channel_.invoke(method, std::move(args), [slot](channels::MethodResponse r) { *slot = std::move(r); });
    return slot;
  }

 private:
  channels::MethodChannel channel_;
};

inline channels::MethodResponse ok(channels::Value v) { return channels::MethodResponse::success(std::move(v)); }
inline channels::MethodResponse failed(std::string code, std::string message, channels::Value details) {
  return channels::MethodResponse::error(channels::ChannelError(std::move(code), std::move(message), std::move(details)));
}

}  // namespace movaro::runner::testing
