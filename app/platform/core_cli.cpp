/*
 * Runs the core executable as a child process for three kinds of work: stdin-fed calls
 * (subscription parsing, config import), an NTP probe, and launching a URL test. Every call first
 * asks the settings for the core path, then starts the process through `startProcess`, and the two
 * waiting calls bound their wait with `withTimeout` on the scheduler. `stdinCall` turns bad exits
 * into `KernelCallException`, while `ntpProbe` reports failures as a JSON object. `startUrlTest`
 * returns the running process together with a cleanup task that deletes the config file it may
 * have written to a private temp directory.
 */
#include "platform/core_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "core/async/with_timeout.h"
#include "core/model/kernel_call_exception.h"
#include "platform/core_process.h"

namespace movaro {

namespace {

// When exit code 1 comes with standard error containing this marker, `KernelCallException` gets
// true as its third argument.
constexpr const char* kInternalErrorMarker = "内部错误(已兜底";

// Takes a pointer, so that no array temporary lands in a coroutine frame (GCC 12 rejects those).
QString u8(const char* text) { return QString::fromUtf8(text); }

// Builds a compact object with "ok" before "err"; invalid UTF-8 in the message is replaced rather
// than making `dump` throw.
QString failureObject(const QString& err) {
  nlohmann::ordered_json object{{"ok", false}, {"err", err.toStdString()}};
  return QString::fromStdString(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Function-local static, so every `CoreCli` in the process shares one counter, and `fetch_add`
// hands each caller a distinct number.
std::atomic<int>& fileCounter() {
  static std::atomic<int> counter{0};
  return counter;
}

// Reads `errno` as it stands, so it must run right after the failing call, before anything else
// can change it.
QString osError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Missing directories are made private to the user; existing ones are left as they are.
bool makePrivateDirectories(const QString& directory, QString* error) {
  // Creates the path one component at a time from the root, e.g. "/tmp/a/b" tries "/tmp",
  // "/tmp/a", then "/tmp/a/b". `EEXIST` is accepted, so the `isDir` check below catches a last
  // component that exists as a plain file.
  const QString clean = QDir::cleanPath(QDir(directory).absolutePath());
  QString path;
  for (const QString& part : clean.split(u'/', Qt::SkipEmptyParts)) {
    path += u'/' + part;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
      *error = osError();
      return false;
    }
  }
  if (!QFileInfo(clean).isDir()) {
    *error = u8("不是目录");
    return false;
  }
  return true;
}

// A stale file of the same name goes first, so the new one is ours alone (0600, no symlink followed).
bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  // Unlinking first lets `O_EXCL` succeed; `ENOENT` just means there was nothing to remove.
  if (::unlink(native.constData()) != 0 && errno != ENOENT) {
    *error = osError();
    return false;
  }
  // If a file or symlink reappears at the path between unlink and open, `O_EXCL` and `O_NOFOLLOW`
  // make the open fail instead of reusing it.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = osError();
    return false;
  }
  qsizetype written = 0;
  // Loops because `write` may write only part of the buffer. `EINTR` is retried; any other
  // negative result, or zero, ends with an error.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = osError();
      ::close(fd);
      return false;
    }
    written += n;
  }
  // A failing close is reported as well, since written data may not have reached the file.
  if (::close(fd) != 0) {
    *error = osError();
    return false;
  }
  return true;
}

// Does nothing for `nullopt` or for a file that no longer exists.
void deleteQuietly(const std::optional<QString>& file) {
  if (file && QFileInfo::exists(*file)) QFile::remove(*file);
}

QString decoded(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

// Wraps the shared future in a task so `withTimeout` can race it.
QCoro::Task<CoreProcess::ExitCode> exitOf(SharedFuture<CoreProcess::ExitCode> exited) { co_return co_await exited; }

}  // namespace

// `what_` is built once here from `toString`, so it shows both the message and the flag.
CoreCliException::CoreCliException(QString message, bool missingCore)
    : message_(std::move(message)), missingCore_(missingCore), what_(toString().toStdString()) {}

QString CoreCliException::toString() const {
  return u8("CoreCliException(") + message_ + u8(", missingCore: ") +
         (missingCore_ ? u8("true") : u8("false")) + u')';
}

CoreCli::CoreCli(Scheduler& scheduler, Settings settings) : scheduler_(scheduler), settings_(std::move(settings)) {}

CoreCli::~CoreCli() = default;

QString CoreCli::nameOf(const QString& path) {
  // Cuts at the last separator of either kind, e.g. "C:\core\x.exe" gives "x.exe"; a path with no
  // separator comes back unchanged.
  const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
  return cut < 0 ? path : path.mid(cut + 1);
}

QString CoreCli::firstLine(const QString& text) {
  const qsizetype feed = text.indexOf(u'\n');
  const QString line = (feed < 0 ? text : text.left(feed)).trimmed();
  // Keeps only the trimmed first line; a 250-character line becomes 200 characters plus an
  // ellipsis.
  return line.size() > 200 ? line.left(200) + u8("…") : line;
}

QString CoreCli::abnormalExitMessage(const QString& path, int exitCode, const QString& standardError) {
  const QString suffix = standardError.isEmpty() ? QString() : u8("：") + firstLine(standardError);
  // A negative code stands for a signal: -9 names the executable and reports signal 9.
  if (exitCode >= 0) return u8("内核调用失败（退出码 ") + QString::number(exitCode) + u8("）") + suffix;
  return u8("内核调用失败：") + nameOf(path) + u8(" 被系统终止（信号 ") + QString::number(-exitCode) +
         u8("）") + suffix;
}

QCoro::Task<std::unique_ptr<CoreProcess>> CoreCli::startProcess(const QString& executable, const QStringList& arguments) {
  // A starter in the settings, when set, replaces the real spawn.
  if (settings_.start) co_return co_await settings_.start(executable, arguments);
  co_return co_await CoreProcess::start(executable, arguments);
}

QCoro::Task<KernelParseAnswer> CoreCli::parseSubscription(QString text) {
  Output output = co_await stdinCall(u8("-parse-subscription"), std::move(text));
  KernelParseAnswer answer{std::move(output.standardOutput), {}};
  // Standard output is the answer, and each non-empty trimmed line of standard error becomes one
  // remark.
  for (const QString& line : output.standardError.split(u'\n')) {
    const QString remark = line.trimmed();
    if (!remark.isEmpty()) answer.remarks.append(remark);
  }
  co_return answer;
}

QCoro::Task<QString> CoreCli::importConfigWithWarnings(QString text) {
  co_return (co_await stdinCall(u8("-import-config"), std::move(text))).standardOutput;
}

QCoro::Task<CoreCli::Output> CoreCli::stdinCall(QString flag, QString input) {
  const std::optional<QString> path = co_await settings_.corePath();
  if (!path || path->isEmpty()) throw KernelCallException(settings_.missingCoreText);
  const QString name = nameOf(*path);

  std::unique_ptr<CoreProcess> process;
  try {
    const QStringList arguments{flag};
    process = co_await startProcess(*path, arguments);
  } catch (const CoreStartError& error) {
    throw KernelCallException(u8("内核调用失败：起不来 ") + name + u8("，请重新安装沐岚"),
                              u8("起不来 ") + name + u8("：") + error.reason());
  }
  // The input is written and stdin closed before waiting, so the core sees end of input and can
  // finish.
  process->write(input.toUtf8());
  process->closeInput();

  CoreProcess::ExitCode exitCode = 0;
  try {
    exitCode = co_await withTimeout(scheduler_, settings_.stdinCallLimit, exitOf(process->exited()));
  } catch (const TimeoutError&) {
    process->kill();
    // `duration_cast` truncates, so a limit of 2500 ms is reported as 2 seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.stdinCallLimit).count();
    throw KernelCallException(u8("内核调用失败：") + QString::number(seconds) +
                              u8(" 秒没有解析完，已停止"));
  }
  const QString standardOutput = decoded(process->takeStandardOutput());
  const QString standardError = decoded(process->takeStandardError()).trimmed();

  // Exit 0 succeeds. For exit 1, the core's own standard error becomes the message. Any other code
  // goes through `abnormalExitMessage`.
  if (exitCode == 0) co_return Output{standardOutput, standardError};
  if (exitCode == 1) {
    throw KernelCallException(standardError, std::nullopt,
                              standardError.contains(u8(kInternalErrorMarker)));
  }
  throw KernelCallException(abnormalExitMessage(*path, exitCode, standardError));
}

QCoro::Task<QString> CoreCli::ntpProbe(QString servers, Scheduler::Duration timeout) {
  // The count is divided by 1e6, rounded up, then clamped to 1..60: a count of 2,500,000 gives 3
  // and a count of 0 gives 1.
  const double requested = std::ceil(static_cast<double>(timeout.count()) / 1e6);
  const int seconds = static_cast<int>(std::clamp(requested, 1.0, 60.0));
  try {
    const std::optional<QString> path = co_await settings_.corePath();
    if (!path || path->isEmpty()) co_return failureObject(u8("core missing"));

    QStringList arguments{u8("-ntp")};
    const QString list = servers.trimmed();
    if (!list.isEmpty()) arguments << u8("-ntp-servers") << list;
    arguments << u8("-ntp-timeout-sec") << QString::number(seconds);

    std::unique_ptr<CoreProcess> process = co_await startProcess(*path, arguments);
    process->closeInput();
    CoreProcess::ExitCode exitCode = 0;
    try {
      // Waits three seconds longer than the timeout passed to the core, so the core's own timeout
      // can end it first.
      exitCode = co_await withTimeout(scheduler_, std::chrono::seconds(seconds + 3), exitOf(process->exited()));
    } catch (const TimeoutError&) {
      process->kill();
      co_return failureObject(u8("ntp probe timed out"));
    }
    const QString output = decoded(process->takeStandardOutput()).trimmed();
    // Only the last line of standard output is returned as the result.
    if (exitCode == 0 && !output.isEmpty()) co_return output.split(u'\n').last().trimmed();
    co_return failureObject(u8("exit ") + QString::number(exitCode));
  } catch (const CoreStartError& error) {
    co_return failureObject(error.reason());
  } catch (const std::exception& error) {
    co_return failureObject(u8(error.what()));
  }
}

// Runs once per instance. It removes `urltest-*.json` files whose name lacks this process id,
// skipping symlinks, and leaves the current process's own files alone.
void CoreCli::purgeStaleOnce(const QString& directory) {
  if (stalePurged_) return;
  stalePurged_ = true;
  const QString ours = u8("urltest-") + QString::number(::getpid()) + u'-';
  const QDir dir(directory);
  const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    if (!name.startsWith(u8("urltest-")) || !name.endsWith(u8(".json")) || name.startsWith(ours)) {
      continue;
    }
    QFile::remove(entry.absoluteFilePath());
  }
}

QCoro::Task<UrlTestLaunch> CoreCli::startUrlTest(std::optional<std::int64_t> clockOffsetMs, QString config) {
  const std::optional<QString> path = co_await settings_.corePath();
  if (!path || path->isEmpty()) throw CoreCliException(settings_.missingCoreText, true);
  const QString name = nameOf(*path);

  std::optional<QString> configFile;
  // In stdin mode the core reads the config from `/dev/stdin`, and no file is written.
  QString configPath = u8("/dev/stdin");
  if (!settings_.configThroughStdin) {
    const QString directory = settings_.tempDirectory.value_or(QString());
    if (directory.isEmpty()) throw CoreCliException(u8("没有可写的临时目录，测速配置无处可放"), false);
    QString error;
    if (!makePrivateDirectories(directory, &error)) {
      throw CoreCliException(u8("测速配置写不进 ") + directory + u8("：") + error, false);
    }
    purgeStaleOnce(directory);
    // Names follow "urltest-<pid>-<n>.json" with n starting at 1, the same pattern
    // `purgeStaleOnce` matches in a later process.
    configFile = QDir(directory).filePath(u8("urltest-") + QString::number(::getpid()) + u'-' +
                                          QString::number(fileCounter().fetch_add(1) + 1) + u8(".json"));
    if (!writePrivateFile(*configFile, config.toUtf8(), &error)) {
      // Removes whatever part of the file was written before the failure.
      deleteQuietly(configFile);
      throw CoreCliException(u8("测速配置写不进 ") + directory + u8("：") + error, false);
    }
    configPath = *configFile;
  }

  QStringList arguments{u8("-urltest"), u8("-c"), configPath};
  // An offset that is absent or zero adds no flag.
  if (clockOffsetMs && *clockOffsetMs != 0) arguments << u8("-clock-offset-ms") << QString::number(*clockOffsetMs);

  std::unique_ptr<CoreProcess> process;
  try {
    process = co_await startProcess(*path, arguments);
  } catch (const CoreStartError& error) {
    // The config file is deleted here because no cleanup task exists yet to do it.
    deleteQuietly(configFile);
    throw CoreCliException(u8("起不来 ") + name + u8("：") + error.reason(), false);
  }
  UrlTestLaunch launch;
  launch.process = std::move(process);
  launch.arguments = arguments;
  launch.engineName = name;
  // The lambda holds its own copy of the optional path; in stdin mode `configFile` is empty and
  // the cleanup does nothing.
  launch.cleanUp = [configFile]() -> QCoro::Task<> {
    deleteQuietly(configFile);
    co_return;
  };
  // The config can only be written once the process exists. Input is closed in both modes so the
  // core sees end of input.
  if (settings_.configThroughStdin) launch.process->write(config.toUtf8());
  launch.process->closeInput();
  co_return launch;
}

}  // namespace movaro
