#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>

namespace movaro::runner {

// Where the machine's wake-ups and clock changes are announced (the workspace's and the default
// notification centre on macOS). Observers are called on the main thread; registration and
// removal happen there too.
class SystemEventSource {
 public:
  enum class Kind { wake, clockChanged };
  using Token = std::uint64_t;

  virtual ~SystemEventSource() = default;
  virtual Token addObserver(Kind kind, std::function<void()> observer) = 0;
  // An unknown or already removed token is ignored.
  virtual void removeObserver(Token token) = 0;
};

// The observers in registration order. An observer removed while others are being told is not
// called afterwards.
class ObserverList : public SystemEventSource {
 public:
  Token addObserver(Kind kind, std::function<void()> observer) override;
  void removeObserver(Token token) override;
  int active(Kind kind) const;

 protected:
  void notify(Kind kind);

 private:
  struct Entry {
    Token token;
    Kind kind;
    std::shared_ptr<std::function<void()>> observer;
  };
  std::vector<Entry> entries_;
  Token next_ = 1;
};

// Linux: a set clock from a realtime timerfd armed with TFD_TIMER_CANCEL_ON_SET (the kernel cancels
// it whenever the clock is set), wake-ups from logind's PrepareForSleep(false) on the system bus
// when there is one. Lives on the main thread.
class KernelSystemEventSource final : public ObserverList {
 public:
  // `busAddress` names another bus than the system one (tests); empty: the system bus.
  explicit KernelSystemEventSource(const QString& busAddress = {});
  ~KernelSystemEventSource() override;
  KernelSystemEventSource(const KernelSystemEventSource&) = delete;
  KernelSystemEventSource& operator=(const KernelSystemEventSource&) = delete;

  bool watchesClock() const;
  bool watchesSleep() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movaro::runner
