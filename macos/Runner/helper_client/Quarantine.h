#pragma once

#include <QString>

// The download quarantine mark, an extended attribute ("com.apple.quarantine" on macOS; Linux
// keeps unprivileged attributes in the "user." namespace). Only its presence matters.
namespace movaro::runner::Quarantine {

inline constexpr const char* attribute = "user.com.apple.quarantine";

// Following a symbolic link; any failure counts as no mark.
bool present(const QString& path);
// Not following a symbolic link; on failure errno tells why.
bool remove(const QString& path);

}  // namespace movaro::runner::Quarantine
