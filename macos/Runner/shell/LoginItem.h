#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "SystemPaths.h"
#include "bundle_id.h"

namespace movaro {
class Scheduler;
}

namespace movaro::runner {

class CommandRunner;
class RunnerLog;

// statvfs: whether the volume holding `path` is mounted read-only; none when that cannot be told.
std::optional<bool> volumeIsReadOnly(const QString& path);

// Launch at login: a per-user launch agent that opens Movaro hidden in the menu bar. Every answer
// is read back from the agent file and the launch service at the moment of asking; nothing about
// the item is kept in memory. Answers that need launchctl come later on the caller's thread, so
// a slow or hung launchctl never holds up the main loop.
class LoginItem {
 public:
  static constexpr const char* kLabel = MOVARO_BUNDLE_ID ".launcher";
  static constexpr const char* kBundleId = MOVARO_BUNDLE_ID;
  // A launchctl run that has not ended by then is killed and counts as never started.
  static constexpr std::chrono::seconds kLaunchctlLimit{5};

  struct Setup {
    SystemPaths paths;
    QString bundlePath;  // the running application bundle
    unsigned uid = 0;    // the user whose graphical login domain holds the agent
    CommandRunner* runner = nullptr;
    Scheduler* scheduler = nullptr;
    std::shared_ptr<RunnerLog> log;
    std::function<std::optional<bool>(const QString&)> volumeReadOnly = volumeIsReadOnly;
  };

  explicit LoginItem(Setup setup);
  ~LoginItem();
  LoginItem(const LoginItem&) = delete;
  LoginItem& operator=(const LoginItem&) = delete;

  // ~/Library/LaunchAgents/<label>.plist
  QString plistPath() const;
  // The agent's property list (XML) for an application bundle at `appPath`.
  static QByteArray plistContents(const QString& appPath);
  // Why enabling must wait until the application has been moved to a lasting place, if it must.
  std::optional<QString> unstableLocationReason() const;
  // Whether print-disabled's output marks `label` as switched off by the user.
  static bool parseDisabled(const QString& output, const QString& label);

  void isDisabledByUser(std::function<void(bool)> answer);
  void isEnabled(std::function<void(bool)> answer);
  // Changes the item and answers whether it is on, as read back afterwards.
  void setEnabled(bool on, std::function<void(bool)> answer);
  // Rewrites an item of ours whose application path is stale; never creates one.
  void refreshPathIfNeeded();

 private:
  struct Agent {
    std::optional<QString> label;
    QStringList programArguments;
  };
  // The agent file's dictionary; none when it is missing, unreadable or not a dictionary.
  std::optional<Agent> readAgent() const;
  bool write(const QString& appPath);
  // Standard output of a launchctl run; none when it could not be started or hit the limit.
  void launchctl(const QStringList& arguments, std::function<void(std::optional<QString>)> answer);
  QString domain() const;

  Setup setup_;
  std::shared_ptr<bool> alive_;
};

}  // namespace movaro::runner
