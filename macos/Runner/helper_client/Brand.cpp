/*
 * Derives the helper's fixed paths through SystemPaths, so relocated development builds get them
 * under their root. The socket and log paths are computed once in the constructor; the installed
 * paths are computed on each call. The static helpers recognise an application bundle from an
 * executable path by its text alone.
 */
#include "Brand.h"

#include <QDir>
#include <QFileInfo>

#include "MainBundle.h"

namespace movaro::runner {

namespace {
QString runDir(const SystemPaths& paths) { return paths.resolve(u"/Library/Application Support/Movaro/run"); }
}  // namespace

// The later initializers read paths_ after it was moved into; this works only because paths_ is
// declared before the derived path fields, so reordering the fields would break it.
Brand::Brand(SystemPaths paths, std::optional<QString> resourceDir, QString bundlePath)
    : paths_(std::move(paths)),
      resourceDir_(std::move(resourceDir)),
      bundlePath_(std::move(bundlePath)),
      socketPath_(runDir(paths_) + QStringLiteral("/helper.sock")),
      kernelLogPath_(runDir(paths_) + QStringLiteral("/orvo-core.log")),
      helperLogPath_(runDir(paths_) + QStringLiteral("/helper.log")) {}

Brand::Brand(SystemPaths paths, const MainBundle& bundle)
    : Brand(std::move(paths), bundle.resourceDir(), bundle.bundlePath().value_or(QString())) {}

// Example: "/Applications/X.app/Contents/MacOS/X" splits into six parts, and dropping the last
// three gives "/Applications/X.app".
std::optional<QString> Brand::bundleOf(const QString& executablePath) {
  // Path text only: the bundle need not be inspected to know its shape.
  const auto parts = QDir::cleanPath(QFileInfo(executablePath).absoluteFilePath()).split(u'/');
  if (parts.size() < 4 || parts.at(parts.size() - 2) != QLatin1String("MacOS") ||
      parts.at(parts.size() - 3) != QLatin1String("Contents"))
    return std::nullopt;
  const auto bundle = parts.mid(0, parts.size() - 3).join(u'/');
  // An executable at "/Contents/MacOS/x" leaves only the empty root part, so it has no bundle.
  if (bundle.isEmpty()) return std::nullopt;
  return bundle;
}

QString Brand::resourceDirOf(const QString& bundlePath) { return bundlePath + QStringLiteral("/Contents/Resources"); }

QString Brand::helperInstallLog() const { return paths_.resolve(u"~/Library/Logs/Movaro/helper-install.log"); }

// None when the brand was made without a resource directory.
std::optional<QString> Brand::bundledHelperDir() const {
  if (!resourceDir_) return std::nullopt;
  return *resourceDir_ + QStringLiteral("/helper");
}

QString Brand::installedHelperDir() const {
  return paths_.resolve(QStringLiteral("/Library/PrivilegedHelperTools/") + QLatin1String(helperLabel));
}
QString Brand::installedHelper() const { return installedHelperDir() + QStringLiteral("/movaro-helper"); }
QString Brand::installedCore() const { return installedHelperDir() + QStringLiteral("/movaro-core"); }
QString Brand::launchDaemonPlist() const {
  return paths_.resolve(QStringLiteral("/Library/LaunchDaemons/") + QLatin1String(helperLabel) + QStringLiteral(".plist"));
}

// The list is built once, on the first call.
const QStringList& Brand::packagedFiles() {
  static const QStringList files{QStringLiteral("install-helper.sh"), QStringLiteral("movaro-helper"),
                                 QStringLiteral("movaro-core"),
                                 QLatin1String(helperLabel) + QStringLiteral(".plist"),
                                 QStringLiteral("geo/geoip-cn.txt"), QStringLiteral("geo/geosite-cn.txt")};
  return files;
}

}  // namespace movaro::runner
