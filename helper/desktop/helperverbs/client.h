#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movaro::helper::helperverbs {

class HttpClient;

// A non-2xx answer of the controller.
struct StatusError {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;  // trimmed

  std::string text() const;
};

// The failure of one controller operation; an empty text means success.
struct ControlError {
  std::string text;
  std::optional<StatusError> status;  // the controller answered, with a non-2xx status

  bool failed() const { return !text.empty(); }
};

extern const char* const ErrControlDown;

struct ProxyNow {
  std::string now;
  std::string fixed;
  ControlError error;
};

struct GroupList {
  std::vector<std::string> names;
  ControlError error;
};

struct DelayResult {
  int64_t delayMs = 0;
  ControlError error;
};

struct TrafficTotals {
  int64_t up = 0;
  int64_t down = 0;
  ControlError error;
};

// What the verbs need of the engine's controller.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual ProxyNow CurrentProxy() = 0;
  virtual GroupList GroupMembers() = 0;
  virtual DelayResult ProbeDelay(const std::string& name) = 0;
  virtual ControlError SetMode(const std::string& mode) = 0;
  virtual ControlError SwitchNode(const std::string& name) = 0;
  virtual TrafficTotals Traffic() = 0;
  virtual ControlError UnfixNode() = 0;
};

struct Endpoint {
  std::string baseUrl;  // empty: the controller is not up
  std::string token;
};

inline constexpr int64_t kDefaultMaxBody = 8 * 1024 * 1024;
// A public plain-HTTP page that answers 204 with no body; the engine fetches it through a node.
inline constexpr const char* kDelayTestUrl = "http://www.gstatic.com/generate_204";

// The HTTP client of the engine's controller API.
class Client : public Backend {
 public:
  std::function<Endpoint()> endpoint;
  const HttpClient* shortClient = nullptr;  // every request but latency probes
  const HttpClient* longClient = nullptr;   // latency probes
  int64_t maxBody = 0;                      // 0 or less: 8 MiB

  ProxyNow CurrentProxy() override;
  GroupList GroupMembers() override;
  DelayResult ProbeDelay(const std::string& name) override;
  ControlError SetMode(const std::string& mode) override;
  ControlError SwitchNode(const std::string& name) override;
  TrafficTotals Traffic() override;
  ControlError UnfixNode() override;

  struct Answer {
    std::string body;
    ControlError error;
  };
  // One request; `firstLineOnly` stops reading at the body's first line feed.
  Answer request(bool useLong, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, bool firstLineOnly = false);

 private:
  ProxyNow fetchProxyNow(const std::string& group);
};

// One path segment, escaped.
std::string escapeSegment(const std::string& text);

}  // namespace movaro::helper::helperverbs
