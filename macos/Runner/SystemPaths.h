#pragma once

#include <QString>
#include <QStringView>

namespace movaro::runner {

// Where the fixed macOS paths ("/Library/...", "/var/run/...", "~/Library/...", "/dev/console")
// and the system tools really are. Release builds use the real paths. Development builds put every
// fixed path under one short root (sockets under it must stay within 104 bytes) and run the tools
// from the simulated tools' folder.
class SystemPaths {
 public:
  // The real layout; `home` is the user's home directory.
  static SystemPaths real(const QString& home);
  // Fixed paths under `root`, the home directory at <root>/home, tools from `toolsDir`. Both
  // directories are required; relative ones are taken from the working directory.
  static SystemPaths relocated(const QString& root, const QString& toolsDir);
  // The layout of this build. Development builds read MOVARO_DEV_ROOT (default /tmp/mvr) and
  // MOVARO_TOOLS_DIR (default: the simulated tools of this build tree); release builds read nothing
  // from the environment.
  static SystemPaths fromEnvironment();

  bool isRelocated() const { return relocated_; }
  QString home() const { return home_; }

  // An absolute macOS path, or one that starts with "~/", as this build must use it. Anything
  // else, or a path with "." or ".." parts, throws std::invalid_argument.
  QString resolve(QStringView macPath) const;

  // The absolute path of a system tool by its name ("networksetup", "PlistBuddy", "sh").
  // An unknown name throws std::invalid_argument.
  QString tool(QStringView name) const;

 private:
  SystemPaths(bool relocated, QString root, QString home, QString toolsDir);

  bool relocated_;
  QString root_;
  QString home_;
  QString toolsDir_;
};

}  // namespace movaro::runner
