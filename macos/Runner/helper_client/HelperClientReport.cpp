// Log tails and the environment report of the diagnostic export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "HelperClient.h"
#include "HelperVerbs.h"
#include "WorkQueue.h"

namespace movaro::runner {
namespace {

// Byte bound for reading the install log's tail: 256 KiB.
constexpr qint64 kInstallLogBound = 256 * 1024;

// Splits on '\n' dropping empty parts and keeps the last count lines; fewer lines are returned
// whole. Example: "a\n\nb\nc" with count 2 gives ["b","c"].
QStringList lastNonEmptyLines(const QString& text, qsizetype count) {
  const auto lines = text.split(u'\n', Qt::SkipEmptyParts);
  return lines.mid(std::max<qsizetype>(0, lines.size() - count));
}

}  // namespace

// Reads at most max(maxBytes, 1024) bytes from the end of a regular file as UTF-8. A missing path,
// directory or FIFO gives nullopt.
std::optional<QString> HelperClient::tail(const QString& path, qint64 maxBytes) {
  // Non-blocking open: a FIFO planted at the path must not hang the caller.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // fstat checks the file actually opened, so the type test and the reads concern the same object.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const qint64 size = st.st_size;
  const qint64 n = std::max<qint64>(maxBytes, 1024);
  // Example: size 5000 with n 1024 reads from offset 3976; size 800 reads all 800 bytes from 0.
  const qint64 from = size > n ? size - n : 0;
  // Never more than n bytes, even when the file grows while it is read.
  QByteArray bytes(static_cast<qsizetype>(std::min(n, size - from)), Qt::Uninitialized);
  qsizetype got = 0;
  while (got < bytes.size()) {
    const auto r = ::pread(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got), from + got);
    if (r < 0 && errno == EINTR) continue;
    // End of file, for instance a file shrunk since fstat, stops the loop; truncate keeps only the
    // bytes read.
    if (r <= 0) break;
    got += r;
  }
  ::close(fd);
  bytes.truncate(got);
  // A read that starts mid-file likely begins inside a line, so everything up to and including the
  // first newline is dropped. With no newline at all the bytes stay whole.
  if (size > n) {
    const auto nl = bytes.indexOf('\n');
    if (nl >= 0) bytes.remove(0, nl + 1);
  }
  return QString::fromUtf8(bytes);
}

// Reads on rq_'s worker thread and hands the text to completion through onMain. An unreadable log
// becomes an empty string.
void HelperClient::readKernelLog(qint64 maxBytes, std::function<void(QString)> completion) {
  rq_->post([this, maxBytes, completion = std::move(completion)] {
    auto text = tail(setup_.brand.kernelLogPath(), maxBytes).value_or(QString());
    onMain([completion, text] { completion(text); });
  });
}

// Builds the report on rq_'s worker thread, because it does file reads and a helper query, and
// delivers the lines on the main thread.
void HelperClient::environmentReport(std::function<void(QStringList)> completion) {
  rq_->post([this, completion = std::move(completion)] {
    auto lines = buildEnvironmentReport();
    onMain([completion, lines] { completion(lines); });
  });
}

// Blocking: it stats the installed files, reads two log tails and may ask the helper for its
// version with a 3-second timeout. Each fact becomes one or more Chinese report lines.
QStringList HelperClient::buildEnvironmentReport() const {
  const auto& brand = setup_.brand;
  // Without an environmentFacts source the default facts are used, and their unset versions print
  // as "?".
  const auto facts = setup_.environmentFacts ? setup_.environmentFacts() : EnvironmentFacts{};
  const auto question = QStringLiteral("?");
  QStringList out;
  out << QStringLiteral("系统: macOS ") + facts.osVersion + QStringLiteral("（") + facts.machine + QStringLiteral("）");
  out << QStringLiteral("App: ") + facts.shortVersion.value_or(question) + QStringLiteral(" (") +
             facts.buildVersion.value_or(question) + QStringLiteral(")，路径 ") + brand.bundlePath();
  out << QStringLiteral("期望小助手版本: ") + QLatin1String(Brand::expectedHelperVersion);
  out << QStringLiteral("App 隔离标记: ") + (hasQuarantine(brand.bundlePath())
                                                ? QStringLiteral("有（下载来的包都会有，安装时会被清掉）")
                                                : QStringLiteral("无"));
  // A bundle path containing /AppTranslocation/ gets an extra warning line.
  if (brand.bundlePath().contains(QLatin1String("/AppTranslocation/")))
    out << QStringLiteral("★App 正在「随机只读路径」里运行（没拖进「应用程序」就直接打开了），登录自启写不进去");
  for (const auto& path : {brand.installedHelper(), brand.installedCore(), brand.launchDaemonPlist()}) {
    const QFileInfo info(path);
    if (!info.exists()) {
      out << QStringLiteral("未装: ") + path;
      continue;
    }
    auto line = QStringLiteral("已装: %1 %2 字节").arg(path).arg(info.size());
    if (hasQuarantine(path)) line += QStringLiteral("  ★仍带隔离标记（会被系统拒绝运行）");
    out << line;
  }
  const bool socketThere = QFileInfo::exists(brand.socketPath());
  out << QStringLiteral("小助手通信入口: ") + (socketThere ? QStringLiteral("在") : QStringLiteral("不在（没跑起来或没装）"));
  if (socketThere) {
    // The version is asked only when the socket file exists, so a missing helper costs no connect
    // attempt.
    const auto r = send({{"cmd", helper_verb::version}}, 3);
    switch (r.kind) {
      case HelperReply::Kind::noAnswer: out << QStringLiteral("实际装着的版本: 没答上话"); break;
      case HelperReply::Kind::connectFailed: out << QStringLiteral("实际装着的版本: 连不上（入口在但没人应答）"); break;
      case HelperReply::Kind::reply: {
        const auto it = r.object.find("data");
        // A missing or non-string "data" shows as "?", which also differs from the expected
        // version and so gets the mismatch note.
        const auto version = it != r.object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : question;
        auto line = QStringLiteral("实际装着的版本: ") + version;
        if (version != QLatin1String(Brand::expectedHelperVersion)) line += QStringLiteral("（和期望的对不上，连接时会自动升级）");
        out << line;
        break;
      }
    }
  }
  // The install log is read up to 256 KiB but only its last 20 non-empty lines are listed. The
  // helper log reads 4096 bytes and lists 15.
  if (const auto install = tail(brand.helperInstallLog(), kInstallLogBound); install && !install->isEmpty()) {
    out << QStringLiteral("最近一次安装的输出（末尾）:");
    for (const auto& line : lastNonEmptyLines(*install, 20)) out << QStringLiteral("  ") + line;
  }
  if (const auto helper = tail(brand.helperLogPath(), 4096); helper && !helper->isEmpty()) {
    out << QStringLiteral("小助手日志（末尾）:");
    for (const auto& line : lastNonEmptyLines(*helper, 15)) out << QStringLiteral("  ") + line;
  }
  return out;
}

}  // namespace movaro::runner
