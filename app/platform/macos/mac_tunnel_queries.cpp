/*
 * Runs the platform's URL tests, its engine command-line calls and its information queries. A test
 * before connecting runs the engine's command line as a CoreUrlTestRun kept in preconnectRun_,
 * which later polls, setup and reasons read. Tests while connected either ask the tunnel to test
 * every node and then poll its delay table, or cut the kept config down to one node and run that
 * through the command line. Generation counters and a cancel token let a newer call or
 * cancelConnectedUrlTest retire older calls, which then return what they have or nothing.
 * Directories and the core path are cached after the first good answer.
 */
#include "platform/macos/mac_tunnel_platform.h"

#include <utility>

#include "core/async/with_timeout.h"
#include "platform/core_process.h"
#include "platform/core_url_test_run.h"
#include "platform/macos/mac_failures.h"
#include "platform/macos/tunnel_methods.h"
#include "platform/macos/tunnel_wire.h"
#include "platform/macos/url_test_config.h"

// The platform's URL tests, engine command line and information queries.
namespace movaro {

namespace {

using channels::Value;
using tunnel_wire::entry;
using tunnel_wire::textAt;

// Source literals are UTF-8, so every message here, Chinese or ASCII, goes through this
// conversion.
QString u8(const char* text) {
  return QString::fromUtf8(text);
}

}  // namespace

// --- URL tests

QCoro::Task<> MacTunnelPlatform::startPreconnectUrlTest(PreconnectUrlTestRequest request) {
  // A given offset is kept for later single-node tests and the environment report; an absent one
  // leaves the last known offset in place.
  if (request.clockOffsetMs) clockOffsetMs_ = request.clockOffsetMs;
  // The old run is taken out of preconnectRun_ before the await, so a poll during the cancel sees
  // no run rather than one being torn down.
  if (auto previous = std::exchange(preconnectRun_, nullptr)) co_await previous->cancel();
  UrlTestLaunch launch;
  try {
    launch = co_await cli_.startUrlTest(request.clockOffsetMs, request.config);
  } catch (const CoreCliException& error) {
    // A missing engine maps to coreMissing with no user message; any other command-line failure
    // maps to platformCallFailed.
    throw MovaroFailure(error.missingCore() ? FailureCode::coreMissing : FailureCode::platformCallFailed,
                        error.missingCore() ? QString() : u8("测速没能开始"),
                        u8("urltest: ") + error.message());
  }
  // The new run is already live while the loop below cancels any rival that was installed during
  // the await above.
  auto run = CoreUrlTestRun::start(scheduler_, std::move(launch), cli_.urlTestHardLimit());
  // Another start may have installed its run while this one waited: that run is cancelled here,
  // so that none escapes a later cancel.
  while (auto other = std::exchange(preconnectRun_, nullptr)) co_await other->cancel();
  preconnectRun_ = std::move(run);
}

QCoro::Task<PreconnectUrlTestProgress> MacTunnelPlatform::pollPreconnectUrlTest() {
  // With no run there is nothing to wait for, so the poll reports done with empty results.
  if (!preconnectRun_) co_return PreconnectUrlTestProgress{{}, true};
  // Done as soon as the run reported completion or its process finished, whichever comes first.
  co_return PreconnectUrlTestProgress{preconnectRun_->results(),
                                      preconnectRun_->doneReported() || preconnectRun_->finished()};
}

QCoro::Task<> MacTunnelPlatform::cancelPreconnectUrlTest() {
  // The run is copied, not taken, so it stays in preconnectRun_ and later polls, setup and reasons
  // still read it.
  if (auto run = preconnectRun_) co_await run->cancel();
}

QCoro::Task<QString> MacTunnelPlatform::preconnectUrlTestSetup() {
  if (!preconnectRun_) co_return u8("movaro-core subprocess (not started)");
  co_return preconnectRun_->setup();
}

QCoro::Task<QHash<QString, QString>> MacTunnelPlatform::preconnectUrlTestReasons() {
  if (!preconnectRun_) co_return QHash<QString, QString>();
  co_return preconnectRun_->reasons();
}

QCoro::Task<QHash<QString, int>> MacTunnelPlatform::connectedUrlTestAll() {
  // Each call takes a new generation and replaces the token; an earlier call still waiting is
  // cancelled through its old token, and one that wakes finds its generation stale.
  const auto generation = allNodesGeneration_.next();
  allNodesCancel_.cancel();
  allNodesCancel_ = CancelToken();
  // Copied so that this call keeps its own token after a later call replaces allNodesCancel_.
  const CancelToken cancel = allNodesCancel_;
  // The tunnel must answer the string "ok"; any other answer or a failed call gives an empty
  // table.
  const auto started = co_await ask(tunnel_method::urltest);
  if (!started || !started->is_string() || started->get<std::string>() != "ok")
    co_return QHash<QString, int>();

  // The group's tags from the config kept while the tunnel runs; without a kept config the wanted
  // set is empty and the stability rule below decides.
  const QStringList members = lastConfig_ ? url_test_config::proxyGroupTags(*lastConfig_) : QStringList();
  const QSet<QString> wanted(members.begin(), members.end());
  QHash<QString, int> previous;
  int stable = 0;
  int polls = 0;
  while (true) {
    // One poll a second, at most kConnectedTestMaxPolls (30), so a test ends after about 30
    // seconds with whatever table it has.
    co_await scheduler_.delay(kConnectedTestPoll, cancel);
    // A newer call or a cancel moved the generation: the last table read is returned, not a fresh
    // one.
    if (!allNodesGeneration_.isCurrent(generation)) co_return previous;
    const auto delays = co_await ask(tunnel_method::delays);
    std::optional<QString> text;
    // A failed or non-string answer leaves text empty, and decodeLatencyTable receives none.
    if (delays && delays->is_string()) text = QString::fromStdString(delays->get<std::string>());
    QHash<QString, int> table = url_test_config::decodeLatencyTable(text);
    // Counts consecutive polls whose table size equals the previous one: sizes 0, 5, 5, 5 give
    // stable 0, 1, 2, and a change to 6 resets it to 0.
    stable = table.size() == previous.size() ? stable + 1 : 0;
    // With known members the test ends as soon as each one has an entry; extra tags in the table
    // do not matter.
    if (!wanted.isEmpty()) {
      bool all = true;
      for (const QString& tag : wanted) all = all && table.contains(tag);
      if (all) co_return table;
    } else if (!table.isEmpty() && stable >= 8) {
      co_return table;
    }
    if (++polls >= kConnectedTestMaxPolls) co_return table;
    previous = std::move(table);
  }
}

QCoro::Task<std::optional<int>> MacTunnelPlatform::connectedUrlTestOne(QString tag) {
  // Taken before any check, so even a call that returns at once retires an earlier single-node
  // test.
  const auto generation = singleNodeGeneration_.next();
  if (!lastConfig_) co_return std::nullopt;
  // None when the tag cannot be cut out; the check below also drops a cut that a newer call
  // superseded while it was made.
  const std::optional<QString> cut =
      co_await url_test_config::singleLineUrlTestConfigAsync(QString::fromUtf8(*lastConfig_), tag);
  if (!cut || !singleNodeGeneration_.isCurrent(generation)) co_return std::nullopt;
  UrlTestLaunch launch;
  try {
    // Uses the offset held in clockOffsetMs_, if any.
    launch = co_await cli_.startUrlTest(clockOffsetMs_, *cut);
  } catch (const CoreCliException&) {
    // A failure to start gives no latency rather than an error.
    co_return std::nullopt;
  }
  auto run = CoreUrlTestRun::start(scheduler_, std::move(launch), cli_.urlTestHardLimit());
  // A newer call came while this run started, so it is cancelled at once and only the newest run
  // stays alive.
  if (!singleNodeGeneration_.isCurrent(generation)) {
    co_await run->cancel();
    co_return std::nullopt;
  }
  // Any run from an earlier call is cancelled, so at most one single-node run is held in
  // singleNodeRun_.
  if (auto previous = std::exchange(singleNodeRun_, nullptr)) co_await previous->cancel();
  singleNodeRun_ = run;
  bool tooSlow = false;
  try {
    // Waits at most kSingleNodeWait (35 s); on timeout the run is cancelled, and the results it
    // gathered are still read below.
    co_await withTimeout(scheduler_, kSingleNodeWait, run->completion().get());
  } catch (const TimeoutError&) {
    tooSlow = true;
  }
  if (tooSlow) co_await run->cancel();
  // Cleared only when no newer call installed its own run meanwhile.
  if (singleNodeRun_ == run) singleNodeRun_.reset();
  if (!singleNodeGeneration_.isCurrent(generation)) co_return std::nullopt;
  const auto results = run->results();
  const auto found = results.constFind(tag);
  if (found == results.constEnd()) co_return std::nullopt;
  co_return int(*found);
}

QCoro::Task<> MacTunnelPlatform::cancelConnectedUrlTest() {
  // Both generations move so that any test in flight returns stale or nothing; then the all-nodes
  // wait and the single-node run are cancelled and the tunnel is told to stop its own test.
  allNodesGeneration_.next();
  allNodesCancel_.cancel();
  singleNodeGeneration_.next();
  if (auto run = std::exchange(singleNodeRun_, nullptr)) co_await run->cancel();
  co_await ask(tunnel_method::urltestCancel);
}

// --- engine command line

QCoro::Task<KernelParseAnswer> MacTunnelPlatform::parseSubscription(QString text) {
  // The command line's task is returned directly, without awaiting it here.
  return cli_.parseSubscription(std::move(text));
}

QCoro::Task<QString> MacTunnelPlatform::importConfigWithWarnings(QString text) {
  return cli_.importConfigWithWarnings(std::move(text));
}

// --- information

QCoro::Task<AppInfo> MacTunnelPlatform::appInfo() {
  // Defaults for when the tunnel does not answer; fields the answer carries override them.
  AppInfo info{u8("0.1.0"), QString(), QString(), u8("macos")};
  const auto answer = co_await ask(tunnel_method::appVersion);
  if (!answer || !answer->is_object()) co_return info;
  // A blank or whitespace-only name keeps the default version.
  if (auto name = textAt(*answer, "name"); name && !name->trimmed().isEmpty()) info.version = name->trimmed();
  if (const auto code = answer->find("code"); code != answer->end() && code->is_number_integer()) {
    // The build is taken only from a positive integer, and each integer is read with the signed or
    // unsigned type it was stored as.
    if (code->is_number_unsigned() ? code->get<std::uint64_t>() > 0 : code->get<std::int64_t>() > 0) {
      info.build = code->is_number_unsigned() ? QString::number(code->get<std::uint64_t>())
                                              : QString::number(code->get<std::int64_t>());
    }
  }
  if (auto kernel = textAt(*answer, "kernel")) info.kernel = *kernel;
  co_return info;
}

QCoro::Task<AppDirectories> MacTunnelPlatform::directories() {
  if (directories_) co_return AppDirectories(*directories_);  // a copy: QCoro moves from a non-const lvalue
  Value answer;
  // Unlike ask, a failed call or a reply missing any of the three paths throws; only a complete
  // answer is cached.
  try {
    answer = co_await vpn_.invokeAsync(tunnel_method::directories);
  } catch (const std::exception& error) {
    throw MacFailures::channelFailure(u8(tunnel_method::directories), MacFailures::describe(error));
  }
  const auto support = textAt(answer, "support");
  const auto logs = textAt(answer, "logs");
  const auto cache = textAt(answer, "cache");
  if (!support || !logs || !cache) {
    throw MovaroFailure(FailureCode::platformCallFailed, QString(),
                        u8("平台调用失败：directories: 回包缺字段"));
  }
  directories_ = AppDirectories{*support, *logs, *cache};
  co_return AppDirectories(*directories_);
}

QCoro::Task<std::optional<QString>> MacTunnelPlatform::corePath() {
  // Cached only once found, so a missing path is asked for again on every call.
  if (corePath_) co_return std::optional<QString>(corePath_);
  const auto answer = co_await ask(tunnel_method::corePath);
  if (answer && answer->is_string() && !answer->get<std::string>().empty()) {
    corePath_ = QString::fromStdString(answer->get<std::string>());
  }
  co_return std::optional<QString>(corePath_);
}

QCoro::Task<QString> MacTunnelPlatform::kernelLog(int maxBytes) {
  // maxBytes goes to the tunnel as a 64-bit integer; a failed or non-string answer gives an empty
  // text.
  const auto answer =
      co_await ask(tunnel_method::neLog, entry("maxBytes", static_cast<std::int64_t>(maxBytes)));
  if (!answer || !answer->is_string()) co_return QString();
  co_return QString::fromStdString(answer->get<std::string>());
}

QCoro::Task<QString> MacTunnelPlatform::crashLog() {
  // Always returns empty text.
  co_return QString();
}

QCoro::Task<QStringList> MacTunnelPlatform::environmentReport() {
  QStringList lines;
  try {
    // A failed report becomes one line of its own, so the core path and clock offset lines still
    // follow it.
    const Value answer = co_await vpn_.invokeAsync(tunnel_method::environmentReport);
    lines = tunnel_wire::nonEmptyTexts(answer);
  } catch (const std::exception& error) {
    lines.append(u8("environmentReport failed: ") + MacFailures::describe(error));
  }
  // May answer from the cache or ask the tunnel again.
  const std::optional<QString> path = co_await corePath();
  lines.append(u8("内核子进程: ") + path.value_or(u8("找不到（测速、订阅解析会失败，请重新安装沐岚）")));
  if (clockOffsetMs_)
    lines.append(u8("时钟偏差: ") + QString::number(*clockOffsetMs_) + u8("ms（正 = 本机慢）"));
  co_return lines;
}

}  // namespace movaro
