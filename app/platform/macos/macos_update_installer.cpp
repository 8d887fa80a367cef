/*
 * Replaces the running macOS app bundle with a downloaded zip, using a bash swap script that is
 * written into a private stage folder under the user's caches. install checks the bundle's
 * location, the zip's layout and that no earlier swap is still running, then writes the script and
 * runs its verify step under a time limit. It then starts the swap step detached in its own
 * session and asks the application to quit; a refused quit stops the script again. After a start,
 * confirmStarted writes a word into the stage, and clearInterrupted restores or removes what an
 * interrupted swap left beside the bundle. Running a process, detached start, kill and the quit
 * hook are replaceable functions set in the constructor.
 */
#include "platform/macos/macos_update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include "core/async/shared_future.h"
#include "platform/macos/macos_swap_script.h"
#include "platform/system_paths.h"

// The process environment, handed unchanged to the detached script.
extern char** environ;

namespace movaro {
namespace {

namespace fs = std::filesystem;

// Reported when quit_ answers false after the swap started; by then the script has been sent
// SIGTERM.
const QString kQuitRefused = QStringLiteral("quitApp 没排上，已叫停换包脚本");

// The entries the script makes in the stage, and the new version's word; a bundle a failed rollback
// left there is never touched.
const char* const kStageEntries[] = {"new", "certs", "backup-path", "swap.sh", "started"};

// Single-quotes a value for bash: each ' becomes '\'' so that a'b comes out as 'a'\''b'.
QString shellQuoted(const QString& s) {
  QString q = s;
  q.replace(u'\'', QStringLiteral("'\\''"));
  return u'\'' + q + u'\'';
}

// A newline must follow the match, so a line that only begins with from is not taken; a missing
// line throws logic_error instead of leaving the text as it was.
void replaceLine(QString& text, const QString& from, const QString& to) {
  const auto at = text.indexOf(from + u'\n');
  if (at < 0) throw std::logic_error("swap script line missing: " + from.toStdString());
  text.replace(at, from.size(), to);
}

// Little-endian reads as ZIP records use them; every caller keeps at and the following bytes
// inside b.
quint16 le16(const QByteArray& b, qsizetype at) {
  return quint16(quint8(b[at])) | quint16(quint16(quint8(b[at + 1])) << 8);
}

quint32 le32(const QByteArray& b, qsizetype at) {
  return quint32(le16(b, at)) | (quint32(le16(b, at + 2)) << 16);
}

// One path segment ending in ".app", then exactly "/Contents/Info.plist".
std::optional<QString> topLevelInfoPlist(const QString& name) {
  static const QString suffix = QStringLiteral("/Contents/Info.plist");
  if (!name.endsWith(suffix)) return std::nullopt;
  const auto app = name.left(name.size() - suffix.size());
  // Rejects nested paths and a bare .app: Foo.app/Contents/Info.plist gives Foo.app, while
  // A.app/B.app/Contents/Info.plist gives none.
  if (app.contains(u'/') || !app.endsWith(QStringLiteral(".app")) || app == QStringLiteral(".app"))
    return std::nullopt;
  return app;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// What prepareStage failed at: the system's message and the path it concerned.
struct StageError {
  QString message;
  QString path;
};

// Removes only the script's own entries and ignores errors; anything else in the stage stays.
void removeEntries(const QString& stage) {
  for (const char* entry : kStageEntries) {
    std::error_code ec;
    fs::remove_all(fs::path(stage.toStdString()) / entry, ec);
  }
}

// Makes the stage a private folder of this user holding a fresh swap.sh; nothing else in it goes.
std::optional<StageError> prepareStage(const QString& stage, const QString& script, const QString& text) {
  const auto stageBytes = QFile::encodeName(stage);
  struct stat st {};
  // lstat, not stat, so a link at the stage path is refused rather than followed.
  if (::lstat(stageBytes.constData(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return StageError{QStringLiteral("暂存目录是链接"), stage};
    if (!S_ISDIR(st.st_mode)) return StageError{QStringLiteral("暂存目录不是文件夹"), stage};
  } else if (errno == ENOENT) {
    // mkpath makes only the parents; the stage itself comes from mkdir with 0700, so it is never
    // created open to others.
    if (!QDir().mkpath(QFileInfo(stage).path())) return StageError{QStringLiteral("建不了目录"), stage};
    if (::mkdir(stageBytes.constData(), 0700) != 0) return StageError{errnoText(), stage};
  } else {
    return StageError{errnoText(), stage};
  }
  // An existing folder may have wider permissions; they are narrowed to the owner.
  if (::chmod(stageBytes.constData(), 0700) != 0) return StageError{errnoText(), stage};
  removeEntries(stage);
  const auto scriptBytes = QFile::encodeName(script);
  // O_EXCL with O_NOFOLLOW fails if anything, including a link, still stands at swap.sh after the
  // removal above, so on success the file is one this call created.
  const int fd = ::open(scriptBytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return StageError{errnoText(), script};
  const auto bytes = text.toUtf8();
  qsizetype done = 0;
  // write may take fewer bytes than asked; the loop resumes from done and retries on EINTR.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is read before close, which may overwrite it.
      const auto err = errnoText();
      ::close(fd);
      return StageError{err, script};
    }
    done += n;
  }
  // fchmod is not subject to the umask, and fsync puts the bytes on disk before bash reads them.
  if (::fchmod(fd, 0700) != 0 || ::fsync(fd) != 0) {
    const auto err = errnoText();
    ::close(fd);
    return StageError{err, script};
  }
  if (::close(fd) != 0) return StageError{errnoText(), script};
  return std::nullopt;
}

// Used after a failed verify: removes the script's entries, then rmdir removes the stage only if
// it is empty; a non-folder or link at the path is left alone.
void dropStage(const QString& stage) {
  struct stat st {};
  const auto bytes = QFile::encodeName(stage);
  if (::lstat(bytes.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  removeEntries(stage);
  ::rmdir(bytes.constData());
}

bool isFolder(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsAt(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A folder, not a link, that holds an Info.plist: something the system can open.
bool isBundleAt(const QString& path) {
  return isFolder(path) && QFileInfo(path + QStringLiteral("/Contents/Info.plist")).isFile();
}

// Signal 0 only checks: EPERM means a process with that pid exists under another user. A pid of 0
// or less is never alive.
bool processAlive(qint64 pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// Replaced whole, so that the script never reads half of it.
bool writeWhole(const QString& path, const QByteArray& bytes) {
  // QSaveFile writes to a temporary file and renames it on commit; a failed write makes commit
  // return false.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(bytes);
  return file.commit();
}

// PlistBuddy prints the bundle's CFBundleVersion, its build number.
QStringList plistReadArguments(const QString& bundle) {
  return {QStringLiteral("-c"), QStringLiteral("Print :CFBundleVersion"), bundle + QStringLiteral("/Contents/Info.plist")};
}

// What a swap ended halfway leaves: hidden bundles beside the target named after a script process
// that is gone, and the script's entries in the stage. A missing target comes back from them, the
// old version first (it ran here last), then the new one the swap had verified; the rest goes only
// once a bundle stands at the target, so the only bundle is never removed.
QStringList tidyAfterInterruptedSwap(const QString& app, const QString& stage) {
  QStringList done;
  const QFileInfo info(app);
  const QString dir = info.path();
  // Group 1 must equal the target's file name, group 2 is the kind and group 3 is the pid of the
  // script that made the entry.
  static const QRegularExpression leftover(QStringLiteral("^\\.(.+)\\.movaro-(new|old|bad)-(\\d+)$"));
  struct Leftover {
    QString path;
    QString kind;
  };
  std::vector<Leftover> left;
  // Hidden entries are included, since every leftover name starts with a dot.
  const auto names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    const auto m = leftover.match(name);
    if (!m.hasMatch() || m.captured(1) != info.fileName()) continue;
    if (processAlive(m.captured(3).toLongLong())) continue;  // its swap is still at work
    left.push_back({dir + u'/' + name, m.captured(2)});
  }
  if (!existsAt(app)) {
    QStringList candidates;
    // Trial order: old leftovers, then new, then bad, then old bundles kept in the stage; the
    // first one that is a bundle and renames onto the target wins.
    for (const char* kind : {"old", "new", "bad"}) {
      for (const auto& l : left)
        if (l.kind == QLatin1String(kind)) candidates << l.path;
    }
    for (const QString& name : QDir(stage).entryList({QStringLiteral("old.app"), QStringLiteral("old-*.app")},
                                                     QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
      candidates << stage + u'/' + name;
    for (const QString& candidate : candidates) {
      if (!isBundleAt(candidate)) continue;
      // A failed rename, e.g. across file systems, is recorded and the next candidate is tried.
      if (::rename(QFile::encodeName(candidate).constData(), QFile::encodeName(app).constData()) == 0) {
        done << QStringLiteral("restored %1 from %2").arg(app, candidate);
        break;
      }
      done << QStringLiteral("could not restore %1 from %2: %3").arg(app, candidate, errnoText());
    }
  }
  // Still no bundle: nothing is removed, so a later run can restore from the same leftovers.
  if (!isBundleAt(app)) {
    if (!left.empty()) done << QStringLiteral("no bundle at %1; its leftovers stay").arg(app);
    return done;
  }
  for (const auto& l : left) {
    // Checked again because a restored candidate has been renamed away.
    if (!existsAt(l.path)) continue;
    std::error_code ec;
    fs::remove_all(fs::path(QFile::encodeName(l.path).toStdString()), ec);
    done << (ec ? QStringLiteral("could not remove %1: %2").arg(l.path, QString::fromStdString(ec.message()))
                : QStringLiteral("removed %1").arg(l.path));
  }
  // Stage entries go only after a bundle stands at the target; rmdir then removes the stage only
  // if nothing else is in it, such as a kept old.app.
  if (isFolder(stage)) {
    for (const char* entry : kStageEntries) {
      const QString path = stage + u'/' + QLatin1String(entry);
      if (!existsAt(path)) continue;
      std::error_code ec;
      fs::remove_all(fs::path(QFile::encodeName(path).toStdString()), ec);
      if (!ec) done << QStringLiteral("removed %1").arg(path);
    }
    ::rmdir(QFile::encodeName(stage).constData());
  }
  return done;
}

// Maps the verify step's exit codes; 0 never reaches here, and any other code, including -1 for a
// crash or timeout, becomes launchFailed.
QString failureCodeOf(int exitCode) {
  switch (exitCode) {
    case 10: return QStringLiteral("invalidPackage");
    case 11: return QStringLiteral("packageMismatch");
    case 12: return QStringLiteral("signatureMismatch");
    case 13: return QStringLiteral("notNewer");
    case 14: return QStringLiteral("unsupported");
    default: return QStringLiteral("launchFailed");
  }
}

// Built outside the coroutine: GCC 12 miscompiles initializer lists in coroutine frames.
QStringList commonArguments(const QString& app, const QString& stage, const QString& log,
                            const VerifiedPackage& package) {
  return {QStringLiteral("--target"),         app,
          QStringLiteral("--stage"),          stage,
          QStringLiteral("--log"),            log,
          QStringLiteral("--expect-build"),   QString::number(package.build),
          QStringLiteral("--expect-version"), package.version};
}

// bash gets the script, the verify step and the zip path, then the common arguments.
QStringList verifyArguments(const QString& script, const QString& zip, const QStringList& common) {
  return QStringList{script, QStringLiteral("verify"), QStringLiteral("--zip"), zip} + common;
}

// `text` as a literal part of an extended regular expression.
QString regexQuoted(const QString& text) {
  QString quoted;
  for (const QChar c : text) {
    // Backslash-escapes each listed metacharacter: /a/b.sh becomes /a/b\.sh.
    if (QStringView(u"\\.[()*+?{|^$").contains(c)) quoted += u'\\';
    quoted += c;
  }
  return quoted;
}

// pgrep for the swap's command line as `install` starts it, in a UTF-8 locale, so that the path is
// matched as it is.
QStringList swapLookArguments(const QString& script, const QString& locale) {
  // env sets LC_ALL for pgrep alone; the pattern is anchored at the start and needs " swap"
  // followed by a space or the end, so a verify run of the same script does not match.
  return {QStringLiteral("LC_ALL=") + locale, QStringLiteral("/usr/bin/pgrep"), QStringLiteral("-f"),
          QStringLiteral("^/bin/bash ") + regexQuoted(script) + QStringLiteral(" swap( |$)")};
}

// Relocated systems get C.UTF-8, others en_US.UTF-8; the same value goes into the script and into
// pgrep's environment.
QString utf8LocaleOf(const SystemPaths& paths) {
  return paths.isRelocated() ? QStringLiteral("C.UTF-8") : QStringLiteral("en_US.UTF-8");
}

// The script is given this process's pid after --pid.
QStringList swapArguments(const QString& script, qint64 pid, const QStringList& common) {
  return QStringList{script,  QStringLiteral("swap"), QStringLiteral("--pid"), QString::number(pid),
                     QStringLiteral("--admin-prompt"), MacUpdateInstaller::adminPrompt()} +
         common;
}

}  // namespace

// Unchanged on an ordinary system; with relocated paths, three fixed lines are rewritten to point
// at the relocated tools and locale, and replaceLine throws if any is missing.
QString macSwapScriptText(const SystemPaths& paths) {
  QString text = QString::fromUtf8(kMacSwapScript);
  if (!paths.isRelocated()) return text;
  const auto tools = QFileInfo(paths.tool(u"bash")).path();
  replaceLine(text, QStringLiteral("export PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
              QStringLiteral("export PATH=") + shellQuoted(tools + QStringLiteral(":/usr/bin:/bin:/usr/sbin:/sbin")));
  replaceLine(text, QStringLiteral("PLISTBUDDY=/usr/libexec/PlistBuddy"),
              QStringLiteral("PLISTBUDDY=") + shellQuoted(paths.tool(u"PlistBuddy")));
  replaceLine(text, QStringLiteral("UTF8_LOCALE=en_US.UTF-8"), QStringLiteral("UTF8_LOCALE=") + utf8LocaleOf(paths));
  return text;
}

MacUpdateInstaller::MacUpdateInstaller(Scheduler& scheduler, QuitRequest quit, Settings settings)
    : scheduler_(scheduler), quit_(std::move(quit)), settings_(std::move(settings)) {
  // An empty home counts as none, so every path that needs it reports none and the install is
  // unsupported.
  if (settings_.home && settings_.home->isEmpty()) settings_.home.reset();
  // run_ captures this, so the installer must outlive any run it starts.
  run_ = [this](QString program, QStringList arguments, Scheduler::Duration limit) {
    return defaultRunScript(scheduler_, std::move(program), std::move(arguments), limit);
  };
  start_ = &MacUpdateInstaller::defaultStartDetached;
  // The result of kill is ignored; a swap that is already gone is no error.
  kill_ = [](qint64 pid, int signal) { ::kill(pid_t(pid), signal); };
  onNormalQuit_ = [](std::function<void()> then) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    // Emitted only on the way out of a normal quit: a crash or a kill never gets here.
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, std::move(then), Qt::SingleShotConnection);
  };
}

MacUpdateInstaller::Settings MacUpdateInstaller::settingsOfThisProcess(const SystemPaths& paths) {
  Settings s;
  // canonicalFilePath resolves links, so appBundleOf sees the bundle's real path.
  s.executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  if (paths.isRelocated()) {
    s.home = paths.home();
  } else {
    const auto home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) s.home = home;
  }
  s.ownPid = QCoreApplication::applicationPid();
  s.scriptText = macSwapScriptText(paths);
  s.utf8Locale = utf8LocaleOf(paths);
  if (paths.isRelocated()) s.plistBuddy = paths.tool(u"PlistBuddy");
  return s;
}

QString MacUpdateInstaller::adminPrompt() {
  return QStringLiteral("Movaro needs administrator permission to finish the update.\n"
                        "Movaro 沐岚 需要管理员权限来完成更新。");
}

std::optional<QString> MacUpdateInstaller::appBundleOf(const QString& executable) {
  // /Applications/Foo.app/Contents/MacOS/Foo gives /Applications/Foo.app; the greedy .* takes the
  // last .app before /Contents/MacOS, so a bundle nested in another yields the inner one.
  static const QRegularExpression shape(QStringLiteral("^(/.*\\.app)/Contents/MacOS/[^/]+$"));
  const auto m = shape.match(executable);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

std::optional<QString> MacUpdateInstaller::whyNotReplaceable(const QString& bundle) {
  // A bundle opened from a mounted volume or run from a translocated path cannot be replaced in
  // place; the reason names the case for the user.
  if (bundle.startsWith(QStringLiteral("/Volumes/")))
    return QStringLiteral("从磁盘映像 / 外接卷里直接打开（") + bundle + QStringLiteral("），先拖进「应用程序」");
  if (bundle.contains(QStringLiteral("/AppTranslocation/")))
    return QStringLiteral("系统把 App 放在随机只读路径上运行（App Translocation：没拖进「应用程序」就打开了）");
  return std::nullopt;
}

std::optional<QString> MacUpdateInstaller::bundle() const { return appBundleOf(settings_.executable); }

std::optional<QString> MacUpdateInstaller::downloadDirectory() const {
  if (!settings_.home) return std::nullopt;
  return *settings_.home + QStringLiteral("/Library/Caches/") + kBundleId + QStringLiteral("/update");
}

std::optional<QString> MacUpdateInstaller::stageDirectory() const {
  if (!settings_.home) return std::nullopt;
  return *settings_.home + QStringLiteral("/Library/Caches/") + kBundleId + QStringLiteral("/update-stage");
}

std::optional<QString> MacUpdateInstaller::logPath() const {
  if (!settings_.home) return std::nullopt;
  return *settings_.home + QStringLiteral("/Library/Logs/Movaro/update-swap.log");
}

std::optional<QString> MacUpdateInstaller::stagedScript() const {
  const auto stage = stageDirectory();
  if (!stage) return std::nullopt;
  return *stage + QStringLiteral("/swap.sh");
}

QCoro::Task<UpdateTarget> MacUpdateInstaller::target() {
  const auto app = bundle();
  std::optional<QString> reason;
  if (!app)
    reason = QStringLiteral("认不出自己的 .app（可执行文件 ") + settings_.executable + QStringLiteral("）");
  else if (!settings_.home)
    reason = QStringLiteral("没有 HOME");
  else
    reason = whyNotReplaceable(*app);
  UpdateTarget t;
  if (reason) {
    t.kind = UpdateInstallKind::unsupported;
    t.description = QStringLiteral("macOS 不能自我更新：") + *reason;
    co_return t;
  }
  t.kind = UpdateInstallKind::macosApp;
  t.platformKeys = {QStringLiteral("macos")};
  // Has a value here because home was checked above.
  t.downloadDirectory = *downloadDirectory();
  t.fileSuffix = QStringLiteral(".zip");
  t.description = QStringLiteral("macOS 整包换：") + *app;
  co_return t;
}

QString MacUpdateInstaller::tail(const QString& output) {
  auto lines = output.trimmed().split(u'\n');
  // Keeps the last 12 lines joined with " | ", so long script output fits in one failure message.
  if (lines.size() > 12) lines = lines.mid(lines.size() - 12);
  return lines.join(QStringLiteral(" | "));
}

QCoro::Task<InstallOutcome> MacUpdateInstaller::install(VerifiedPackage package) {
  const auto app = bundle();
  const auto stage = stageDirectory();
  const auto log = logPath();
  if (!app || !stage || !log)
    co_return InstallFailed{QStringLiteral("unsupported"), QStringLiteral("认不出自己的 .app 或没有 HOME")};
  if (auto reason = whyNotReplaceable(*app)) co_return InstallFailed{QStringLiteral("unsupported"), *reason};
  if (package.platformKey != QStringLiteral("macos"))
    co_return InstallFailed{QStringLiteral("invalidPackage"),
                            QStringLiteral("段名 ") + package.platformKey + QStringLiteral(" 不是 macos")};
  // Reads only the zip's central directory; an undecided probe, such as zip64, passes on to the
  // verify step.
  const auto probe = probeZip(package.path);
  if (!probe.appName && !probe.undecided) co_return InstallFailed{QStringLiteral("invalidPackage"), probe.detail};
  // The stage belongs to the swap under way, which may hold the old bundle's only backup there.
  if (co_await installUnderWay())
    co_return InstallFailed{kInstallUnderWay, QStringLiteral("上一次更新还在安装，没有动暂存目录")};

  // Has a value because stage did.
  const auto script = *stagedScript();
  // The stage now holds a fresh script; the verify failures below remove it again.
  if (auto error = prepareStage(*stage, script, settings_.scriptText))
    co_return InstallFailed{QStringLiteral("launchFailed"),
                            QStringLiteral("写不了换包脚本：") + error->message + u' ' + error->path};

  const auto common = commonArguments(*app, *stage, *log, package);
  ScriptRun verified;
  try {
    // Verify runs to completion under kVerifyLimit; a throw means bash could not be started at
    // all.
    verified = co_await run_(QStringLiteral("/bin/bash"), verifyArguments(script, package.path, common), kVerifyLimit);
  } catch (const std::exception& e) {
    dropStage(*stage);
    co_return InstallFailed{QStringLiteral("launchFailed"),
                            QStringLiteral("校验脚本没起来：") + QString::fromUtf8(e.what())};
  }
  if (verified.exitCode != 0) {
    dropStage(*stage);
    co_return InstallFailed{failureCodeOf(verified.exitCode),
                            QStringLiteral("swap.sh verify 退出码 ") + QString::number(verified.exitCode) +
                                QStringLiteral("：") + tail(verified.output)};
  }

  qint64 swapPid = 0;
  try {
    // start_ returns the script's pid at once, and the script keeps running after this process
    // ends.
    swapPid = start_(QStringLiteral("/bin/bash"), swapArguments(script, settings_.ownPid, common));
  } catch (const std::exception& e) {
    co_return InstallFailed{QStringLiteral("launchFailed"),
                            QStringLiteral("换包脚本没起来：") + QString::fromUtf8(e.what())};
  }
  // Once the quit is accepted the update is left to the script; a refused quit sends it SIGTERM
  // and the install fails.
  if (co_await quit_()) co_return InstallHandedOff{};
  kill_(swapPid, SIGTERM);
  co_return InstallFailed{QStringLiteral("launchFailed"), kQuitRefused};
}

QCoro::Task<bool> MacUpdateInstaller::installUnderWay() {
  const auto script = stagedScript();
  struct stat st {};
  // The script removes itself from the stage before it reopens the old version.
  if (!script || ::lstat(QFile::encodeName(*script).constData(), &st) != 0) co_return false;
  ScriptRun found;
  try {
    // pgrep exits 0 only when a matching process exists; a look that fails to run counts as no
    // swap running.
    found = co_await run_(QStringLiteral("/usr/bin/env"), swapLookArguments(*script, settings_.utf8Locale),
                          kProcessLookLimit);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return found.exitCode == 0;
}

std::optional<QString> MacUpdateInstaller::wordPath() const {
  const auto stage = stageDirectory();
  if (!stage) return std::nullopt;
  return *stage + QStringLiteral("/started");
}

QCoro::Task<> MacUpdateInstaller::confirmStarted(qint64 build) {
  const auto path = wordPath();
  // No stage, no swap watching: nothing to tell, and no folder is made for it.
  if (!path || !isFolder(QFileInfo(*path).path())) co_return;
  // The word is the build and this process's pid, e.g. "1234 5678"; on a normal quit the hook
  // rewrites it as "1234 5678 quit".
  const QByteArray word = QByteArray::number(build) + ' ' + QByteArray::number(settings_.ownPid);
  // A failed write throws, unlike the quit hook below, which ignores its result.
  if (!writeWhole(*path, word + '\n')) throw std::runtime_error("the stage took no word");
  onNormalQuit_([path = *path, word] {
    // Only over this very word: the stage may be gone, or hold a later install's by now.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.readAll().trimmed() != word) return;
    file.close();
    writeWhole(path, word + " quit\n");
  });
}

QCoro::Task<std::optional<qint64>> MacUpdateInstaller::installedBuild() {
  const auto app = bundle();
  if (!app) co_return std::nullopt;
  ScriptRun read;
  try {
    // A failed start or a time-out gives no build rather than an error.
    read = co_await run_(settings_.plistBuddy, plistReadArguments(*app), kProcessLookLimit);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  const QString text = read.output.trimmed();
  // At most 18 digits always fit in qint64, so toLongLong cannot overflow.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
  if (read.exitCode != 0 || !digits.match(text).hasMatch()) co_return std::nullopt;
  co_return text.toLongLong();
}

QCoro::Task<QStringList> MacUpdateInstaller::clearInterrupted() {
  const auto app = bundle();
  const auto stage = stageDirectory();
  // A copy running from a hidden leftover itself touches nothing.
  if (!app || !stage || whyNotReplaceable(*app) || QFileInfo(*app).fileName().startsWith(u'.')) co_return QStringList{};
  // A running swap owns the leftovers and the stage, so nothing is tidied.
  if (co_await installUnderWay()) co_return QStringList{};
  co_return tidyAfterInterruptedSwap(*app, *stage);
}

ZipProbe MacUpdateInstaller::probeZip(const QString& packagePath) {
  QFile file(packagePath);
  if (!file.open(QIODevice::ReadOnly))
    return ZipProbe{std::nullopt, QStringLiteral("读不了安装包：") + file.errorString(), false};
  const qint64 length = file.size();
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so it lies within the last
  // 65557 bytes; shorter files are read whole.
  const qint64 tailSize = std::min<qint64>(length, 65557);
  if (tailSize < 22) return ZipProbe{std::nullopt, QStringLiteral("不是 zip（太短）"), false};
  if (!file.seek(length - tailSize))
    return ZipProbe{std::nullopt, QStringLiteral("读不了安装包：") + file.errorString(), false};
  const auto tail = file.read(tailSize);
  if (tail.size() != tailSize)
    return ZipProbe{std::nullopt, QStringLiteral("读不了安装包：") + file.errorString(), false};
  qsizetype end = -1;
  // Scans backward from the last place where a 22-byte end record fits, for the ZIP
  // end-of-central-directory signature.
  for (qsizetype at = tail.size() - 22; at >= 0; --at) {
    if (le32(tail, at) == 0x06054b50u) {
      end = at;
      break;
    }
  }
  if (end < 0) return ZipProbe{std::nullopt, QStringLiteral("不是 zip（没有目录记录）"), false};
  // Offsets 10, 12 and 16 of the end record hold the total entry count, the directory's size and
  // its offset.
  const quint16 entries = le16(tail, end + 10);
  const quint32 dirSize = le32(tail, end + 12);
  const quint32 dirOffset = le32(tail, end + 16);
  // All-ones values mark zip64, whose real values are not read here, so the probe is undecided
  // rather than invalid.
  if (entries == 0xffff || dirSize == 0xffffffffu || dirOffset == 0xffffffffu)
    return ZipProbe{std::nullopt, QStringLiteral("zip64，交给 ditto 判断"), true};
  // Summed in 64 bits so that a large offset plus size cannot wrap.
  if (qint64(dirOffset) + qint64(dirSize) > length)
    return ZipProbe{std::nullopt, QStringLiteral("zip 目录越界（文件不完整）"), false};
  if (!file.seek(dirOffset))
    return ZipProbe{std::nullopt, QStringLiteral("读不了安装包：") + file.errorString(), false};
  const auto dir = file.read(dirSize);
  if (dir.size() != qsizetype(dirSize))
    return ZipProbe{std::nullopt, QStringLiteral("读不了安装包：") + file.errorString(), false};
  std::set<QString> apps;
  qsizetype at = 0;
  // Each central header is 46 fixed bytes followed by name, extra and comment, with their lengths
  // at 28, 30 and 32; a wrong signature or a name past the end stops the walk with what was found.
  while (dir.size() - at >= 46) {
    if (le32(dir, at) != 0x02014b50u) break;
    const qsizetype nameLen = le16(dir, at + 28);
    const qsizetype extraLen = le16(dir, at + 30);
    const qsizetype commentLen = le16(dir, at + 32);
    if (at + 46 + nameLen > dir.size()) break;
    const auto name = QString::fromUtf8(dir.mid(at + 46, nameLen));
    // The set collapses repeats, so a bundle listed more than once counts once.
    if (auto app = topLevelInfoPlist(name)) apps.insert(*app);
    at += 46 + nameLen + extraLen + commentLen;
  }
  // Only exactly one top-level bundle is accepted.
  if (apps.size() == 1) return ZipProbe{*apps.begin(), QString(), false};
  if (apps.empty()) return ZipProbe{std::nullopt, QStringLiteral("zip 里没有 .app"), false};
  return ZipProbe{std::nullopt,
                  QStringLiteral("zip 里不止一个 .app：") + QStringList(apps.begin(), apps.end()).join(QStringLiteral("、")),
                  false};
}

QCoro::Task<ScriptRun> MacUpdateInstaller::defaultRunScript(Scheduler& scheduler, QString program,
                                                            QStringList arguments, Scheduler::Duration limit) {
  auto process = std::make_unique<QProcess>();
  process->setProcessChannelMode(QProcess::MergedChannels);
  // A group of its own, so that the limit ends every tool the script started as well.
  process->setChildProcessModifier([] { ::setpgid(0, 0); });
  // Shared with the signal handlers, which hold their own copies of the pointer.
  auto output = std::make_shared<QByteArray>();
  Completer<int> exited;
  auto future = exited.future();
  auto* raw = process.get();
  QObject::connect(raw, &QProcess::readyRead, raw, [raw, output] { output->append(raw->readAll()); });
  // The completer moves into a shared_ptr so that the copyable handler owns it.
  QObject::connect(raw, &QProcess::finished, raw,
                   [raw, output, done = std::make_shared<Completer<int>>(std::move(exited))](
                       int code, QProcess::ExitStatus status) {
                     output->append(raw->readAll());
                     // A crash reports -1 instead of an exit code.
                     done->complete(status == QProcess::NormalExit ? code : -1);
                   });
  process->start(program, arguments);
  // Blocks until started; a failure throws, and callers report it as launchFailed.
  if (!process->waitForStarted(-1)) throw std::runtime_error(process->errorString().toStdString());
  const auto pid = pid_t(process->processId());
  bool timedOut = false;
  // timedOut lives in the coroutine frame, which remains until the await below returns, and the
  // timer is cancelled right after it.
  Timer deadline = scheduler.singleShot(limit, [pid, &timedOut] {
    timedOut = true;
    ::kill(-pid, SIGKILL);
  });
  int code = co_await future;
  deadline.cancel();
  // Resumed from inside the process's own finished signal: it may not be destroyed here.
  process->disconnect();
  process.release()->deleteLater();
  auto text = QString::fromUtf8(*output);
  if (timedOut) {
    // A killed run counts as exit -1, whatever status the process reported, and a note with the
    // limit in seconds is appended.
    code = -1;
    text += QStringLiteral("\n（") + QString::number(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
            QStringLiteral(" 秒没跑完，已杀掉）");
  }
  co_return ScriptRun{code, text};
}

qint64 MacUpdateInstaller::defaultStartDetached(QString program, QStringList arguments) {
  // The program path is encoded as a file name and the arguments as UTF-8; the byte arrays outlive
  // the spawn call that argv points into.
  std::vector<QByteArray> bytes;
  bytes.push_back(QFile::encodeName(program));
  for (const auto& a : arguments) bytes.push_back(a.toUtf8());
  std::vector<char*> argv;
  for (auto& b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard input, output and error go to /dev/null and every other descriptor is closed, so the
  // script holds none of this process's files.
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own: the end of the application, its terminal or its group takes it not down.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The child starts with no signals blocked and these five at their default action, whatever this
  // process had set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  // posix_spawn takes the path as given, with no PATH search, and returns its error rather than
  // setting errno.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::strerror(rc));
  return pid;
}

}  // namespace movaro
