// The refresh of one subscription: a download ladder of two user agents, the parse, and the
// merge of the result into the source.
#include <utility>

#include "core/async/scheduler.h"
#include "core/diag/exception_type_name.h"
#include "core/model/failure.h"
#include "core/model/user_messages.h"
#include "core/subscription/fetch_ladder.h"
#include "core/subscription/heavy_work.h"
#include "core/subscription/subscription_fetch_exception.h"
#include "core/subscription/subscription_repository.h"
#include "core/subscription/subscription_url.h"

namespace movaro {

namespace {

// Builds the log prefix that names a source by its 1-based position in the list.
QString nth(int position) { return QStringLiteral("第 ") + QString::number(position) + QStringLiteral(" 份订阅"); }

}  // namespace

// Each refresh stores a larger run number for its id in generations_, so an older run of the same
// source stops being current as soon as a newer one starts, and every run stops being current once
// forgetRun or endRun removes the entry.
bool DefaultSubscriptionRepository::isCurrent(const Run& run) const {
  const auto it = generations_.constFind(run.id);
  return it != generations_.constEnd() && *it == run.number;
}

// Also requires the source to still exist under the URL the run started with; an edit that changes
// the URL or a removal makes the run's result unusable.
bool DefaultSubscriptionRepository::stillCurrent(const Run& run) const {
  if (!isCurrent(run)) return false;
  const qsizetype index = indexOf(run.id);
  return index >= 0 && sources_[index].url == run.url;
}

void DefaultSubscriptionRepository::checkCancelled(const Run& run) const {
  if (run.token.isCancelled()) throw MovaroFailure(FailureCode::cancelled, QStringLiteral("订阅更新已取消"));
}

// Informational entries are not counted; this figure decides between the two download attempts and
// appears in the success log.
int DefaultSubscriptionRepository::connectableCount(const ParsedSubscription& parsed) {
  int count = 0;
  for (const NodeEntry& node : parsed.nodes) count += node.informational() ? 0 : 1;
  return count;
}

// Clears the refreshing state and publishes it. The token is erased only when it is this run's
// own, so a newer token stored under the same id survives.
void DefaultSubscriptionRepository::endRun(const Run& run) {
  if (!isCurrent(run)) return;  // the run that replaced this one cleans up
  generations_.remove(run.id);
  hiddenErrors_.remove(run.id);
  refreshingIds_.remove(run.id);
  if (auto it = tokens_.find(run.id); it != tokens_.end() && *it == run.token) tokens_.erase(it);
  commit();
}

// Waits for the load first so the index refers to the loaded list. An unfetchable stored URL
// records an error for the source and returns false without starting a run.
QCoro::Task<bool> DefaultSubscriptionRepository::refresh(QString id) {
  const auto alive = alive_.watch();
  if (!loadFinished() && !co_await waitForLoad(alive)) co_return false;
  const qsizetype index = indexOf(id);
  if (index < 0) co_return false;
  if (!SubscriptionUrl::isFetchable(sources_[index].url)) {
    errors_.insert(id, QStringLiteral("请输入有效的 HTTP 或 HTTPS 订阅链接"));
    commit();
    co_return false;
  }

  // The position is fixed at start and used only in log messages; the liveness watch travels with
  // the run.
  Run run{id, static_cast<int>(index + 1), sources_[index].url, ++lastRunNumber_, CancelToken(), alive};
  std::optional<CancelToken> superseded;
  if (auto it = tokens_.find(id); it != tokens_.end()) superseded = *it;
  tokens_.insert(id, run.token);
  generations_.insert(id, run.number);
  // A previous error is hidden while the run is in progress; runRefresh restores it if the run
  // ends by cancellation.
  if (errors_.contains(id)) hiddenErrors_.insert(id, errors_.take(id));
  refreshingIds_.insert(id);
  // The new run is current before the old one is cancelled: the old one, which may end right
  // here, changes nothing, and the source stays refreshing throughout.
  if (superseded) {
    superseded->cancel();
    // After the cancel, this run gives up if the repository is gone or a still newer run has taken
    // over.
    if (!alive || !isCurrent(run)) co_return false;
  }
  try {
    commit();
  } catch (...) {
    generations_.remove(id);
    refreshingIds_.remove(id);
    tokens_.remove(id);
    if (hiddenErrors_.contains(id)) errors_.insert(id, hiddenErrors_.take(id));
    throw;
  }
  co_return co_await runRefresh(std::move(run));
}

// Returns true only when a result was applied. The run is checked again after every await, because
// the source may have been edited, removed or refreshed anew while it waited. Exceptions are only
// captured inside the try and are handled after the liveness check, so nothing touches members of
// a destroyed repository.
QCoro::Task<bool> DefaultSubscriptionRepository::runRefresh(Run run) {
  const auto alive = run.alive;
  bool applied = false;
  std::exception_ptr failure;
  try {
    std::optional<Fetched> result = co_await fetchAndParse(run);
    if (!alive) co_return false;
    if (result) {
      checkCancelled(run);
      if (stillCurrent(run)) {
        const QString outbounds = result->parsed.outboundsJson;
        // Counts the node outbounds in the new JSON so that apply can cache the count together
        // with the text.
        const std::optional<int> count = co_await runHeavy(outbounds.size(), &catalogCount, outbounds);
        if (!alive) co_return false;
        checkCancelled(run);
        if (stillCurrent(run)) {
          apply(run, result->parsed, result->fetched, count);
          applied = true;
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive) co_return false;
  if (failure) {
    applied = false;
    try {
      std::rethrow_exception(failure);
    } catch (const MovaroFailure& f) {
      // A cancellation is not reported; the error hidden at the start comes back unless a newer
      // one was already set.
      if (f.code() == FailureCode::cancelled) {
        if (isCurrent(run) && hiddenErrors_.contains(run.id) && !errors_.contains(run.id)) {
          errors_.insert(run.id, hiddenErrors_.value(run.id));
        }
      } else {
        // Other failures are logged with their code, message and detail. Only a current run sets
        // the error shown, and a blank message is replaced by the default sentence for the code.
        warn(nth(run.position) + QStringLiteral("更新失败：") + toName(f.code()) + QStringLiteral("：") + f.message() +
             (f.detail() ? QStringLiteral("（") + *f.detail() + QStringLiteral("）") : QString()));
        if (isCurrent(run)) {
          errors_.insert(run.id, f.message().trimmed().isEmpty() ? DefaultUserFacingMessages::defaultSentence(f.code())
                                                                 : f.message());
        }
      }
    } catch (...) {
      // An exception that is not a MovaroFailure is logged by type name only and shown as a
      // generic retry message.
      error(nth(run.position) + QStringLiteral("更新异常：") + exceptionTypeName(failure));
      if (isCurrent(run)) errors_.insert(run.id, QStringLiteral("操作没有完成，请稍后重试。"));
    }
  }
  endRun(run);
  co_return applied;
}

// Downloads with the primary identity first and keeps that result when it has connectable nodes
// that do not look like a client notice. Otherwise it tries the legacy identity. Primary failures
// whose code the ladder does not accept for a retry propagate at once. Returns nullopt when the
// run is no longer current or the repository went away.
QCoro::Task<std::optional<DefaultSubscriptionRepository::Fetched>> DefaultSubscriptionRepository::fetchAndParse(
    Run run) {
  const auto alive = run.alive;
  const QString prefix = nth(run.position);

  std::optional<Fetched> primary;
  std::optional<SubscriptionUserInfo> primaryUserInfo;
  std::optional<SubscriptionProfile> primaryProfile;
  std::exception_ptr primaryFailure;
  std::optional<FailureCode> primaryCode;
  try {
    FetchedSubscription fetched = co_await fetcher_.fetch(run.url, run.token, FetchIdentity::primary);
    if (!alive) co_return std::nullopt;
    checkCancelled(run);
    if (!stillCurrent(run)) co_return std::nullopt;
    // A download that worked keeps its own headers, also when its parse fails.
    primaryUserInfo = fetched.userInfo;
    primaryProfile = fetched.profile;
    ParsedSubscription parsed = co_await parser_.parse(fetched.body);
    if (!alive) co_return std::nullopt;
    primary = Fetched{std::move(fetched), std::move(parsed)};
  } catch (const SubscriptionFetchException& failure) {
    if (!SubscriptionFetchLadder::shouldRetryWithLegacy(failure.code())) throw;
    primaryFailure = std::current_exception();
    primaryCode = failure.code();
    // The failure's own headers fill in only what a successful download has not already set.
    if (!primaryUserInfo) primaryUserInfo = failure.userInfo();
    if (!primaryProfile) primaryProfile = failure.profile();
  } catch (const MovaroFailure& failure) {
    if (!SubscriptionFetchLadder::shouldRetryWithLegacy(failure.code())) throw;
    primaryFailure = std::current_exception();
    primaryCode = failure.code();
  }
  if (!alive) co_return std::nullopt;

  if (primary) {
    QStringList names;
    for (const NodeEntry& node : std::as_const(primary->parsed.nodes)) {
      if (!node.informational()) names.append(node.displayName);
    }
    const bool notice = SubscriptionFetchLadder::looksLikeClientNotice(names);
    // The primary result is kept only when it has connectable names and they do not look like a
    // client notice; an empty result or a notice falls through to the legacy attempt.
    if (!names.isEmpty() && !notice) co_return primary;
    info(prefix + (notice ? QStringLiteral("：主标识拉回的像是面板公告，改用旧标识重试")
                          : QStringLiteral("：主标识拉回的内容没有可连线路，改用旧标识重试")));
  } else {
    info(prefix + QStringLiteral("：主标识拉回的内容用不了（") + toName(*primaryCode) +
         QStringLiteral("），改用旧标识重试"));
  }
  checkCancelled(run);
  if (!stillCurrent(run)) co_return std::nullopt;

  std::optional<Fetched> legacy;
  std::optional<FailureCode> legacyCode;
  try {
    FetchedSubscription fetched = co_await fetcher_.fetch(run.url, run.token, FetchIdentity::legacy);
    if (!alive) co_return std::nullopt;
    checkCancelled(run);
    if (!stillCurrent(run)) co_return std::nullopt;
    ParsedSubscription parsed = co_await parser_.parse(fetched.body);
    if (!alive) co_return std::nullopt;
    legacy = Fetched{std::move(fetched), std::move(parsed)};
  } catch (const MovaroFailure& failure) {
    // Any legacy failure other than cancellation is absorbed; the outcome then depends on whether
    // the primary attempt produced a result.
    if (failure.code() == FailureCode::cancelled) throw;
    legacyCode = failure.code();
  }
  if (!alive) co_return std::nullopt;

  if (!legacy) {
    if (!primary) {
      // When both attempts fail, the primary attempt's exception is the one rethrown.
      info(prefix + QStringLiteral("：旧标识也失败（") + toName(*legacyCode) + QStringLiteral("），报主标识那次的错"));
      std::rethrow_exception(primaryFailure);
    }
    info(prefix + QStringLiteral("：旧标识也没拿到（") + toName(*legacyCode) + QStringLiteral("），沿用主标识的结果"));
    co_return primary;
  }
  // Ties favour the primary result: the legacy result wins only with strictly more connectable
  // nodes, so 0 against 3 picks legacy while 3 against 3 keeps primary.
  if (primary && connectableCount(primary->parsed) >= connectableCount(legacy->parsed)) {
    info(prefix + QStringLiteral("：旧标识拉回的可连线路不比主标识多，沿用主标识的结果"));
    co_return primary;
  }
  // The legacy body is used, but the primary download's headers take precedence wherever it had
  // them.
  FetchedSubscription fetched = legacy->fetched;
  if (primaryUserInfo) fetched.userInfo = primaryUserInfo;
  if (primaryProfile) fetched.profile = primaryProfile;
  co_return Fetched{std::move(fetched), std::move(legacy->parsed)};
}

// Reserves the tags of every other source so that retag renames any clashing nodes of this source;
// this source's old tags are not reserved and can be reused. userInfoFetchedAt is set only when
// the download carried user info. The catalogue count is cached together with its text so that
// isComplete need not parse it again.
void DefaultSubscriptionRepository::apply(const Run& run, const ParsedSubscription& parsed,
                                          const FetchedSubscription& fetched, std::optional<int> count) {
  const qsizetype index = indexOf(run.id);
  if (index < 0) return;
  QSet<QString> reserved;
  qsizetype others = 0;
  for (const SubscriptionSource& other : std::as_const(sources_)) others += other.nodes.size();
  reserved.reserve(others);
  for (qsizetype i = 0; i < sources_.size(); ++i) {
    if (i == index) continue;
    for (const NodeEntry& node : sources_[i].nodes) reserved.insert(node.tag);
  }
  const Instant now = scheduler_.now();
  SubscriptionSource source = sources_[index];
  source.nodes = retag(parsed.nodes, reserved);
  source.outboundsJson = parsed.outboundsJson;
  source.userInfo = fetched.userInfo;
  source.userInfoFetchedAt = fetched.userInfo ? std::optional<Instant>(now) : std::nullopt;
  source.profile = fetched.profile;
  source.statusInfo = fetched.statusInfo;
  source.lastRefreshedAt = now;
  sources_[index] = source;
  catalogCounts_.insert(run.id, CatalogCount{count, parsed.outboundsJson});
  recompose();
  // With no selection, or with a selected node that disappeared, a node is filled in, and that
  // pick counts as the app's rather than the user's.
  if (!selectedTag_) {
    selectedTag_ = initialSelection(source);
    if (!selectedTag_) selectedTag_ = fallbackSelection();
    selectionChosen_ = false;
  } else if (!merged_.containsTag(*selectedTag_)) {
    selectedTag_ = fallbackSelection();
    selectionChosen_ = false;
  }

  const QString prefix = nth(run.position);
  for (const QString& notice : parsed.notices) info(prefix + QStringLiteral("：") + notice);
  for (const QString& warning : parsed.warnings) info(prefix + QStringLiteral("导入告警：") + warning);
  info(prefix + QStringLiteral("更新成功：") + QString::number(source.nodes.size()) + QStringLiteral(" 条线路（") +
       QString::number(connectableCount(parsed)) + QStringLiteral(" 条可连）") +
       (isComplete(source) ? QString() : QStringLiteral("，线路与出站对不上，暂不交给内核")));
  commitAndSave();
}

}  // namespace movaro
