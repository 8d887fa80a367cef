#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

namespace movaro::testing {

// Sets (or with std::nullopt removes) one environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<QByteArray> value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
    value ? qputenv(name, *value) : qunsetenv(name);
  }
  ~EnvGuard() { old_ ? qputenv(name_, *old_) : qunsetenv(name_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<QByteArray> old_;
};

}  // namespace movaro::testing
