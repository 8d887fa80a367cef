#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <QString>

namespace movaro::runner {

struct HelperReply;

// The socket path holds at most 104 bytes with its terminating zero on macOS; kept here too.
inline constexpr std::size_t socketPathCapacity = 104;

// One request and its answer over the helper's Unix socket. `timeout` bounds the whole exchange;
// the answer is capped at `maxAnswerBytes`. Only a root peer is spoken to (or one running as this
// process's user when `acceptOwnUser`), anything else counts as a failed connect.
HelperReply exchangeWithHelper(const std::string& socketPath, const std::string& requestLine,
                               std::chrono::seconds timeout, std::size_t maxAnswerBytes, bool acceptOwnUser);

// Whether the file carries the quarantine attribute (any value, even an empty one).
bool fileHasQuarantine(const QString& path);

// Creates the file empty with mode 0644, never through a link; false when that fails.
bool recreateUserFile(const QString& path);
// Appends to a file created by recreateUserFile, never through a link.
bool appendToUserFile(const QString& path, const QByteArray& bytes);

}  // namespace movaro::runner
