#pragma once

#include <functional>
#include <utility>

namespace movaro {

// Owns one registration (a listener, a callback): ending it, or destroying the handle, removes
// the registration. Move-only; an empty handle does nothing.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> release) : release_(std::move(release)) {}
  Registration(Registration&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      cancel();
      release_ = std::exchange(other.release_, {});
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { cancel(); }

  void cancel() {
    if (auto release = std::exchange(release_, {})) release();
  }
  bool isActive() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

}  // namespace movaro
