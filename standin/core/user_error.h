#pragma once

#include <stdexcept>
#include <string>

namespace movaro::standin {

// A failure the user can act on: the run prints the reason on standard error and exits with 1.
// Reasons never quote credentials from the input.
class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace movaro::standin
