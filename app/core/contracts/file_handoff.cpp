/*
 * Builds and prints the outcome of handing a file to the user: saved to a path and possibly
 * revealed, or shared, with no path. qHash combines both fields so results can key Qt hash
 * containers. The exception formats its what() text once, when it is constructed.
 */
#include "core/contracts/file_handoff.h"

#include "core/model/hashing.h"

namespace movaro {

FileHandoffResult FileHandoffResult::saved(QString path, bool revealed) {
  return FileHandoffResult{std::move(path), revealed};
}

FileHandoffResult FileHandoffResult::shared() { return FileHandoffResult{}; }

QString FileHandoffResult::toString() const {
  // A result without a saved path is the shared case, whatever revealed holds.
  if (!savedPath) return QStringLiteral("FileHandoffResult.shared()");
  return QStringLiteral("FileHandoffResult.saved(") + *savedPath + QStringLiteral(", revealed: ") +
         (revealed ? QStringLiteral("true") : QStringLiteral("false")) + u')';
}

std::size_t qHash(const FileHandoffResult& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.savedPath, value.revealed);
}

// what_ is taken from toString, so it reads "FileHandoffException(<message>; <detail>)" and drops
// the detail part when there is none.
FileHandoffException::FileHandoffException(QString message, std::optional<QString> detail)
    : message_(std::move(message)), detail_(std::move(detail)), what_(toString().toStdString()) {}

QString FileHandoffException::toString() const {
  QString text = QStringLiteral("FileHandoffException(") + message_;
  if (detail_) text += QStringLiteral("; ") + *detail_;
  return text + u')';
}

}  // namespace movaro
