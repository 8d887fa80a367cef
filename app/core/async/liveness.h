#pragma once

#include <memory>
#include <utility>

namespace movaro {

// Held by an object whose coroutines may outlive it. Work in flight keeps a `Liveness::Watch`
// and asks it after every suspension before it touches the object again.
class Liveness {
 public:
  class Watch {
   public:
    explicit operator bool() const { return *flag_; }

   private:
    friend class Liveness;
    explicit Watch(std::shared_ptr<const bool> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<const bool> flag_;
  };

  Liveness() = default;
  ~Liveness() { end(); }
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  Watch watch() const { return Watch(flag_); }
  // Every watch reports the owner gone from here on; owners call it first thing in their
  // destructor, so that nothing resumed while their members go down touches them.
  void end() { *flag_ = false; }

 private:
  std::shared_ptr<bool> flag_ = std::make_shared<bool>(true);
};

}  // namespace movaro
