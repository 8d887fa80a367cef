#pragma once

#include <optional>

#include <QString>

namespace movaro::runner {

class RunnerLog;

// Turns the packaged engine executable into a path the system lets run as a child process: the
// packaged file when it carries no quarantine mark, else a copy without the mark in a per-user
// directory, and as a last resort the packaged file with its mark removed in place.
namespace CoreBinary {

bool hasQuarantine(const QString& path);
bool stripQuarantine(const QString& path);
// Equal size and modification time; false when either cannot be read.
bool sameFile(const QString& a, const QString& b);
// None when the packaged file is no executable regular file.
std::optional<QString> runnablePath(const QString& bundled, const QString& copyDir, RunnerLog& log);

}  // namespace CoreBinary
}  // namespace movaro::runner
