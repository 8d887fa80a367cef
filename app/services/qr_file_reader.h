#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <stdexcept>

#include <QCoro/QCoroTask>

namespace movaro {

inline constexpr qint64 kQrMaxImageBytes = 20971520;

// Why an image file gave no bytes. Each reading path turns it into its own message.
class QrFileException : public std::runtime_error {
 public:
  enum class Kind { tooLarge, notRegularFile, unreadable };
  QrFileException(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Reads a regular file in chunks, stopping once more than `limit` bytes have come, so that a
// FIFO, a device or a file that grows while it is read can neither block nor fill memory.
// Synchronous; throws QrFileException.
QByteArray readImageFileBytes(const QString& path, qint64 limit = kQrMaxImageBytes);

// The same on a background worker.
QCoro::Task<QByteArray> readImageFile(QString path, qint64 limit = kQrMaxImageBytes);

}  // namespace movaro
