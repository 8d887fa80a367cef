#pragma once

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <exception>
#include <string>

namespace movaro {

// An asset that cannot be read: missing from the bundle, or unreadable.
class AssetLoadException : public std::exception {
 public:
  explicit AssetLoadException(QString key) : key_(std::move(key)), what_(("asset not found: " + key_).toStdString()) {}

  const QString& key() const { return key_; }
  // The failure's type name, for log lines that say what kind of failure it was.
  static QString typeName() { return QStringLiteral("AssetLoadException"); }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString key_;
  std::string what_;
};

// Reads the application's assets by key, such as "assets/flags/hk.svg".
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Throws AssetLoadException when the asset cannot be read.
  virtual QCoro::Task<QByteArray> load(QString key) = 0;
};

}  // namespace movaro
