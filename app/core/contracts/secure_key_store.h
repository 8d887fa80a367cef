#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace movaro {

// The key store failed; trying again will not help by itself.
class SecureKeyStoreException : public std::exception {
 public:
  explicit SecureKeyStoreException(QString message);
  const QString& message() const { return message_; }
  virtual QString typeName() const { return QStringLiteral("SecureKeyStoreException"); }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::string what_;
};

// The key store cannot answer right now; try again later. Deliberately not a
// SecureKeyStoreException, so that no handler takes a busy store for a broken one.
class SecureKeyStoreBusyException : public std::exception {
 public:
  explicit SecureKeyStoreBusyException(QString message);
  const QString& message() const { return message_; }
  QString typeName() const { return QStringLiteral("SecureKeyStoreBusyException"); }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::string what_;
};

// Byte values by name, kept by the platform (the keychain on macOS).
class SecureKeyStore {
 public:
  virtual ~SecureKeyStore() = default;

  // None when there is no value; raises SecureKeyStoreBusyException or SecureKeyStoreException.
  virtual QCoro::Task<std::optional<QByteArray>> read(QString name) = 0;
  // Raises SecureKeyStoreException.
  virtual QCoro::Task<> write(QString name, QByteArray value) = 0;
};

}  // namespace movaro
