#pragma once

#include <memory>
#include <string>

#include "channels/value.h"

namespace movaro::channels {

class ChannelError;

namespace detail {
struct ResultState;
}

// The answer of one incoming call. Copies share one state: the first answer
// wins, later ones are ignored and logged. When the last copy goes away without
// an answer (a handler that forgot to reply), the caller receives
// error("no_answer") rather than waiting for ever.
class MethodResult {
 public:
  explicit MethodResult(std::shared_ptr<detail::ResultState> state);

  void success(Value value = nullptr) const;
  void error(std::string code, std::string message = {}, Value details = nullptr) const;
  void error(const ChannelError& error) const;
  void notImplemented() const;

  bool answered() const;

 private:
  std::shared_ptr<detail::ResultState> state_;
};

}  // namespace movaro::channels
