/*
 * Tests how DefaultSubscriptionRepository refreshes a source through a scripted fetcher and
 * parser. The first test covers the two-identity ladder: which identity's nodes and user info are
 * kept, what error is shown and what is logged. Later tests cover tag suffixing across sources and
 * nodes that do not match their outbounds. The rest cover runs that end early: a newer refresh, a
 * late answer, an edit, a removal or the repository's destruction each end a run with false. The
 * fixture's fake scheduler drives virtual time, so holds and delays decide the order in which
 * answers arrive.
 */
#include <stdexcept>

#include "core/model/failure.h"
#include "core/subscription/fetch_ladder.h"
#include "core/subscription/subscription_fetch_exception.h"
#include "repository_fixture.h"

namespace movaro::repository_test {
namespace {

using namespace std::chrono_literals;

// Every log line of the ladder test is checked not to contain this host, so the address, query
// included, must stay out of the log.
const QString kUrl = QStringLiteral("https://sub.example/api?token=secret");
constexpr auto P = FetchIdentity::primary;
constexpr auto L = FetchIdentity::legacy;

// Keeps the source order, so comparisons of tag lists also check the order of the nodes.
QStringList tagsOf(const QList<NodeEntry>& nodes) {
  QStringList tags;
  for (const NodeEntry& node : nodes) tags.append(node.tag);
  return tags;
}

// Only the total varies between callers, so each case can tell from the stored info which
// identity's download supplied it.
SubscriptionUserInfo usage(std::int64_t total) {
  SubscriptionUserInfo info;
  info.upload = 1;
  info.download = 2;
  info.total = total;
  return info;
}

// Each test starts from a loaded, empty repository with one source added at kUrl; the ladder test
// replaces id with a fresh source for each case.
class RefreshTest : public RepositoryTest {
 protected:
  void SetUp() override {
    repo = makeRepository();
    run(repo->load());
    id = repo->add(QString(), kUrl);
  }
  // Reads the fetcher's calls in order; it counts calls from earlier steps unless fetcher.calls
  // has been cleared.
  QStringList identities() const {
    QStringList out;
    for (const auto& call : fetcher.calls) out.append(toName(call.identity));
    return out;
  }
  // Dereferences the lookup directly, so it may only be called while id still names a source.
  SubscriptionSource source() const { return *repo->snapshot().sourceById(id); }

  std::unique_ptr<DefaultSubscriptionRepository> repo;
  QString id;
};

TEST(FetchLadderRules, NoticesAreOneToFourNamesWithANoticeWord) {
  struct Case {
    QStringList names;
    bool notice;
  };
  // The five-name case uses the same word as the first case but has more than four names; the
  // empty list and plain region names are not notices either.
  const Case cases[] = {
      {{QStringLiteral("请下载最新客户端"), QStringLiteral("官网：x.example")}, true},
      {{QStringLiteral("Please UPDATE your app")}, true},
      {{QStringLiteral("香港 01"), QStringLiteral("日本 02")}, false},
      {{QStringLiteral("客户端 1"), QStringLiteral("客户端 2"), QStringLiteral("客户端 3"), QStringLiteral("客户端 4"),
        QStringLiteral("客户端 5")},
       false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The joined names identify the failing case in the test output.
    EXPECT_EQ(SubscriptionFetchLadder::looksLikeClientNotice(c.names), c.notice) << c.names.join(u'|').toStdString();
  }
}

TEST_F(RefreshTest, TheLadderOfTwoIdentities) {
  struct Case {
    const char* what;
    std::function<void(ScriptedFetcher&, ScriptedParser&)> script;
    bool applied;
    QStringList tags;
    std::optional<SubscriptionUserInfo> userInfo;
    std::optional<QString> error;
    QStringList identities;
    QString logLine;  // one of the lines written
  };
  const QString noticeBody = QStringLiteral("请下载最新客户端\n访问官网获取新版本");
  const QString plansBody = QStringLiteral("剩余流量：12 GB\n套餐到期：2030-01-01");
  const QString nodesBody = QStringLiteral("香港 01\n日本 02\n美国 03");
  // The parser turns each line of a body into one node, so any body yields nodes; which identity
  // wins depends on how the repository judges those nodes.
  const Case cases[] = {
      {"a usable primary answer", [&](ScriptedFetcher& f, ScriptedParser&) { f.body(P, nodesBody, usage(100)); },
       true, nodesBody.split(u'\n'), usage(100), std::nullopt, {"primary"},
       "第 1 份订阅更新成功：3 条线路（3 条可连）"},
      {"only plan lines", [&](ScriptedFetcher& f, ScriptedParser&) {
         // The plan lines parse as nodes but still send the run to legacy; legacy carries no user
         // info, so the primary's usage(100) is kept.
         f.body(P, plansBody, usage(100));
         f.body(L, nodesBody);
       },
       true, nodesBody.split(u'\n'), usage(100), std::nullopt, {"primary", "legacy"},
       "第 1 份订阅：主标识拉回的内容没有可连线路，改用旧标识重试"},
      {"a client notice", [&](ScriptedFetcher& f, ScriptedParser&) {
         // The primary gave no user info, so legacy's usage(7) is stored along with legacy's
         // nodes.
         f.body(P, noticeBody);
         f.body(L, nodesBody, usage(7));
       },
       true, nodesBody.split(u'\n'), usage(7), std::nullopt, {"primary", "legacy"},
       "第 1 份订阅：主标识拉回的像是面板公告，改用旧标识重试"},
      {"five notice-like names are nodes", [&](ScriptedFetcher& f, ScriptedParser&) {
         // Five names are over the notice limit, so no legacy call is made; with no user info,
         // userInfoFetchedAt stays unset too.
         f.body(P, QStringLiteral("客户端 1\n客户端 2\n客户端 3\n客户端 4\n客户端 5"));
       },
       true, {"客户端 1", "客户端 2", "客户端 3", "客户端 4", "客户端 5"}, std::nullopt, std::nullopt, {"primary"},
       "第 1 份订阅更新成功：5 条线路（5 条可连）"},
      {"an HTTP status is reported at once", [&](ScriptedFetcher& f, ScriptedParser&) {
         // An HTTP status failure ends the run without a legacy attempt: nothing is applied,
         // lastRefreshedAt stays unset and the status message becomes the source's error.
         f.fail(P, SubscriptionFetchErrors::httpStatus(404));
       },
       false, {}, std::nullopt, SubscriptionFetchErrors::httpStatus(404).message(), {"primary"},
       "第 1 份订阅更新失败：fetchHttpStatus：" + SubscriptionFetchErrors::httpStatus(404).message()},
      {"a time-out is reported at once", [&](ScriptedFetcher& f, ScriptedParser&) {
         f.fail(P, SubscriptionFetchErrors::timedOut());
       },
       false, {}, std::nullopt, SubscriptionFetchErrors::timedOut().message(), {"primary"},
       "第 1 份订阅更新失败：fetchTimedOut：连接订阅服务器超时，稍后再试一次"},
      {"both fail: the primary's failure is shown", [&](ScriptedFetcher& f, ScriptedParser&) {
         // The shown error is the primary's empty failure, while the log line names legacy's
         // time-out code.
         f.fail(P, SubscriptionFetchErrors::empty(std::nullopt, std::nullopt));
         f.fail(L, SubscriptionFetchErrors::timedOut());
       },
       false, {}, std::nullopt, SubscriptionFetchErrors::empty(std::nullopt, std::nullopt).message(),
       {"primary", "legacy"}, "第 1 份订阅：旧标识也失败（fetchTimedOut），报主标识那次的错"},
      {"equal counts keep the primary", [&](ScriptedFetcher& f, ScriptedParser&) {
         // Legacy's single node is not more than the primary's usable count, so the primary's two
         // tags and usage(5) stay and legacy's usage(6) is dropped.
         f.body(P, QStringLiteral("请下载新版\n剩余流量：1 GB"), usage(5));
         f.body(L, QStringLiteral("日本 09"), usage(6));
       },
       true, {"请下载新版", "剩余流量：1 GB"}, usage(5), std::nullopt, {"primary", "legacy"},
       "第 1 份订阅：旧标识拉回的可连线路不比主标识多，沿用主标识的结果"},
      {"a parse failure after a good download keeps the primary's user info",
       [&](ScriptedFetcher& f, ScriptedParser& p) {
         // The parse of the primary's body throws noNodes after a good download; legacy's nodes
         // are applied, but the downloaded usage(42) survives.
         f.body(P, QStringLiteral("unparsable"), usage(42));
         p.special.insert(QStringLiteral("unparsable"), []() -> ParsedSubscription {
           throw MovaroFailure(FailureCode::noNodes, QStringLiteral("没有线路"));
         });
         f.body(L, nodesBody);
       },
       true, nodesBody.split(u'\n'), usage(42), std::nullopt, {"primary", "legacy"},
       "第 1 份订阅：主标识拉回的内容用不了（noNodes），改用旧标识重试"},
      {"user info carried by an empty answer", [&](ScriptedFetcher& f, ScriptedParser&) {
         // The empty failure still carries usage(9), and it beats legacy's usage(1) even though
         // legacy's nodes are the ones applied.
         f.fail(P, SubscriptionFetchErrors::empty(std::nullopt, usage(9)));
         f.body(L, nodesBody, usage(1));
       },
       true, nodesBody.split(u'\n'), usage(9), std::nullopt, {"primary", "legacy"},
       "第 1 份订阅：主标识拉回的内容用不了（fetchEmpty），改用旧标识重试"},
      {"the legacy attempt fails after a notice", [&](ScriptedFetcher& f, ScriptedParser&) {
         // Legacy fails after a notice, so the notice lines themselves are applied as the source's
         // nodes, with no user info.
         f.body(P, noticeBody);
         f.fail(L, SubscriptionFetchErrors::offline());
       },
       true, noticeBody.split(u'\n'), std::nullopt, std::nullopt, {"primary", "legacy"},
       "第 1 份订阅：旧标识也没拿到（fetchOffline），沿用主标识的结果"},
      {"an unexpected failure", [&](ScriptedFetcher& f, ScriptedParser& p) {
         // A std exception that is not a MovaroFailure gives the generic message as the error, the
         // log names only its type, and no legacy attempt follows.
         f.body(P, QStringLiteral("boom"));
         p.special.insert(QStringLiteral("boom"), []() -> ParsedSubscription { throw std::out_of_range("x"); });
       },
       false, {}, std::nullopt, QStringLiteral("操作没有完成，请稍后重试。"), {"primary"},
       "第 1 份订阅更新异常：out_of_range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a fresh source of its own.
    run(repo->remove(id));
    id = repo->add(QString(), kUrl);
    // The fetcher's answer queues are not cleared here, so each case must queue exactly the
    // answers its run consumes.
    fetcher.calls.clear();
    parser.special.clear();
    log.lines.clear();
    c.script(fetcher, parser);
    const bool applied = run(repo->refresh(id));
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(tagsOf(source().nodes), c.tags);
    EXPECT_EQ(source().userInfo, c.userInfo);
    // The fetch time is set exactly when user info is stored, and the refresh time only when the
    // run applied its result.
    EXPECT_EQ(source().userInfoFetchedAt.has_value(), c.userInfo.has_value());
    EXPECT_EQ(source().lastRefreshedAt.has_value(), c.applied);
    EXPECT_EQ(repo->snapshot().errors.contains(id) ? std::optional(repo->snapshot().errors.value(id)) : std::nullopt,
              c.error);
    // The id leaves refreshingIds at the end whether the run succeeded or failed.
    EXPECT_FALSE(repo->snapshot().refreshingIds.contains(id));
    EXPECT_EQ(identities(), c.identities);
    QStringList lines;
    for (const auto& line : log.lines) lines.append(line.message);
    EXPECT_TRUE(lines.contains(c.logLine)) << lines.join(u'\n').toStdString();
    // No log line may contain the subscription host, whatever the outcome.
    for (const QString& line : lines) EXPECT_FALSE(line.contains(QStringLiteral("sub.example"))) << line.toStdString();
  }
}

TEST_F(RefreshTest, ASuccessfulRefreshSelectsByRegionAndIsSaved) {
  // Out of three region nodes the repository selects 香港 1, which is listed last, so the selection
  // does not simply take the first node.
  fetcher.body(P, QStringLiteral("德国 1\n日本 1\n香港 1"));
  EXPECT_TRUE(run(repo->refresh(id)));
  EXPECT_EQ(repo->snapshot().selectedTag, QStringLiteral("香港 1"));
  EXPECT_EQ(source().lastRefreshedAt, scheduler.now());
  // Saves reach the file asynchronously, so the saved state is read only after pending updates
  // have finished.
  settle();
  EXPECT_EQ(savedState().subscriptions[0], source());
  EXPECT_EQ(savedState().selectedTag, QStringLiteral("香港 1"));
}

TEST_F(RefreshTest, TagsTakenByOtherSourcesAreSuffixedAndOutboundsStayInLine) {
  fetcher.body(P, QStringLiteral("香港 1\n日本 1"));
  ASSERT_TRUE(run(repo->refresh(id)));
  // The second source repeats 日本 1; only its copy gets the " (2)" suffix, and the first source
  // keeps the plain tag.
  const QString other = repo->add(QString(), QStringLiteral("https://other.example/sub"));
  fetcher.body(P, QStringLiteral("日本 1\n美国 1"));
  ASSERT_TRUE(run(repo->refresh(other)));
  const auto s = repo->snapshot();
  EXPECT_EQ(tagsOf(s.sourceById(other)->nodes), (QStringList{QStringLiteral("日本 1 (2)"), QStringLiteral("美国 1")}));
  EXPECT_EQ(tagsOf(s.merged.entries), (QStringList{QStringLiteral("香港 1"), QStringLiteral("日本 1"),
                                                    QStringLiteral("日本 1 (2)"), QStringLiteral("美国 1")}));
  // The expectation merges the two parsed arrays before any renaming, so the merged outbounds must
  // match what mergeOutboundArrays does with the repeated tag.
  EXPECT_EQ(s.merged.outboundsJson,
            DefaultSubscriptionRepository::mergeOutboundArrays(
                {outboundsOf({QStringLiteral("香港 1"), QStringLiteral("日本 1")}),
                 outboundsOf({QStringLiteral("日本 1"), QStringLiteral("美国 1")})}));
}

TEST_F(RefreshTest, NodesThatDoNotMatchTheirOutboundsAreKeptButNotMerged) {
  fetcher.body(P, QStringLiteral("odd"));
  // Two nodes but one outbound: the source keeps both nodes and saves them, but nothing is merged
  // and no tag is selected.
  parser.special.insert(QStringLiteral("odd"), [] {
    ParsedSubscription parsed = parsedOf({QStringLiteral("a"), QStringLiteral("b")});
    parsed.outboundsJson = outboundsOf({QStringLiteral("a")});
    parsed.notices = {QStringLiteral("2 条链接里认出 1 条线路")};
    parsed.warnings = {QStringLiteral("warning：x")};
    return parsed;
  });
  EXPECT_TRUE(run(repo->refresh(id)));
  EXPECT_EQ(source().nodes.size(), 2);
  EXPECT_TRUE(repo->snapshot().merged.entries.isEmpty());
  EXPECT_EQ(repo->snapshot().selectedTag, std::nullopt);
  // The last three info lines are, in order, the parser's notice, its warning and the success line
  // that notes the mismatch.
  EXPECT_EQ(log.messages(LogLevel::info).mid(log.messages(LogLevel::info).size() - 3),
            (QStringList{QStringLiteral("第 1 份订阅：2 条链接里认出 1 条线路"), QStringLiteral("第 1 份订阅导入告警：warning：x"),
                         QStringLiteral("第 1 份订阅更新成功：2 条线路（2 条可连），线路与出站对不上，暂不交给内核")}));
  settle();
  EXPECT_EQ(savedState().subscriptions[0].nodes.size(), 2);
}

TEST_F(RefreshTest, ASecondRefreshSupersedesAndCancelsTheFirstDownload) {
  // Two held primary answers: the first refresh takes the first one and the second refresh takes
  // the next.
  auto firstHold = fetcher.held(P, QStringLiteral("旧 1"));
  auto secondHold = fetcher.held(P, QStringLiteral("新 1\n新 2"));
  Running<bool> first(repo->refresh(id));
  QList<bool> refreshing;
  // Records refreshingIds on every change from here on, to check that the id stays marked as
  // refreshing while one run hands over to the other.
  auto listening = repo->changes([&](const SubscriptionsSnapshot& s) { refreshing.append(s.refreshingIds.contains(id)); });
  Running<bool> second(repo->refresh(id));
  // Cancelling the first run's token completes its hold, so the first run finishes before the
  // second refresh call returns.
  ASSERT_TRUE(first.done());  // its download was cancelled at once
  EXPECT_FALSE(first.value());
  EXPECT_TRUE(firstHold->future().isReady());
  EXPECT_TRUE(repo->snapshot().refreshingIds.contains(id));
  EXPECT_TRUE(source().nodes.isEmpty());
  secondHold->open();
  pump([&] { return second.done(); });
  EXPECT_TRUE(second.value());
  EXPECT_EQ(tagsOf(source().nodes), (QStringList{QStringLiteral("新 1"), QStringLiteral("新 2")}));
  EXPECT_FALSE(repo->snapshot().refreshingIds.contains(id));
  // Refreshing without a gap until the second run ended.
  ASSERT_GE(refreshing.size(), 2);
  EXPECT_FALSE(refreshing.last());
  refreshing.removeLast();
  EXPECT_FALSE(refreshing.contains(false));
  EXPECT_EQ(identities(), (QStringList{QStringLiteral("primary"), QStringLiteral("primary")}));
}

TEST_F(RefreshTest, ALateAnswerOfASupersededRunIsDropped) {
  // Downloads that answer whatever their token says: the first arrives after a second run has
  // ended and a third has started.
  auto late = [](const char* body, int total, Scheduler::Duration after) {
    return ScriptedFetcher::Answer{
        [=] { return FetchedSubscription{QString::fromUtf8(body), usage(total), {}, {}}; }, nullptr, after, true};
  };
  fetcher.answer(P, late("旧 1", 1, 10s));
  fetcher.answer(P, late("新 1", 2, 1s));
  fetcher.answer(P, late("再 1", 3, 20s));
  Running<bool> first(repo->refresh(id));
  // Trace: the first run's answer is due at 10 s; the second starts at 5 s and answers at 6 s; the
  // third starts at 7 s and answers at 27 s.
  scheduler.advance(5s);
  Running<bool> second(repo->refresh(id));
  scheduler.advance(1s);
  pump([&] { return second.done(); });
  EXPECT_TRUE(second.value());
  scheduler.advance(1s);
  Running<bool> third(repo->refresh(id));
  // Pumping reaches the first answer at 10 s; it is dropped, so 新 1 with usage(2) from the second
  // run stays.
  pump([&] { return first.done(); });
  EXPECT_FALSE(first.value());
  EXPECT_EQ(tagsOf(source().nodes), QStringList{QStringLiteral("新 1")});
  EXPECT_EQ(source().userInfo, usage(2));
  EXPECT_TRUE(repo->snapshot().refreshingIds.contains(id));  // the third still runs
  pump([&] { return third.done(); });
  EXPECT_TRUE(third.value());
  EXPECT_EQ(tagsOf(source().nodes), QStringList{QStringLiteral("再 1")});
}

TEST_F(RefreshTest, AnAddressEditOrARemovalDuringARunLeavesEverythingAsItWas) {
  fetcher.body(P, QStringLiteral("香港 1"));
  ASSERT_TRUE(run(repo->refresh(id)));
  const SubscriptionSource before = source();

  auto hold = fetcher.held(P, QStringLiteral("新 1"));
  Running<bool> editedAway(repo->refresh(id));
  // Editing the address ends the running refresh at once with false and restores the source's
  // nodes, user info, refreshing flag and error to their state before the run.
  EXPECT_EQ(repo->edit(id, QString(), QStringLiteral("https://moved.example/sub")), SubscriptionEditOutcome{true});
  ASSERT_TRUE(editedAway.done());
  EXPECT_FALSE(editedAway.value());
  EXPECT_EQ(source().nodes, before.nodes);
  EXPECT_FALSE(source().userInfo);
  EXPECT_FALSE(repo->snapshot().refreshingIds.contains(id));
  EXPECT_FALSE(repo->snapshot().errors.contains(id));

  hold = fetcher.held(P, QStringLiteral("新 1"));
  Running<bool> removedAway(repo->refresh(id));
  // A removal while the run waits ends both tasks and leaves no source, refreshing id or merged
  // entry behind.
  Running<void> removal(repo->remove(id));
  pump([&] { return removedAway.done() && removal.done(); });
  EXPECT_FALSE(removedAway.value());
  EXPECT_TRUE(repo->snapshot().sources.isEmpty());
  EXPECT_TRUE(repo->snapshot().refreshingIds.isEmpty());
  EXPECT_TRUE(repo->snapshot().merged.entries.isEmpty());
}

TEST_F(RefreshTest, ACancelledCurrentRunBringsBackTheEarlierError) {
  // The first run leaves a 500 status as the source's error, which later cancelled runs must bring
  // back.
  fetcher.fail(P, SubscriptionFetchErrors::httpStatus(500));
  EXPECT_FALSE(run(repo->refresh(id)));
  const QString earlier = repo->snapshot().errors.value(id);
  ASSERT_FALSE(earlier.isEmpty());
  const qsizetype linesBefore = log.lines.size();

  fetcher.fail(P, SubscriptionFetchErrors::cancelled());
  QList<SubscriptionsSnapshot> heard;
  auto listening = repo->changes([&](const SubscriptionsSnapshot& s) { heard.append(s); });
  EXPECT_FALSE(run(repo->refresh(id)));
  // Exactly two changes: one when the run starts, with the error hidden, and one when it ends with
  // the earlier error back; a cancellation writes no log line.
  ASSERT_EQ(heard.size(), 2);
  EXPECT_FALSE(heard[0].errors.contains(id));  // while refreshing the old error is hidden
  EXPECT_TRUE(heard[0].refreshingIds.contains(id));
  EXPECT_EQ(repo->snapshot().errors.value(id), earlier);
  EXPECT_EQ(log.lines.size(), linesBefore);

  // Also through a superseded run: the error it hid passes to the run that replaced it.
  auto hold = fetcher.held(P, QStringLiteral("香港 1"));
  // The superseded run takes the held answer and the next refresh takes the cancelled failure;
  // that refresh cancels the held run, then fails itself.
  fetcher.fail(P, SubscriptionFetchErrors::cancelled());
  Running<bool> superseded(repo->refresh(id));
  EXPECT_FALSE(repo->snapshot().errors.contains(id));
  EXPECT_FALSE(run(repo->refresh(id)));
  ASSERT_TRUE(superseded.done());
  EXPECT_FALSE(superseded.value());
  // The error hidden by the superseded run comes back when the run that replaced it is cancelled.
  EXPECT_EQ(repo->snapshot().errors.value(id), earlier);
  EXPECT_FALSE(repo->snapshot().refreshingIds.contains(id));
}

TEST_F(RefreshTest, AnAddressThatCannotBeFetchedTouchesNoNetwork) {
  PersistedState state;
  SubscriptionSource ftp;
  ftp.id = QStringLiteral("F");
  ftp.url = QStringLiteral("ftp://files.example/sub.txt");
  state.subscriptions = {ftp};
  // The repository and both stores are rebuilt after seeding, and the new repository loads the ftp
  // source from the seeded file.
  seed(state);
  repo.reset();
  realStore = std::make_unique<EncryptedFileStateStore>(dir.path(), keys, log, scheduler);
  store = std::make_unique<ObservedStore>(*realStore);
  repo = makeRepository();
  run(repo->load());
  const qsizetype linesBefore = log.lines.size();
  // Only an HTTP or HTTPS address is fetched; this one ends with a validation error, no fetcher
  // call and no new log line.
  EXPECT_FALSE(run(repo->refresh(QStringLiteral("F"))));
  EXPECT_EQ(repo->snapshot().errors.value(QStringLiteral("F")), QStringLiteral("请输入有效的 HTTP 或 HTTPS 订阅链接"));
  EXPECT_TRUE(fetcher.calls.isEmpty());
  EXPECT_EQ(log.lines.size(), linesBefore);
}

TEST_F(RefreshTest, DestroyingTheRepositoryCancelsItsRefreshes) {
  auto hold = fetcher.held(P, QStringLiteral("香港 1"));
  // The second source's answer waits 30 s of virtual time and listens to its cancel token, unlike
  // the held one, which is woken by the token.
  fetcher.answer(P, {[] { return FetchedSubscription{QStringLiteral("日本 1"), {}, {}, {}}; }, nullptr, 30s});
  const QString other = repo->add(QString(), QStringLiteral("https://other.example/sub"));
  Running<bool> held(repo->refresh(id));
  Running<bool> delayed(repo->refresh(other));
  // Destroying the repository cancels both runs, and the hold's future completes because the fetch
  // registered a cancel callback on it.
  repo.reset();
  pump([&] { return held.done() && delayed.done(); });
  EXPECT_FALSE(held.value());
  EXPECT_FALSE(delayed.value());
  EXPECT_TRUE(hold->future().isReady());
  settle();
  // The last save still carries what the repository held.
  EXPECT_EQ(savedState().subscriptions.size(), 2);
}

TEST_F(RefreshTest, DestroyingTheRepositoryWhileItLoads) {
  repo.reset();
  realStore = std::make_unique<EncryptedFileStateStore>(dir.path(), keys, log, scheduler);
  store = std::make_unique<ObservedStore>(*realStore);
  // The load's answer waits at this hold after the real store has read the file.
  store->holdAnswer = std::make_shared<Hold>();
  repo = makeRepository();
  // The source is added before load starts, and its refresh starts while the load is still
  // waiting.
  const QString early = repo->add(QString(), kUrl);
  Running<SubscriptionLoadReport> loading(repo->load());
  Running<bool> refreshing(repo->refresh(early));
  pump([&] { return store->answered; });
  // Destroying the repository while the load waits ends the refresh at once with false.
  repo.reset();
  ASSERT_TRUE(refreshing.done());
  EXPECT_FALSE(refreshing.value());
  store->holdAnswer->open();
  pump([&] { return loading.done(); });
  EXPECT_FALSE(loading.error());
  // The load still finishes without error, and neither the add nor the refresh ever reached the
  // store as an update.
  EXPECT_EQ(store->updates, 0);
}

}  // namespace
}  // namespace movaro::repository_test
