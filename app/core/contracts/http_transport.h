#pragma once

#include <optional>

#include <QCoro/QCoroTask>

#include "core/async/cancel_token.h"
#include "core/model/http.h"

namespace movaro {

// One call sends one request, follows redirects and gives the final response. It fails only
// with HttpTransportException; a token cancelled before or during the call fails it with the
// cancelled failure, and the future completes exactly once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual QCoro::Task<HttpResult> send(HttpRequestSpec request, std::optional<CancelToken> cancel = std::nullopt) = 0;
};

}  // namespace movaro
