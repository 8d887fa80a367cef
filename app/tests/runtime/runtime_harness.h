#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QTemporaryDir>

#include "core/async/detach.h"
#include "core/async/fake_scheduler.h"
#include "core/contracts/monotonic_clock.h"
#include "core/diag/file_diagnostic_log.h"
#include "core/storage/shared_preferences_key_value_store.h"
#include "scripted_tunnel.h"
#include "test_config_source.h"

namespace movaro {
class DefaultClockCalibrator;
class DefaultConnectionService;
class HttpTransport;
}  // namespace movaro

namespace movaro::test_support {

// A task started now whose outcome a test inspects later without awaiting it.
template <typename T>
class Started {
 public:
  explicit Started(QCoro::Task<T> task) : state_(std::make_shared<State>()) { detach(capture(state_, std::move(task))); }

  bool done() const { return state_->done; }
  bool failed() const { return state_->error != nullptr; }
  std::exception_ptr error() const { return state_->error; }
  T take() {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
  };
  static QCoro::Task<> capture(std::shared_ptr<State> state, QCoro::Task<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->value.emplace();
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }
  std::shared_ptr<State> state_;
};

// Delivers posted events and real I/O (files, child processes, sockets) until `until` holds,
// without moving virtual time; with `fake`, timers already due on it fire too (the HTTP
// transport's own bookkeeping). Throws after `guard` of real time.
void pumpUntil(const std::function<bool()>& until, std::chrono::milliseconds guard = std::chrono::seconds(30));
void pumpUntil(FakeScheduler& fake, const std::function<bool()>& until,
               std::chrono::milliseconds guard = std::chrono::seconds(30));
// Delivers what is posted now.
void pumpPosted();

// The real components of the connection runtime on one FakeScheduler: the scripted tunnel, the
// file log and the key-value store in a temporary directory, the monotonic clock and the test
// configuration source. The service and calibrator are built on demand.
class RuntimeHarness {
 public:
  // Wall clock 2025-01-01T00:00:00Z on a whole second, so HTTP dates compare exactly.
  RuntimeHarness();
  ~RuntimeHarness();

  FakeScheduler fake;
  QTemporaryDir dir;
  ScriptedTunnel tunnel{fake};
  FileDiagnosticLog log{tunnel, fake};
  std::unique_ptr<SharedPreferencesKeyValueStore> store;
  StopwatchMonotonicClock clock{fake};
  std::unique_ptr<TestConfigSource> source;
  std::unique_ptr<HttpTransport> http;
  std::unique_ptr<DefaultClockCalibrator> calibrator;
  std::unique_ptr<DefaultConnectionService> service;
  TunnelMethod method = TunnelMethod::tun;
  bool planBlocked = false;

  // The engine's NTP answer as the tunnel gives it (used unless the test sets its own source).
  void answerNtpWith(double seconds);
  // Builds the calibrator (NTP servers `servers`, no HTTP date sources unless given).
  DefaultClockCalibrator& buildCalibrator(QString servers = QStringLiteral("127.0.0.1:1"),
                                          QList<QUrl> httpDates = {});
  // Builds the service (and a calibrator when there is none yet).
  DefaultConnectionService& buildService(RoutingMode mode = RoutingMode::rule);

  // Moves virtual time, then delivers posted events.
  void advance(std::chrono::microseconds duration);
  // Lines of app.log.1 then app.log, each from its "[LEVEL]" on: "[INFO] connection: ...".
  QStringList logLines();
  // Only the messages of the given tag (without level and tag).
  QStringList messages(const QString& tag = QStringLiteral("connection"));
  bool logged(const QString& message, const QString& tag = QStringLiteral("connection"));
  QString logsDir() const;
};

}  // namespace movaro::test_support
