#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>

namespace movaro {

// Where an exported file went: saved at a path, or handed to a share sheet (no path).
struct FileHandoffResult {
  std::optional<QString> savedPath{};
  bool revealed = false;  // the file manager was asked to show it

  static FileHandoffResult saved(QString path, bool revealed);
  static FileHandoffResult shared();

  // "FileHandoffResult.saved(<path>, revealed: <bool>)" or "FileHandoffResult.shared()"
  QString toString() const;

  friend bool operator==(const FileHandoffResult&, const FileHandoffResult&) = default;
};

std::size_t qHash(const FileHandoffResult& value, std::size_t seed = 0) noexcept;

class FileHandoffException : public std::exception {
 public:
  explicit FileHandoffException(QString message, std::optional<QString> detail = std::nullopt);

  const QString& message() const { return message_; }
  const std::optional<QString>& detail() const { return detail_; }
  QString typeName() const { return QStringLiteral("FileHandoffException"); }
  // "FileHandoffException(<message>[; <detail>])"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::optional<QString> detail_;
  std::string what_;
};

// Hands an exported file to the user; raises FileHandoffException only.
class FileHandoff {
 public:
  virtual ~FileHandoff() = default;
  virtual QCoro::Task<FileHandoffResult> handOff(QString path) = 0;
};

}  // namespace movaro
