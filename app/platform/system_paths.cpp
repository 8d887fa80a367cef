/*
 * Maps macOS paths and system tool names to concrete locations. The target is either the machine's
 * own layout or one relocated under a root directory for simulation. The factories check their
 * inputs and throw std::invalid_argument through refuse; resolve and tool then work from the
 * stored root, home and tools folder. Release builds always take the real layout with the home
 * from the account database. Other builds relocate under MOVARO_DEV_ROOT, or /tmp/mvr when it is
 * unset.
 */
#include "platform/system_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>
#include <stdexcept>
#include <vector>

namespace movaro {
namespace {

struct KnownTool {
  const char* name;
  const char* path;
};

// The only names tool accepts. In a relocated layout only the name is used, joined to the tools
// folder; the path listed here is ignored.
const KnownTool kTools[] = {
    {"networksetup", "/usr/sbin/networksetup"},
    {"route", "/sbin/route"},
    {"netstat", "/usr/sbin/netstat"},
    {"ifconfig", "/sbin/ifconfig"},
    {"launchctl", "/bin/launchctl"},
    {"osascript", "/usr/bin/osascript"},
    {"xattr", "/usr/bin/xattr"},
    {"codesign", "/usr/bin/codesign"},
    {"ditto", "/usr/bin/ditto"},
    {"PlistBuddy", "/usr/libexec/PlistBuddy"},
    {"sh", "/bin/sh"},
    {"bash", "/bin/bash"},
};

[[noreturn]] void refuse(const QString& what) {
  throw std::invalid_argument(what.toStdString());
}

QString normalDir(const QString& dir) {
  if (dir.isEmpty()) return dir;
  // A relative directory becomes absolute against the current working directory; for example,
  // "a/../b" from /x gives /x/b.
  return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

// The user's home from the account database, not from HOME.
[[maybe_unused]] QString accountHome() {
  // A fixed 16 KiB buffer holds the entry's strings. If the lookup fails or gives no directory,
  // the code falls back to QDir::homePath.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return QString::fromLocal8Bit(found->pw_dir);
  return QDir::homePath();
}

}  // namespace

SystemPaths::SystemPaths(bool relocated, QString root, QString home, QString toolsDir)
    : relocated_(relocated), root_(std::move(root)), home_(std::move(home)), toolsDir_(std::move(toolsDir)) {}

SystemPaths SystemPaths::real(const QString& home) {
  if (home.isEmpty()) refuse(QStringLiteral("the real layout needs the home directory"));
  return SystemPaths(false, {}, QDir::cleanPath(home), {});
}

SystemPaths SystemPaths::relocated(const QString& root, const QString& toolsDir) {
  const auto r = normalDir(root);
  if (r.isEmpty()) refuse(QStringLiteral("a relocated layout needs a root directory"));
  // Never fall back to PATH: Linux has its own route, ifconfig and netstat.
  if (toolsDir.isEmpty()) refuse(QStringLiteral("a relocated layout needs the simulated tools' folder"));
  // A root of "/" is stored empty, so that joining the base with an absolute path does not begin
  // with a doubled slash.
  return SystemPaths(true, r == QLatin1String("/") ? QString() : r, r + QStringLiteral("/home"),
                     normalDir(toolsDir));
}

SystemPaths SystemPaths::fromEnvironment() {
#if defined(MOVARO_RELEASE_PATHS)
  return real(accountHome());
#else
#ifndef MOVARO_DEFAULT_TOOLS_DIR
// With this empty default, relocated refuses unless MOVARO_TOOLS_DIR is set.
#define MOVARO_DEFAULT_TOOLS_DIR ""
#endif
  auto root = qEnvironmentVariable("MOVARO_DEV_ROOT");
  if (root.isEmpty()) root = QStringLiteral("/tmp/mvr");
  auto tools = qEnvironmentVariable("MOVARO_TOOLS_DIR");
  if (tools.isEmpty()) tools = QStringLiteral(MOVARO_DEFAULT_TOOLS_DIR);
  return relocated(root, tools);
#endif
}

QString SystemPaths::resolve(QStringView macPath) const {
  QString rest;
  QString base;
  // For example, with home /tmp/mvr/home, "~/Library" gives /tmp/mvr/home/Library. "~user" starts
  // with neither "~/" nor "/" and is refused.
  if (macPath == u"~" || macPath.startsWith(u"~/")) {
    base = home_;
    rest = macPath.mid(1).toString();
  } else if (macPath.startsWith(u'/')) {
    // In the real layout the base is empty, so the path stays as given. Relocated under /tmp/mvr,
    // "/etc/hosts" becomes /tmp/mvr/etc/hosts.
    base = relocated_ ? root_ : QString();
    rest = macPath.toString();
  } else {
    refuse(QStringLiteral("not an absolute macOS path: ") + macPath.toString());
  }
  // Keeps a relocated path inside its root.
  for (const auto part : QStringView(rest).split(u'/'))
    if (part == u"." || part == u"..")
      refuse(QStringLiteral("path with . or .. parts: ") + macPath.toString());
  const auto joined = QDir::cleanPath(base + rest);
  return joined.isEmpty() ? QStringLiteral("/") : joined;
}

QString SystemPaths::tool(QStringView name) const {
  for (const auto& t : kTools) {
    if (name != QLatin1String(t.name)) continue;
    if (!relocated_) return QString::fromLatin1(t.path);
    return toolsDir_ + u'/' + name.toString();
  }
  // Unknown names throw, so no caller ever gets a tool looked up through PATH.
  refuse(QStringLiteral("unknown system tool: ") + name.toString());
}

}  // namespace movaro
