#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include <QCoro/QCoroTask>

#include "core/async/registration.h"
#include "core/model/persisted_state.h"
#include "core/model/state_load_result.h"
#include "core/model/storage_failure.h"

namespace movaro {

// A file operation of the state store failed (also: writing is switched off this session).
class StateFileException : public std::runtime_error {
 public:
  // `systemError` is the errno of the failed call, 0 when there is none.
  explicit StateFileException(const QString& message, int systemError = 0, bool writesOff = false)
      : std::runtime_error(message.toStdString()), message_(message), systemError_(systemError), writesOff_(writesOff) {}
  const QString& message() const { return message_; }
  int systemError() const { return systemError_; }
  // Writing is off this session: the stored state was not read, so no write may replace it.
  bool writesOff() const { return writesOff_; }

 private:
  QString message_;
  int systemError_;
  bool writesOff_;
};

// A stored state could not be brought to the current data version.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What became, during the run, of files set aside when the key store refused their key.
struct EarlierStateNews {
  // Read back: their content, which joins the current state (earlier_state_merge.h); whoever
  // keeps a part of the state in memory takes it up, since it is saved with the next update.
  std::optional<PersistedState> readBack{};
  // Its key, handed out now, does not open it: no longer waited for.
  std::optional<QString> unreadable{};
  // One that still waits for its key.
  std::optional<QString> waiting{};
};

// The one saved application state: a memoised first load and serialised updates.
class StateStore {
 public:
  using Transform = std::function<PersistedState(const PersistedState&)>;

  virtual ~StateStore() = default;

  // The first call reads the file; every later call gives the same answer. Never fails for a
  // bad file or key.
  virtual QCoro::Task<StateLoadResult> load() = 0;
  // Applies `transform` to the current state after every earlier update, writes the result and
  // makes it current. A failed write fails the task and leaves the current state as it was.
  virtual QCoro::Task<PersistedState> update(Transform transform) = 0;
  // Completes once every update asked for before has ended and its caller has had its answer.
  virtual QCoro::Task<> settled() = 0;
  // True once the load has switched writing off for this session (the key could not be read,
  // or an unreadable file could not be set aside): every update will fail, so the screens can
  // tell the user that changes are not saved.
  virtual bool writesDisabled() const = 0;
  // Told inside an update, before its transform runs, when a file set aside for a refused key was
  // read back or found unreadable.
  [[nodiscard]] virtual Registration earlierStates(std::function<void(const EarlierStateNews&)> listener) = 0;
};

// What the screens say about a failed `update`.
StorageFailure storageFailureOf(const std::exception_ptr& error);

}  // namespace movaro
