/*
 * Buffers log lines in memory and writes them to files in the logs directory through one serial
 * queue. `log` formats a line with the scheduler's local time, adds it to `pending_` and posts at
 * most one flush per event-loop turn; `flushPending` drains the buffer, appends it with an fsync
 * and trims the file once it passes its size limit. Rotation, the latency report and explicit
 * flushes run on the same queue, so they follow every flush already queued. Export and the screen
 * view flush first, then read the three files and the platform's kernel and crash logs, and mask
 * host names before returning text.
 */
#include "core/diag/file_diagnostic_log.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSaveFile>
#include <QTimeZone>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/contracts/tunnel_platform.h"
#include "core/model/app_info.h"

namespace movaro {
namespace {

const QString kAppLog = QStringLiteral("app.log");
const QString kPreviousLog = QStringLiteral("app.log.1");
const QString kLatencyLog = QStringLiteral("latency.log");
const QString kEmptySection = QStringLiteral("(空：这一份日志不存在或者还没有内容)");
const QString kEmptyTail = QStringLiteral("(空)");

// Zero-pads to two digits: 7 gives "07".
QString two(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

[[noreturn]] void fail(const QString& what, const QString& path, const QString& why) {
  throw std::runtime_error((what + QStringLiteral(" ") + path + QStringLiteral(": ") + why).toStdString());
}

// A missing file reads as empty; malformed UTF-8 is replaced. Other errors throw.
QString readText(const QString& path) {
  QFile file(path);
  // A missing file is not an error, so an absent previous log or latency report simply reads as
  // empty.
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("read"), path, file.errorString());
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) fail(QStringLiteral("read"), path, file.errorString());
  return QString::fromUtf8(bytes);
}

void writeWhole(const QString& path, const QByteArray& bytes) {
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // leaves the old contents in place.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    fail(QStringLiteral("write"), path, file.errorString());
  }
}

void appendSynced(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // The Qt flush moves the buffered bytes to the file before fsync asks the system to put them on
  // disk.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size() || !file.flush()) {
    fail(QStringLiteral("append"), path, file.errorString());
  }
  ::fsync(file.handle());
}

// Keeps the last `keep` bytes from the first line start on, once the file is past `above`.
void trimIfLarge(const QString& path, qint64 above, qint64 keep) {
  // This cheap size check spares reading the file in the common case; the size is checked again on
  // the bytes actually read.
  if (QFileInfo(path).size() <= above) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("read"), path, file.errorString());
  const QByteArray bytes = file.readAll();
  file.close();
  if (bytes.size() <= above) return;
  // Cuts at the first line break inside the last `keep` bytes, so no partial line is kept: a
  // 600000-byte file with kTrimKeep 262144 keeps at most 262144 bytes. If those bytes hold no line
  // break, the file is emptied.
  const qsizetype from = bytes.indexOf('\n', bytes.size() - keep);
  writeWhole(path, from < 0 ? QByteArray() : bytes.mid(from + 1));
}

QString tailOf(const QString& text, int lines) {
  if (text.isEmpty()) return kEmptyTail;
  QString body = text.endsWith(u'\n') ? text.chopped(1) : text;
  if (body.isEmpty()) return kEmptyTail;
  const QStringList all = body.split(u'\n');
  if (all.size() <= lines) return body;
  return all.mid(all.size() - lines).join(u'\n');
}

QString section(const QString& title, const QString& body) {
  return QStringLiteral("==== ") + title + QStringLiteral(" ====\n") + body;
}

// A failing platform call gives an empty text.
QCoro::Task<QString> textOrEmpty(QCoro::Task<QString> call) {
  QString text;
  try {
    // Every exception is swallowed, so a failing kernel or crash log call leaves its section empty
    // instead of failing the whole export or screen view.
    text = co_await std::move(call);
  } catch (...) {
    text.clear();
  }
  co_return text;
}

}  // namespace

FileDiagnosticLog::FileDiagnosticLog(TunnelPlatform& platform, Scheduler& scheduler, QString productName)
    : platform_(platform),
      scheduler_(scheduler),
      productName_(std::move(productName)),
      postContext_(std::make_unique<QObject>()) {}

FileDiagnosticLog::~FileDiagnosticLog() {
  // The posted append dies with the log: lines of the last turns before the process ends (a quit,
  // the disconnect it caused) are written here, where the directory is already known.
  if (pending_.isEmpty() || !logsDir_) return;
  try {
    appendSynced(QDir(*logsDir_).filePath(kAppLog), pending_.join(QString()).toUtf8());
  } catch (...) {
  }
}

QString FileDiagnosticLog::formatLine(const QDateTime& localTime, LogLevel level, const QString& tag,
                                      const QString& message) {
  const QDate d = localTime.date();
  const QTime t = localTime.time();
  QString line;
  // The 40 extra characters cover the timestamp, the level and the separators.
  line.reserve(40 + tag.size() + message.size());
  line += QString::number(d.year()) + u'-' + two(d.month()) + u'-' + two(d.day()) + u' ' + two(t.hour()) + u':' +
          two(t.minute()) + u':' + two(t.second()) + u'.' + QStringLiteral("%1").arg(t.msec(), 3, 10, QLatin1Char('0'));
  line += QStringLiteral(" [") + toName(level) + QStringLiteral("] ") + tag + QStringLiteral(": ");
  QString body = message;
  // A lone "\r" would let a message overwrite what a terminal shows of the line before it.
  body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  body.replace(u'\r', u'\n');
  // Each line break becomes a break plus four spaces, so continuation lines stay inside the same
  // entry: "a\r\nb" becomes "a\n    b".
  body.replace(u'\n', QStringLiteral("\n    "));
  line += body;
  line += u'\n';
  return line;
}

void FileDiagnosticLog::log(LogLevel level, const QString& tag, const QString& message) noexcept {
  try {
    pending_.append(formatLine(scheduler_.toLocalDateTime(scheduler_.now()), level, tag, message));
    scheduleFlush();
  } catch (...) {
    // Logging must never take its caller down; a line that cannot even be formatted is lost.
  }
}

void FileDiagnosticLog::scheduleFlush() {
  // flushQueued_ stays set until flushPending starts, so later lines join the flush already
  // posted.
  if (flushQueued_) return;
  flushQueued_ = true;
  // Posted rather than queued at once, so that a burst of lines from one turn of the event
  // loop costs one append, and `log` never does file work itself.
  QMetaObject::invokeMethod(
      postContext_.get(), [this] { detach(queue_.run([this] { return flushPending(); })); }, Qt::QueuedConnection);
}

QCoro::Task<QString> FileDiagnosticLog::logsDirectory() {
  if (!logsDir_) {
    // The platform lookup and mkpath happen only once; later calls reuse the cached logsDir_.
    const AppDirectories dirs = co_await platform_.directories();
    if (!QDir().mkpath(dirs.logs)) fail(QStringLiteral("mkdir"), dirs.logs, QStringLiteral("cannot create"));
    logsDir_ = dirs.logs;
  }
  // A copy: QCoro 0.8 moves from an lvalue handed to co_return.
  co_return QString(*logsDir_);
}

QCoro::Task<> FileDiagnosticLog::flushPending() {
  // Cleared first so that lines logged while this append awaits schedule a new flush instead of
  // being stranded.
  flushQueued_ = false;
  if (pending_.isEmpty()) co_return;
  // The buffer is taken and cleared before the first await, so lines logged during the append stay
  // in pending_ for the next flush.
  const QByteArray text = pending_.join(QString()).toUtf8();
  pending_.clear();
  try {
    const QString path = QDir(co_await logsDirectory()).filePath(kAppLog);
    appendSynced(path, text);
    // Trimming after every append keeps app.log bounded to about kTrimAbove bytes.
    trimIfLarge(path, kTrimAbove, kTrimKeep);
  } catch (...) {
    // These lines are lost; the log has nowhere to report its own failure.
  }
}

// Queued jobs are built outside co_await expressions: GCC 12 mishandles lambda temporaries there.
QCoro::Task<> FileDiagnosticLog::flush() {
  auto job = [this] { return flushPending(); };
  QCoro::Task<> queued = queue_.run(std::move(job));
  // Because flushPending drains everything pending when it runs, every line logged before this
  // call is written, or lost to a file error, once this completes.
  co_await std::move(queued);
}

QCoro::Task<> FileDiagnosticLog::rotateForNewConnection() {
  auto job = [this]() -> QCoro::Task<> {
    // Flushes first so that the lines of the ending period land in the file that becomes
    // app.log.1.
    co_await flushPending();
    const QDir dir(co_await logsDirectory());
    const QString current = dir.filePath(kAppLog);
    const QString previous = dir.filePath(kPreviousLog);
    // The old previous file is removed first, because QFile::rename refuses to overwrite an
    // existing target.
    if (QFile::exists(previous) && !QFile::remove(previous)) {
      fail(QStringLiteral("remove"), previous, QStringLiteral("refused"));
    }
    // With no app.log yet, the previous file is only deleted and nothing is renamed.
    if (QFile::exists(current) && !QFile::rename(current, previous)) {
      fail(QStringLiteral("rename"), current, QStringLiteral("refused"));
    }
  };
  QCoro::Task<> queued = queue_.run(std::move(job));
  co_await std::move(queued);
}

QCoro::Task<> FileDiagnosticLog::writeLatencyLog(QString text) {
  // The text is moved into the job, so it lives on while the job waits its turn on the queue.
  auto job = [this, text = std::move(text)]() -> QCoro::Task<> {
    const QDir dir(co_await logsDirectory());
    writeWhole(dir.filePath(kLatencyLog), text.toUtf8());
  };
  QCoro::Task<> queued = queue_.run(std::move(job));
  co_await std::move(queued);
}

QCoro::Task<QString> FileDiagnosticLog::exportLog(AppInfo appInfo) {
  // Flushes first so the exported app.log holds every line logged up to this call.
  co_await flush();

  const AppDirectories dirs = co_await platform_.directories();
  const QString exportDir = QDir(dirs.cache).filePath(QStringLiteral("DiagnosticLog"));
  QDir old(exportDir);
  // The export directory is wiped each time, so it only ever holds the latest export.
  if (old.exists() && !old.removeRecursively()) fail(QStringLiteral("remove"), exportDir, QStringLiteral("refused"));
  if (!QDir().mkpath(exportDir)) fail(QStringLiteral("mkdir"), exportDir, QStringLiteral("cannot create"));

  const Instant now = scheduler_.now();
  const QDateTime local = scheduler_.toLocalDateTime(now);
  const int offset = scheduler_.localOffsetSeconds(now);
  const QDir logs(co_await logsDirectory());

  QString environment;
  try {
    // A failing environment report only drops that part of the header.
    environment = (co_await platform_.environmentReport()).join(u'\n');
  } catch (...) {
    environment.clear();
  }

  const QDate d = local.date();
  const QTime t = local.time();
  QString zone = QStringLiteral("Z");
  // The offset in seconds becomes ±hh:mm: -19800 gives 330 minutes, so "-05:30"; a zero offset
  // shows "Z".
  if (offset != 0) {
    const int minutes = std::abs(offset) / 60;
    zone = QString(offset < 0 ? u'-' : u'+') + two(minutes / 60) + u':' + two(minutes % 60);
  }
  QString header;
  header += productName_ + QStringLiteral(" 诊断日志\n");
  header += QStringLiteral("导出时间：") + QString::number(d.year()) + u'-' + two(d.month()) + u'-' + two(d.day()) +
            u' ' + two(t.hour()) + u':' + two(t.minute()) + u':' + two(t.second()) + u' ' + zone + u'\n';
  header += QStringLiteral("App 版本：") + appInfo.version +
            (appInfo.build.isEmpty() ? QString() : QStringLiteral(" (") + appInfo.build + u')') + u'\n';
  header += QStringLiteral("内核：") + (appInfo.kernel.isEmpty() ? QStringLiteral("未知") : appInfo.kernel) + u'\n';
  header += QStringLiteral("系统：") + (appInfo.platform.isEmpty() ? QStringLiteral("未知") : appInfo.platform) + u'\n';
  if (!environment.isEmpty()) header += QStringLiteral("环境：\n") + environment + u'\n';
  header += QStringLiteral("\n★ 这份文件可能包含你的线路地址与服务器域名，发送前请自行查阅。\n\n\n");

  // The export asks for up to kExportKernelLogBytes (8388608) bytes of kernel log, while
  // screenText uses the platform's default amount.
  const QString kernelLog = co_await textOrEmpty(platform_.kernelLog(kExportKernelLogBytes));
  const QString crashLog = co_await textOrEmpty(platform_.crashLog());
  const std::pair<QString, QString> sources[] = {
      {QStringLiteral("App（app.log）"), readText(logs.filePath(kAppLog))},
      {QStringLiteral("App·上一次（app.log.1）"), readText(logs.filePath(kPreviousLog))},
      {QStringLiteral("内核"), kernelLog},
      {QStringLiteral("崩溃"), crashLog},
      {QStringLiteral("测速（latency.log）"), readText(logs.filePath(kLatencyLog))},
  };
  QStringList sections;
  for (const auto& [title, text] : sources) {
    // An empty source gets a placeholder section instead of a blank one; every other source is
    // masked before it is written.
    sections.append(section(title, text.isEmpty() ? kEmptySection : redactor_.redact(text)));
  }

  // The file name uses the same local time as the header, with no separators inside the date or
  // the time.
  const QString name = QStringLiteral("diagnostic-log-") + QString::number(d.year()) + two(d.month()) + two(d.day()) +
                       u'-' + two(t.hour()) + two(t.minute()) + two(t.second()) + QStringLiteral(".txt");
  const QString path = QDir(exportDir).filePath(name);
  writeWhole(path, (header + sections.join(QStringLiteral("\n\n")) + u'\n').toUtf8());
  co_return path;
}

QCoro::Task<QString> FileDiagnosticLog::screenText() {
  co_await flush();
  const QDir logs(co_await logsDirectory());
  const QString kernelLog = co_await textOrEmpty(platform_.kernelLog());
  const QString crashLog = co_await textOrEmpty(platform_.crashLog());
  const std::tuple<QString, QString, int> sources[] = {
      {QStringLiteral("App"), readText(logs.filePath(kAppLog)), 30},
      {QStringLiteral("App·上一次"), readText(logs.filePath(kPreviousLog)), 30},
      {QStringLiteral("内核"), kernelLog, 40},
      {QStringLiteral("崩溃"), crashLog, 30},
      {QStringLiteral("测速"), readText(logs.filePath(kLatencyLog)), 20},
  };
  QStringList sections;
  // Each source is cut to its last 30, 30, 40, 30 or 20 lines before masking, and an empty source
  // shows kEmptyTail.
  for (const auto& [title, text, lines] : sources) sections.append(section(title, redactor_.redact(tailOf(text, lines))));
  const QString joined = sections.join(QStringLiteral("\n\n"));
  const QStringList all = joined.split(u'\n');
  // The joined text is then capped at kScreenMaxLines (400) lines, keeping the end, so the last
  // sections stay visible.
  if (all.size() <= kScreenMaxLines) co_return joined;
  co_return all.mid(all.size() - kScreenMaxLines).join(u'\n');
}

// True when every line is blank, a "====" section heading or the kEmptyTail placeholder, as
// screenText produces when no source has content.
bool FileDiagnosticLog::isTextEffectivelyEmpty(const QString& text) {
  const QStringList lines = text.split(u'\n');
  for (const QString& line : lines) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty() && !trimmed.startsWith(QStringLiteral("====")) && trimmed != kEmptyTail) return false;
  }
  return true;
}

}  // namespace movaro
