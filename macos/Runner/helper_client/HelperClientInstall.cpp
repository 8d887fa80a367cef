// Installing the helper through the administrator prompt.
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "CommandRunner.h"
#include "HelperClient.h"
#include "HelperClientPlatform.h"

namespace movaro::runner {
namespace {

// Upper bound, 256 KiB, on how much of the install log is read back.
constexpr qint64 kInstallLogBound = 256 * 1024;

// Wraps text in single quotes, and each embedded quote becomes '\''; for example, it's becomes
// 'it'\''s'.
QString shellQuoted(const QString& text) {
  QString out = text;
  out.replace(u'\'', QStringLiteral("'\\''"));
  return u'\'' + out + u'\'';
}

StartFailure installFailed(QString detail) {
  return {QStringLiteral("helper_install_failed"), QStringLiteral("连接服务没有安装成功，请再试一次。"), std::move(detail)};
}

QStringList nonEmptyLines(const QString& text) { return text.split(u'\n', Qt::SkipEmptyParts); }

struct ScriptError {
  std::optional<int> number;
  QString message;
};

// osascript reports "<start>:<end>: execution error: <message> (<number>)" on standard error.
std::optional<ScriptError> scriptError(const CommandResult& r) {
  // A zero exit status means no script error, whatever is on standard error.
  if (r.exitCode == 0) return std::nullopt;
  const auto text = QString::fromUtf8(r.standardError).trimmed();
  static const QRegularExpression shape(QStringLiteral(R"(^(?:\d+:\d+: )?(?:execution|syntax) error: (.*) \((-?\d+)\)$)"),
                                        QRegularExpression::DotMatchesEverythingOption);
  const auto m = shape.match(text);
  // Text that does not match the pattern is kept whole, with no number.
  if (!m.hasMatch()) return ScriptError{std::nullopt, text};
  return ScriptError{m.captured(2).toInt(), m.captured(1)};
}

}  // namespace

QString HelperClient::appleScriptQuoted(const QString& text) {
  QString out = text;
  // Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are not
  // doubled again.
  out.replace(u'\\', QStringLiteral("\\\\"));
  out.replace(u'"', QStringLiteral("\\\""));
  return u'"' + out + u'"';
}

QString HelperClient::installScriptSource(const QString& command, const QString& prompt) {
  return QStringLiteral("do shell script ") + appleScriptQuoted(command) + QStringLiteral(" with prompt ") +
         appleScriptQuoted(prompt) + QStringLiteral(" with administrator privileges");
}

QString HelperClient::installCommand(const QString& packagedDir) const {
  const auto staging = setup_.brand.paths().resolve(u"/private/tmp");
  QStringList lines{
      QStringLiteral("fail() { echo \"✗ $*\"; exit 0; }"),
      QStringLiteral("umask 022"),
      QStringLiteral("/bin/mkdir -p %1 || fail '建不了暂存目录'").arg(shellQuoted(staging)),
      QStringLiteral("d=$(/usr/bin/mktemp -d %1) || fail '建不了暂存目录'").arg(shellQuoted(staging + QStringLiteral("/movaro-helper.XXXXXX"))),
      QStringLiteral("trap '/bin/rm -rf \"$d\"' EXIT"),
      QStringLiteral("/bin/mkdir \"$d/geo\" || fail '建不了暂存目录'"),
  };
  for (const auto& name : Brand::packagedFiles()) {
    const auto digest = setup_.packagedDigests.count(name) ? setup_.packagedDigests.at(name) : QString();
    lines << QStringLiteral("/bin/cp %1 \"$d/%2\" || fail %3")
                 .arg(shellQuoted(packagedDir + u'/' + name), name, shellQuoted(QStringLiteral("复制不了 ") + name));
    // Each staged copy must match its packaged SHA-256, compared as the first 64 characters of
    // shasum output.
    lines << QStringLiteral("[ \"$(/usr/bin/shasum -a 256 \"$d/%1\" | /usr/bin/cut -c1-64)\" = %2 ] || fail %3")
                 .arg(name, shellQuoted(digest), shellQuoted(QStringLiteral("校验不符: ") + name));
  }
  lines << QStringLiteral("/bin/chmod 0755 \"$d/install-helper.sh\" \"$d/movaro-helper\" \"$d/movaro-core\"");
  QString environment;
  // Each pair becomes a quoted NAME=value prefix on the bash command, so only the installer script
  // receives it.
  for (const auto& [name, value] : setup_.installEnvironment) environment += name + u'=' + shellQuoted(value) + u' ';
  // The script's standard error is merged into the output; a non-zero exit adds a ✗ line.
  lines << environment + QStringLiteral("/bin/bash \"$d/install-helper.sh\" 2>&1 || echo \"✗ 安装脚本以状态 $? 结束\"");
  return lines.join(u'\n');
}

void HelperClient::installHelperWithPrompt(StartCompletion done) {
  Q_ASSERT(isMainThread());
  // A failure from the last 60 seconds is returned without showing the prompt again.
  if (auto failure = installFailureInCooldown(setup_.clock->uptime())) return done(failure);
  const auto dir = setup_.brand.bundledHelperDir();
  if (!dir)
    return done(StartFailure{QStringLiteral("helper_install_failed"), QStringLiteral("安装包不完整：找不到 App 资源目录。"),
                             QStringLiteral("Bundle.main.resourcePath == nil")});
  for (const auto& name : Brand::packagedFiles()) {
    const auto path = *dir + u'/' + name;
    if (!QFileInfo::exists(path))
      return done(StartFailure{QStringLiteral("helper_install_failed"),
                               QStringLiteral("安装包不完整：缺少 ") + name + QStringLiteral("，请重新下载沐岚。"),
                               QStringLiteral("missing ") + path});
  }
  const auto logPath = setup_.brand.helperInstallLog();
  QDir().mkpath(QFileInfo(logPath).absolutePath());
  recreateUserFile(logPath);

  const auto source = installScriptSource(installCommand(*dir), setup_.installPrompt());
  // The weak token expires when the client is destroyed, so a late osascript result is then
  // ignored.
  std::weak_ptr<int> life = life_;
  setup_.runner->run(QStringLiteral("osascript"), {}, source.toUtf8(),
                     [this, life, logPath, done = std::move(done)](CommandResult result) {
                       if (life.expired()) return;
                       finishInstall(result, logPath, done);
                     });
}

void HelperClient::finishInstall(const CommandResult& result, const QString& logPath, StartCompletion done) {
  // store records the failure time for the cooldown, logs it, then completes.
  auto store = [&](StartFailure failure) {
    lastInstallFailure_ = InstallFailureRecord{setup_.clock->uptime(), failure};
    setup_.log(QStringLiteral("[Movaro] 小助手安装失败(") + failure.code + QStringLiteral("):") + failure.detail);
    done(std::move(failure));
  };
  if (!result.started) return store(installFailed(QStringLiteral("osascript 启动不了: ") + result.startError));

  // do shell script hands its result back with carriage returns for line feeds.
  auto output = QString::fromUtf8(result.standardOutput);
  // CRLF pairs are replaced first, so they do not become two line feeds.
  output.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  output.replace(u'\r', u'\n');
  if (!output.isEmpty()) appendToUserFile(logPath, output.toUtf8() + (output.endsWith(u'\n') ? "" : "\n"));

  const auto error = scriptError(result);
  const auto log = tail(logPath, kInstallLogBound).value_or(QString());
  // Success requires both no script error and no ✗ anywhere in the log tail.
  if (!error && !log.contains(u'✗')) {
    lastInstallFailure_.reset();
    return done(std::nullopt);
  }
  const auto lines = nonEmptyLines(log);
  // Keeps at most the last 30 non-empty lines for the failure detail.
  const auto tailText = lines.mid(std::max<qsizetype>(0, lines.size() - 30)).join(u'\n');
  // A user cancel, number -128, is logged but not stored, so it starts no cooldown.
  if (error && error->number == -128) {
    StartFailure cancelled{QStringLiteral("helper_install_cancelled"), QString(), QStringLiteral("AppleScript -128")};
    setup_.log(QStringLiteral("[Movaro] 小助手安装失败(") + cancelled.code + QStringLiteral("):") + cancelled.detail);
    return done(cancelled);
  }
  // The installer's marker text for a remaining quarantine mark selects a dedicated message.
  if (log.contains(QStringLiteral("仍带隔离标记")))
    return store(StartFailure{QStringLiteral("helper_install_failed"),
                              QStringLiteral("系统拦下了连接服务：安装包带着「来路不明」的隔离标记。请重新下载沐岚后再试。"), tailText});
  QString detail;
  if (error && !error->message.isEmpty())
    detail = QStringLiteral("AppleScript %1: %2").arg(error->number.value_or(0)).arg(error->message);
  if (!tailText.isEmpty()) detail += (detail.isEmpty() ? QString() : QStringLiteral("\n")) + tailText;
  if (detail.isEmpty()) detail = QStringLiteral("安装脚本没有输出");
  store(installFailed(detail));
}

}  // namespace movaro::runner
