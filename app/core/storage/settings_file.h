#pragma once

#include <optional>

#include <QSettings>
#include <QString>
#include <QVariant>

class QDateTime;

namespace movaro {

// The preferences file in the typed format (typed_settings_format.h), read and written without
// QSettings, by App's store and the native shell alike. QSettings keeps one parsed copy of a file
// for the whole process, and a change whose save failed stays in that copy until the next QSettings
// on the file, anywhere in the process, saves it: over a file that could not be read, too. Here each
// read takes the file as it is on disk, and a failed write leaves nothing behind.
class SettingsFile {
 public:
  enum class State { missing, readable, unreadable };

  struct Content {
    State state = State::missing;
    QSettings::SettingsMap values{};  // empty unless readable
  };

  struct Written {
    enum class Outcome { saved, notSetAside, notSaved };
    Outcome outcome = Outcome::saved;
    QString detail{};  // why it was not saved
  };

  explicit SettingsFile(QString filePath) : path_(std::move(filePath)) {}

  const QString& filePath() const { return path_; }

  // A file that exists but cannot be opened or is not in the format is unreadable.
  Content read() const;
  // The value under `key`; invalid when absent or when the file cannot be read.
  QVariant value(const QString& key) const;

  // Sets `key` to `value` (none removes it) in what the file holds now and replaces the file whole,
  // under the lock file QSettings takes too. A file that cannot be read is first renamed to
  // `aside` (moveAside); when that fails nothing is written.
  Written write(const QString& key, const std::optional<QVariant>& value, const QString& aside) const;

  // `<file>.unreadable-<at as UTC stamp>`, the name a file that cannot be read is kept under.
  static QString asideName(const QString& filePath, const QDateTime& at);
  // Renames the file to `base`, or `base-2`, `base-3`… when taken; the name it got.
  static std::optional<QString> moveAside(const QString& filePath, const QString& base);
  // The name a write in this process last set the file at `filePath` aside under, once: the
  // store tells of a file the shell's write set aside as of one it set aside itself.
  static std::optional<QString> takeSetAside(const QString& filePath);

 private:
  QString path_;
};

}  // namespace movaro
