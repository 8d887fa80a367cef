#pragma once

#include <functional>
#include <stdexcept>

#include <QCoro/QCoroTask>

#include "core/model/persisted_state.h"
#include "core/model/state_load_result.h"

namespace movaro {

// A file operation of the state store failed (also: writing is switched off this session).
class StateFileException : public std::runtime_error {
 public:
  explicit StateFileException(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// A stored state could not be brought to the current data version.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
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
  // True once the load has switched writing off for this session (the key could not be read,
  // or an unreadable file could not be set aside): every update will fail, so the screens can
  // tell the user that changes are not saved.
  virtual bool writesDisabled() const = 0;
};

}  // namespace movaro
