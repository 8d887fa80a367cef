/*
 * Follows the helper's tunnel states on the main thread and decides, when the tunnel goes down,
 * whether the user asked for it and why it ended. Reasons come from the engine's log tail: lines
 * with a fatal marker, or a silent-fatal marker showing the engine alive with its tunnel dead.
 * While connected, a background scan every five seconds at most looks for silent-fatal lines and,
 * on a hit, stops the tunnel itself through stopAfterFatal. resetForStart must run before each
 * connection so the previous one's flags do not suppress the next report.
 */
#include "TunnelWatch.h"

#include <QStringList>

#include "core/model/apple_text.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;

// dropReason searches the newest 60 lines and the background scan the newest 200. Reasons are cut
// to 200 by AppleText::graphemePrefix, and scans are at least 5 s apart.
constexpr int kDropLines = 60;
constexpr int kSilentLines = 200;
constexpr int kReasonLength = 200;
constexpr auto kScanSpacing = 5s;

// Tab and space separators count as blanks; CR does not, since it is not in Separator_Space.
bool spaceOrTab(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// Trims blanks at both ends, then cuts the text to at most kReasonLength with
// AppleText::graphemePrefix.
QString trimmedCut(QStringView text) {
  qsizetype b = 0, e = text.size();
  while (b < e && spaceOrTab(text[b])) ++b;
  while (e > b && spaceOrTab(text[e - 1])) --e;
  return AppleText::graphemePrefix(text.mid(b, e - b).toString(), kReasonLength);
}

// The last `count` non-empty lines, newest first.
QList<QStringView> newestLines(QStringView text, int count) {
  // The views point into text, which must outlive the list. Example: "a\nb\n\nc" with count 2
  // gives [c, b], and the empty line is skipped.
  QList<QStringView> lines;
  qsizetype end = text.size();
  while (end > 0 && lines.size() < count) {
    const auto nl = text.lastIndexOf(u'\n', end - 1);
    const auto start = nl < 0 ? 0 : nl + 1;
    if (end > start) lines.push_back(text.mid(start, end - start));
    if (nl < 0) break;
    end = nl;
  }
  return lines;
}

// The first marker found in the line decides. The reason starts at "tun:" when the line has it,
// else it is the whole line.
std::optional<QString> silentIn(QStringView line) {
  for (const auto& marker : TunnelWatch::silentFatalMarkers()) {
    if (!line.contains(marker)) continue;
    const auto tun = line.indexOf(u"tun:");
    return trimmedCut(tun < 0 ? line : line.mid(tun));
  }
  return std::nullopt;
}

}  // namespace

// Code and text joined by '|', the same shape as the "fatal|" and "helperExited|" reasons.
const QString TunnelWatch::droppedReason = QStringLiteral("dropped|内核进程退出，日志里没有写原因");

TunnelWatch::TunnelWatch(Hooks hooks, HelperClock& clock) : hooks_(std::move(hooks)), clock_(clock) {}

const QStringList& TunnelWatch::fatalMarkers() {
  static const QStringList markers{QStringLiteral("启动失败:"),   QStringLiteral("TUN 模式失败:"),
                                   QStringLiteral("服务退出:"),   QStringLiteral("读配置失败:"),
                                   QStringLiteral("导入失败"),    QStringLiteral("panic:"),
                                   QStringLiteral("fatal error:")};
  return markers;
}

const QStringList& TunnelWatch::silentFatalMarkers() {
  static const QStringList markers{QStringLiteral("(隧道入站黑洞)"),     QStringLiteral("(隧道回程黑洞)"),
                                   QStringLiteral("(隧道回程已死)"),     QStringLiteral("(隧道回程已不可信)"),
                                   QStringLiteral("(隧道入站已不可信)"), QStringLiteral("(隧道搬运循环已死)")};
  return markers;
}

// The newest line carrying a silent-fatal marker gives the reason.
std::optional<QString> TunnelWatch::silentFatalReason(const QString& log) {
  for (const auto line : newestLines(log, kSilentLines))
    if (auto reason = silentIn(line)) return reason;
  return std::nullopt;
}

// Walks lines from the newest, so the newest line with any marker decides. Within one line, fatal
// markers are tried before silent ones. No log tail gives the plain drop.
QString TunnelWatch::dropReason(const std::optional<QString>& logTail) {
  if (!logTail) return droppedReason;
  for (const auto line : newestLines(*logTail, kDropLines)) {
    for (const auto& marker : fatalMarkers()) {
      const auto at = line.indexOf(marker);
      if (at >= 0) return QStringLiteral("fatal|") + trimmedCut(line.mid(at));
    }
    if (auto reason = silentIn(line)) return QStringLiteral("fatal|") + *reason;
  }
  return droppedReason;
}

void TunnelWatch::resetForStart() {
  lastError_.clear();
  stopRequested_ = false;
  fatalStopIssued_ = false;
  lastFatalScan_.reset();
}

// Off the main thread the flag is set later, when onMain runs the job, which keeps stopRequested_
// a main-thread-only field.
void TunnelWatch::willStop() {
  if (hooks_.isMainThread()) {
    stopRequested_ = true;
    return;
  }
  hooks_.onMain([this] { stopRequested_ = true; });
}

void TunnelWatch::observe(HelperState state) {
  // Connected and connecting mark the tunnel as having run, and only connected triggers a scan.
  // Disconnecting and unknown change nothing.
  switch (state) {
    case HelperState::connected:
      sawRunning_ = true;
      scanForSilentFatalIfDue();
      return;
    case HelperState::connecting:
      sawRunning_ = true;
      return;
    case HelperState::disconnecting:
    case HelperState::unknown:
      return;
    case HelperState::disconnected:
    case HelperState::unreachable:
      break;
  }
  // A down state after running, with no user stop, is a drop and gets a recorded and logged
  // reason.
  if (sawRunning_ && !stopRequested_) {
    // When this watch's own fatal stop already recorded a "fatal|" reason, that reason is kept
    // instead of the drop text.
    if (!(fatalStopIssued_ && lastError_.startsWith(QLatin1String("fatal|")))) {
      // Unreachable means the helper process itself is gone. Disconnected takes its reason from
      // the engine's log.
      if (state == HelperState::unreachable)
        lastError_ = QStringLiteral("helperExited|连接服务进程不在了（") + hooks_.socketPath + QStringLiteral(" 连不上）");
      else
        lastError_ = dropReason(hooks_.readKernelLogTail());
    }
    hooks_.log(QStringLiteral("[Movaro] 隧道不是用户断开的:") + lastError_);
  }
  // Cleared so that repeated down states report a drop only once.
  sawRunning_ = false;
}

void TunnelWatch::scanForSilentFatalIfDue() {
  // No scan after the user's stop, after a fatal stop already issued, or while a scan is still
  // running.
  if (stopRequested_ || fatalStopIssued_ || fatalScanInFlight_) return;
  const auto now = clock_.uptime();
  // Example: a scan at uptime 10 s means a connected state at 13 s skips, and one at 15 s scans
  // again.
  if (lastFatalScan_ && now - *lastFatalScan_ < kScanSpacing) return;
  lastFatalScan_ = now;
  fatalScanInFlight_ = true;
  // The log is read off the main thread. The result returns through onMain, where every flag is
  // read and changed.
  hooks_.inBackground([this] {
    std::optional<QString> reason;
    if (const auto text = hooks_.readKernelLogTail()) reason = silentFatalReason(*text);
    hooks_.onMain([this, reason] {
      fatalScanInFlight_ = false;
      // Re-checked on the main thread, because the tunnel may have gone down or been stopped while
      // the scan ran.
      if (!reason || !sawRunning_ || stopRequested_ || fatalStopIssued_) return;
      fatalStopIssued_ = true;
      lastError_ = QStringLiteral("fatal|") + *reason;
      hooks_.log(QStringLiteral("[Movaro] 内核进了黑洞(进程还在、隧道已死),替用户断开:") + *reason);
      hooks_.stopAfterFatal([this](bool ok, std::optional<QString> message) { fatalStopDone(ok, message); });
    });
  });
}

// On failure it clears the issued flag and the scan time, so the next connected status scans again
// at once and can retry the stop.
void TunnelWatch::fatalStopDone(bool ok, const std::optional<QString>& message) {
  if (ok) return;
  hooks_.log(QStringLiteral("[Movaro] 黑洞隧道没能叫停(") + message.value_or(QStringLiteral("?")) +
             QStringLiteral("),等下一轮状态轮询再试"));
  fatalStopIssued_ = false;
  lastFatalScan_.reset();
}

}  // namespace movaro::runner
