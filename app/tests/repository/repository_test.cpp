/*
 * Exercises DefaultSubscriptionRepository through the RepositoryTest fixture, which hands each
 * repository a state store, a scripted fetcher, a parser, a recording log and a manually driven
 * scheduler. Each test changes sources or the selection with add, edit, remove, select,
 * setFrequency, setAutoUpdate or refresh, then checks the published snapshots, the PersistedState
 * read back from disk and the log lines. Asynchronous work is awaited with run, pump, pumpUntil
 * and settle, and save retries fire only when the test advances the scheduler by kSaveRetry. Store
 * faults and delays come from the store's failUpdates, holdUpdates and holdAnswer hooks and from a
 * ScriptedKeyStore, which lets each test force the order of loads, changes and saves.
 */
#include <cerrno>
#include <stdexcept>

#include <QRegularExpression>
#include <QSemaphore>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include "core/async/detach.h"
#include "core/model/failure.h"
#include "repository_fixture.h"
#include "support/immutable_path.h"
#include "test_run.h"

namespace movaro::repository_test {
namespace {

// Distinct subscription URLs; all of them contain "example", which the first test uses to check
// that no URL text reaches a log line.
const QString kUrlA = QStringLiteral("https://a.example/sub");
const QString kUrlB = QStringLiteral("https://b.example/sub");
const QString kUrlC = QStringLiteral("https://c.example/sub");

// Keeps node order, so a mismatch in comparisons prints as a readable list of tags.
QStringList tagsOf(const QList<NodeEntry>& nodes) {
  QStringList tags;
  for (const NodeEntry& node : nodes) tags.append(node.tag);
  return tags;
}

// Keeps source order, so tests can check both which sources survive and where each one sits.
QStringList urlsOf(const QList<SubscriptionSource>& sources) {
  QStringList urls;
  for (const SubscriptionSource& source : sources) urls.append(source.url);
  return urls;
}

// Runs the call and returns the MovaroFailure it throws. If nothing is thrown, it records a
// non-fatal gtest failure and returns an unknown-coded failure, so the caller's code and message
// checks fail instead of crashing. Exceptions of any other type escape to the test.
MovaroFailure failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const MovaroFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no MovaroFailure";
  return MovaroFailure(FailureCode::unknown);
}

// ---- changes ------------------------------------------------------------------------------------

TEST_F(RepositoryTest, ChangesArePublishedAndSaved) {
  // On an empty store the load report is the default one, meaning nothing was unreadable.
  auto repo = makeRepository();
  EXPECT_EQ(run(repo->load()), SubscriptionLoadReport{});
  QList<SubscriptionsSnapshot> heard;
  // Every published snapshot is appended by value, so later entries can be compared with earlier
  // ones.
  auto listening = repo->changes([&](const SubscriptionsSnapshot& s) { heard.append(s); });

  // Both the name and the URL carry surrounding whitespace; the checks below show that add stores
  // them trimmed.
  const QString a = repo->add(QStringLiteral("  我的机场 \n"), QStringLiteral("  ") + kUrlA + QStringLiteral(" "));
  const QString b = repo->add(QString(), kUrlB);
  // Each successful add publishes one snapshot.
  ASSERT_EQ(heard.size(), 2);
  // The first snapshot was taken before the second add and still holds one source, so published
  // snapshots are values that later commits do not alter.
  EXPECT_EQ(heard[0].sources.size(), 1);  // an earlier snapshot never changes
  const SubscriptionSource first = repo->snapshot().sources[0];
  EXPECT_EQ(first.url, kUrlA);
  EXPECT_EQ(first.customName, QStringLiteral("我的机场"));
  EXPECT_EQ(first.customNameSource, CustomNameSource::added);
  EXPECT_TRUE(first.autoUpdate);
  // A source added without options gets auto-update on and a 24-hour frequency.
  EXPECT_EQ(first.frequencyHours, 24);
  // A null name leaves customName unset rather than storing an empty string.
  EXPECT_FALSE(repo->snapshot().sources[1].customName);
  // The returned id has the canonical uppercase form of a version-4 UUID.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
                  .match(a)
                  .hasMatch());

  // These four calls change nothing: a frequency outside the allowed set, a value equal to the
  // current one, an unknown id, and an auto-update flag that is already on. None of them
  // publishes, which the check on heard confirms.
  repo->setFrequency(a, 8);  // not one of 6, 12, 24, 48
  repo->setFrequency(a, 24);  // unchanged
  repo->setFrequency(QStringLiteral("nope"), 6);
  repo->setAutoUpdate(b, true);  // unchanged
  EXPECT_EQ(heard.size(), 2);
  repo->setFrequency(a, 6);
  repo->setAutoUpdate(b, false);
  EXPECT_EQ(heard.size(), 4);

  // A name equal to the shown name keeps the name fields; an empty name clears them.
  EXPECT_EQ(repo->edit(b, QStringLiteral("b.example"), kUrlB), SubscriptionEditOutcome{false});
  EXPECT_FALSE(repo->snapshot().sources[1].customName);
  EXPECT_EQ(repo->edit(a, QStringLiteral("新名字"), kUrlA), SubscriptionEditOutcome{false});
  // A rename through edit marks the name as edited, replacing the added marker set at add time.
  EXPECT_EQ(repo->snapshot().sources[0].customNameSource, CustomNameSource::edited);
  EXPECT_EQ(repo->edit(a, QString(), kUrlC), SubscriptionEditOutcome{true});
  EXPECT_FALSE(repo->snapshot().sources[0].customName);
  EXPECT_FALSE(repo->snapshot().sources[0].customNameSource);

  // run waits for remove's future; settle then lets the scheduler finish any queued work before
  // the file is read back.
  run(repo->remove(b));
  settle();
  // The saved state must match the live snapshot field for field, including the frequency set to 6
  // earlier.
  const PersistedState saved = savedState();
  ASSERT_EQ(saved.subscriptions.size(), 1);
  EXPECT_EQ(saved.subscriptions[0], repo->snapshot().sources[0]);
  EXPECT_EQ(saved.subscriptions[0].frequencyHours, 6);
  // Only info lines containing the source-count word are kept. Sources are named by their 1-based
  // position, every edit is logged, and the edit that changed the URL gets its own wording.
  EXPECT_EQ(logLines(LogLevel::info).filter(QStringLiteral("份订阅")),
            (QStringList{QStringLiteral("读盘：0 份订阅，合并 0 条线路"), QStringLiteral("添加第 1 份订阅"),
                         QStringLiteral("添加第 2 份订阅"), QStringLiteral("编辑第 2 份订阅"),
                         QStringLiteral("编辑第 1 份订阅"), QStringLiteral("编辑第 1 份订阅（地址已更换）"),
                         QStringLiteral("移除第 2 份订阅，剩 1 份")}));
  // Checks every log line, not just the info lines above, so no subscription URL is ever logged.
  for (const auto& line : log.lines) EXPECT_FALSE(line.message.contains(QStringLiteral("example"))) << line.message.toStdString();
}

// Each refused call must throw a MovaroFailure with the listed code and message and must leave the
// snapshot, the listeners and the fetcher untouched.
TEST_F(RepositoryTest, BadInputIsRefusedAndChangesNothing) {
  auto repo = makeRepository();
  run(repo->load());
  const QString a = repo->add(QString(), kUrlA);
  const QString b = repo->add(QString(), kUrlB);
  // Taken after both adds and before the listener is attached, so only publishes caused by the
  // refused calls are counted.
  const SubscriptionsSnapshot before = repo->snapshot();
  int published = 0;
  auto listening = repo->changes([&](const SubscriptionsSnapshot&) { ++published; });

  // One refused call, with the failure code and user-facing message it must produce; what labels
  // the case in failure output.
  struct Case {
    const char* what;
    std::function<void()> call;
    FailureCode code;
    const char* message;
  };
  // Two cases show that duplicate checks work for add and for edit, with different messages; edit
  // only conflicts when the URL belongs to another source.
  const Case cases[] = {
      {"add of a URL already there", [&] { repo->add(QStringLiteral("x"), kUrlA); }, FailureCode::duplicateSubscription,
       "这份订阅已经添加"},
      {"add of a non-HTTP URL", [&] { repo->add(QString(), QStringLiteral("ftp://a.example/sub")); },
       FailureCode::invalidSubscriptionUrl, "请输入有效的 HTTP 或 HTTPS 订阅链接"},
      {"add of no URL at all", [&] { repo->add(QString(), QStringLiteral("  ")); }, FailureCode::invalidSubscriptionUrl,
       "请输入有效的 HTTP 或 HTTPS 订阅链接"},
      {"edit to another source's URL", [&] { repo->edit(b, QStringLiteral("x"), kUrlA); },
       FailureCode::duplicateSubscription, "这份订阅链接已经添加"},
      {"edit of an unknown id", [&] { repo->edit(QStringLiteral("nope"), QString(), kUrlC); },
       FailureCode::subscriptionRemoved, "这份订阅已被移除"},
      {"edit with an invalid URL", [&] { repo->edit(a, QString(), QStringLiteral("a.example")); },
       FailureCode::invalidSubscriptionUrl, "请输入有效的 HTTP 或 HTTPS 订阅链接"},
  };
  // Each case runs through failureOf, and c.what names the case whose code or message did not
  // match.
  for (const Case& c : cases) {
    const MovaroFailure failure = failureOf(c.call);
    EXPECT_EQ(failure.code(), c.code) << c.what;
    EXPECT_EQ(failure.message(), QString::fromUtf8(c.message)) << c.what;
  }
  // These calls fail quietly instead: removing an unknown id completes, selecting an unknown tag
  // only logs a warning, and refreshing an unknown id returns false without fetching.
  run(repo->remove(QStringLiteral("nope")));
  repo->select(QStringLiteral("no such node"));
  EXPECT_FALSE(run(repo->refresh(QStringLiteral("nope"))));
  EXPECT_EQ(repo->snapshot(), before);
  EXPECT_EQ(published, 0);
  EXPECT_EQ(logLines(LogLevel::warn), QStringList{QStringLiteral("选中项「no such node」不在当前线路里，忽略")});
  // The fetcher recorded no call, so the unknown-id refresh never reached the network layer.
  EXPECT_TRUE(fetcher.calls.isEmpty());
}

// Selecting the tag that is already selected publishes nothing. Each real change, including
// clearing the selection with nullopt, publishes once and is saved.
TEST_F(RepositoryTest, SelectionChangesAreSavedAndOnlyKnownTagsAccepted) {
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, {QStringLiteral("日本 1"), QStringLiteral("香港 1")})};
  state.selectedTag = QStringLiteral("日本 1");
  seed(state);
  auto repo = makeRepository();
  run(repo->load());
  int published = 0;
  auto listening = repo->changes([&](const SubscriptionsSnapshot&) { ++published; });
  // The seeded selection is already this tag, so this select is a no-op.
  repo->select(QStringLiteral("日本 1"));
  EXPECT_EQ(published, 0);
  repo->select(QStringLiteral("香港 1"));
  settle();
  EXPECT_EQ(savedState().selectedTag, QStringLiteral("香港 1"));
  repo->select(std::nullopt);
  settle();
  EXPECT_EQ(published, 2);
  EXPECT_EQ(savedState().selectedTag, std::nullopt);
  // A selection-only save writes back the loaded subscriptions unchanged.
  EXPECT_EQ(savedState().subscriptions, state.subscriptions);
}

// Removing the source that owns the selected node clears the selection instead of moving it to
// another node. The merged view is rebuilt from what remains.
TEST_F(RepositoryTest, RemovingTheSelectedNodesSourceLeavesNoSelection) {
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, {QStringLiteral("a1")}),
                         sourceWith(QStringLiteral("B"), kUrlB, {QStringLiteral("b1")})};
  state.selectedTag = QStringLiteral("b1");
  seed(state);
  auto repo = makeRepository();
  run(repo->load());
  run(repo->remove(QStringLiteral("B")));
  EXPECT_EQ(repo->snapshot().selectedTag, std::nullopt);
  EXPECT_EQ(tagsOf(repo->snapshot().merged.entries), QStringList{QStringLiteral("a1")});
  // With a single remaining source, the merged outbounds text is that source's text unchanged;
  // mergeOutboundArrays returns a lone input as it is.
  EXPECT_EQ(repo->snapshot().merged.outboundsJson, state.subscriptions[0].outboundsJson);
  // remove's future ends after its save.
  EXPECT_EQ(store->pending, 0);
  EXPECT_EQ(savedState().subscriptions.size(), 1);
}

// ---- loading ------------------------------------------------------------------------------------

TEST_F(RepositoryTest, LoadRepairsDeduplicatesRetagsAndMerges) {
  PersistedState state;
  // The source lists two nodes but its text has only one node outbound, so the counts disagree.
  SubscriptionSource mismatch = sourceWith(QStringLiteral("M"), kUrlA, {QStringLiteral("m1"), QStringLiteral("m2")});
  mismatch.outboundsJson = outboundsOf({QStringLiteral("m1")});  // two nodes, one node outbound
  SubscriptionSource notArray = sourceWith(QStringLiteral("N"), QStringLiteral("https://n.example/s"), {QStringLiteral("n1")});
  // Valid JSON that is an object rather than an array of outbounds.
  notArray.outboundsJson = QStringLiteral("{\"outbounds\":[]}");
  // Outbounds text with no nodes listed.
  SubscriptionSource textOnly = sourceWith(QStringLiteral("T"), QStringLiteral("https://t.example/s"), {});
  textOnly.outboundsJson = outboundsOf({QStringLiteral("t1")});
  SubscriptionSource nodesOnly = sourceWith(QStringLiteral("O"), QStringLiteral("https://o.example/s"), {QStringLiteral("o1")});
  // Nodes listed with no outbounds text.
  nodesOnly.outboundsJson.reset();
  // No nodes and no text agree with each other, so this source is kept exactly as stored.
  const SubscriptionSource empty = sourceWith(QStringLiteral("E"), QStringLiteral("https://e.example/s"), {});
  const SubscriptionSource first = sourceWith(QStringLiteral("D"), kUrlB, {QStringLiteral("香港 1"), QStringLiteral("x")});
  // Same id as `first`, and a node tag that `first` already has; a direct outbound in between.
  SubscriptionSource second = sourceWith(QStringLiteral("D"), kUrlC, {QStringLiteral("香港 1"), QStringLiteral("y")});
  // A direct outbound is inserted at index 1. It is not a node, so node positions in the text no
  // longer match raw array indexes.
  nlohmann::json outbounds = nlohmann::json::parse(second.outboundsJson->toStdString());
  outbounds.insert(outbounds.begin() + 1, nlohmann::json{{"type", "direct"}, {"tag", "direct"}});
  second.outboundsJson = QString::fromStdString(outbounds.dump());
  state.subscriptions = {mismatch, notArray, textOnly, nodesOnly, empty, first, second};
  state.selectedTag = QStringLiteral("gone");
  seed(state);

  auto repo = makeRepository();
  EXPECT_EQ(run(repo->load()), SubscriptionLoadReport{});
  const SubscriptionsSnapshot s = repo->snapshot();
  // No source is dropped; the four damaged ones keep their place and their other fields but lose
  // both their nodes and their text.
  ASSERT_EQ(s.sources.size(), 7);
  for (int i : {0, 1, 2, 3}) {
    EXPECT_TRUE(s.sources[i].nodes.isEmpty()) << i;
    EXPECT_FALSE(s.sources[i].outboundsJson) << i;
    EXPECT_EQ(s.sources[i].url, state.subscriptions[i].url) << i;  // everything else kept
  }
  EXPECT_EQ(s.sources[4], empty);
  EXPECT_EQ(s.sources[5], first);
  // The later of the two sources sharing id "D" gets a new id, and the first keeps "D".
  EXPECT_NE(s.sources[6].id, QStringLiteral("D"));
  EXPECT_EQ(s.sources[6].url, kUrlC);
  EXPECT_EQ(s.sources[6].outboundsJson, second.outboundsJson);
  // The duplicate tag is renamed only in the node entries, by appending " (2)"; displayName keeps
  // the original. The outbounds text itself is left unchanged.
  EXPECT_EQ(tagsOf(s.sources[6].nodes), (QStringList{QStringLiteral("香港 1 (2)"), QStringLiteral("y")}));
  EXPECT_EQ(s.sources[6].nodes[0].displayName, QStringLiteral("香港 1"));

  // Merged entries line up with the node outbounds of the merged text by position.
  EXPECT_EQ(tagsOf(s.merged.entries),
            (QStringList{QStringLiteral("香港 1"), QStringLiteral("x"), QStringLiteral("香港 1 (2)"), QStringLiteral("y")}));
  // Collects the tags of the non-direct outbounds in the merged text. They still show "香港 1"
  // twice, so entries match outbounds by position and not by tag.
  const auto merged = nlohmann::json::parse(s.merged.outboundsJson->toStdString());
  QStringList nodeTags;
  for (const auto& o : merged) {
    if (o["type"] != "direct") nodeTags.append(QString::fromStdString(o["tag"].get<std::string>()));
  }
  EXPECT_EQ(nodeTags, (QStringList{QStringLiteral("香港 1"), QStringLiteral("x"), QStringLiteral("香港 1"), QStringLiteral("y")}));
  // Five outbounds: four nodes from the two valid "D" sources plus the inserted direct one.
  EXPECT_EQ(merged.size(), 5u);

  // The stored tag "gone" matches no entry, so the selection becomes the first entry's tag.
  EXPECT_EQ(s.selectedTag, QStringLiteral("香港 1"));  // the stored one is gone: the first connectable entry
  // All four damaged sources produce a single warning that carries their count.
  EXPECT_EQ(logLines(LogLevel::warn), QStringList{QStringLiteral("部分订阅的线路数据损坏，已清空，更新订阅即可恢复。（4 份）")});
  EXPECT_TRUE(logLines(LogLevel::info).contains(QStringLiteral("读盘：7 份订阅，合并 4 条线路")));
  // Loading saves nothing by itself.
  EXPECT_EQ(store->updates, 0);
}

// Uses a catalog of 4000 nodes; the assertion guarantees the outbounds text is longer than 262144
// characters.
TEST_F(RepositoryTest, LongOutboundTextsAreCountedOffTheLoop) {
  QStringList names;
  for (int i = 0; i < 4000; ++i) names.append(QStringLiteral("节点 %1").arg(i));
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, names)};
  ASSERT_GT(state.subscriptions[0].outboundsJson->size(), 262144);
  // It has one node fewer than the shared text has outbounds (3999 against 4000), so load empties
  // it the same way as the mismatch source above.
  SubscriptionSource broken = sourceWith(QStringLiteral("B"), kUrlB, names.mid(1));
  broken.outboundsJson = state.subscriptions[0].outboundsJson;  // one outbound more than nodes
  state.subscriptions.append(broken);
  seed(state);
  auto repo = makeRepository();
  run(repo->load());
  EXPECT_EQ(repo->snapshot().merged.entries.size(), 4000);
  EXPECT_TRUE(repo->snapshot().sources[1].nodes.isEmpty());
  // catalogCount is static and can be called on the stored text directly; it finds all 4000 node
  // outbounds.
  EXPECT_EQ(DefaultSubscriptionRepository::catalogCount(*state.subscriptions[0].outboundsJson), 4000);
}

TEST_F(RepositoryTest, CatalogCountAndMergeOfOutboundTexts) {
  using R = DefaultSubscriptionRepository;
  // Two of the four entries count. An array of non-objects, a bare object and unparsable text all
  // give nullopt, while an empty array gives 0.
  EXPECT_EQ(R::catalogCount(QStringLiteral(R"([{"type":"trojan"},{"type":"Direct"},{"type":"selector"},{}])")), 2);
  EXPECT_EQ(R::catalogCount(QStringLiteral("[1,2]")), std::nullopt);
  EXPECT_EQ(R::catalogCount(QStringLiteral("{}")), std::nullopt);
  EXPECT_EQ(R::catalogCount(QStringLiteral("not json")), std::nullopt);
  EXPECT_EQ(R::catalogCount(QStringLiteral("[]")), 0);

  // An empty list gives nullopt, and a single text comes back byte for byte, whitespace included.
  EXPECT_EQ(R::mergeOutboundArrays({}), std::nullopt);
  const QString one = QStringLiteral(" [ {\"a\":1} ]\n");
  EXPECT_EQ(R::mergeOutboundArrays({one}), one);
  // Empty arrays are skipped; when only one non-empty array remains, it is returned unchanged.
  EXPECT_EQ(R::mergeOutboundArrays({QStringLiteral("[]"), QStringLiteral("[{\"a\":1}, {\"b\":2}]")}),
            QStringLiteral("[{\"a\":1}, {\"b\":2}]"));
  // With two or more non-empty arrays, each array's trimmed body is joined with "," inside a fresh
  // pair of brackets. In this example " [ {\"a\":1} ] " and "[{\"b\":2}]" become
  // "[{\"a\":1},{\"b\":2}]".
  EXPECT_EQ(R::mergeOutboundArrays({QStringLiteral(" [ {\"a\":1} ] "), QStringLiteral("[ ]"), QStringLiteral("[{\"b\":2}]")}),
            QStringLiteral("[{\"a\":1},{\"b\":2}]"));
}

TEST_F(RepositoryTest, AnUnreadableFileIsReportedAndTheRepositoryStartsEmpty) {
  // Writes garbage to the real store's state file so that the file cannot be decoded.
  QFile file(realStore->statePath());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("garbage that is no state file");
  file.close();
  auto repo = makeRepository();
  // A report of true marks the file as unreadable. The repository still loads, with an empty list.
  EXPECT_EQ(run(repo->load()), SubscriptionLoadReport{true});
  EXPECT_TRUE(repo->snapshot().sources.isEmpty());
  ASSERT_EQ(logLines(LogLevel::error).size(), 2);  // the store's own line and ours
  EXPECT_TRUE(logLines(LogLevel::error)[1].startsWith(QStringLiteral("状态文件解不开，已改名留存，从空状态开始（")));
  // Saving works after an unreadable load; the add writes a new state that can be read back.
  repo->add(QString(), kUrlA);
  settle();
  EXPECT_EQ(savedState().subscriptions.size(), 1);
}

// ---- the key store as it is ---------------------------------------------------------------------

TEST_F(RepositoryTest, AKeyStoreThatCannotAnswerAtLoadLeavesTheFileIntact) {
  // Runs once with a key store that stays busy and once with one that refuses. In both cases load
  // must not touch the existing encrypted file.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refusing" : "busy");
    QTemporaryDir here;
    ScriptedKeyStore keyStore;
    RecordingLog quiet;
    {
      // The writer lives in its own scope, so its valid file is complete before the second store
      // reads it.
      EncryptedFileStateStore writer(here.path(), keyStore, quiet, scheduler);
      PersistedState state;
      state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, {QStringLiteral("a1")})};
      // The transform ignores the current state and returns the prepared one.
      run(writer.update([state](const PersistedState&) { return state; }));
    }
    QFile file(here.filePath(QStringLiteral("state.json.enc")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    // The busy case scripts many busy reads and no refusal; the refusing case scripts no busy
    // reads and refuses.
    keyStore.busyReads = refuse ? 0 : 100;
    keyStore.refuse = refuse;
    RecordingLog repoLog;
    EncryptedFileStateStore fileStore(here.path(), keyStore, repoLog, scheduler);
    DefaultSubscriptionRepository repo(fileStore, fetcher, parser, repoLog, scheduler);
    // A report of false: the file was not found unreadable, only not read this time, so it was
    // neither renamed nor replaced.
    EXPECT_EQ(run(repo.load()), SubscriptionLoadReport{false});
    EXPECT_TRUE(repo.snapshot().sources.isEmpty());
    EXPECT_TRUE(repoLog.messages(LogLevel::error)
                    .last()
                    .startsWith(QStringLiteral("状态文件这次没能读出，原文件未动，下次启动再试（")));
    // Both adds try to save and both fail with StateFileException. The wait ends when the second
    // error line appears, and then the file bytes are compared with the original.
    repo.add(QString(), kUrlB);
    repo.add(QString(), kUrlC);
    pumpUntil(scheduler, [&] { return repoLog.messages(LogLevel::error).filter(QStringLiteral("订阅落盘失败")).size() == 2; });
    EXPECT_EQ(repoLog.messages(LogLevel::error).filter(QStringLiteral("订阅落盘失败")),
              (QStringList{QStringLiteral("订阅落盘失败：StateFileException"),
                           QStringLiteral("订阅落盘失败：StateFileException")}));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
  }
}

// Only the first write meets a busy key store. That save fails and leaves no file; the next add
// writes both URLs, so the first change is kept in memory and saved later.
TEST_F(RepositoryTest, ABusyKeyStoreAtTheFirstWriteFailsThatSaveOnly) {
  auto repo = makeRepository();
  run(repo->load());
  // Two busy reads, so the store's attempt with the replacement key name is refused as well.
  keys.busyReads = 2;  // the store also tries a replacement key name
  repo->add(QString(), kUrlA);
  settle();
  EXPECT_EQ(logLines(LogLevel::error), QStringList{QStringLiteral("订阅落盘失败：SecureKeyStoreBusyException")});
  EXPECT_TRUE(fileBytes().isEmpty());
  repo->add(QString(), kUrlB);
  settle();
  EXPECT_EQ(urlsOf(savedState().subscriptions), (QStringList{kUrlA, kUrlB}));
}

// ---- saving -------------------------------------------------------------------------------------

// Every change of the sources or the selection whose save fails stays on screen, is reported in
// the snapshot with its reason, and is written by the retry once the store can write again.
TEST_F(RepositoryTest, AFailedSaveIsReportedKeptAndWrittenWhenTheStoreCanAgain) {
  // One change, and what the file must hold once the store can write again.
  struct Case {
    const char* name;
    std::function<void(DefaultSubscriptionRepository&)> change;
    std::function<void(const PersistedState&)> expectSaved;
  };
  const QList<Case> cases = {
      {"add", [](DefaultSubscriptionRepository& r) { r.add(QStringLiteral("新的"), kUrlC); },
       [](const PersistedState& s) { EXPECT_EQ(urlsOf(s.subscriptions), (QStringList{kUrlA, kUrlB, kUrlC})); }},
      {"edit", [](DefaultSubscriptionRepository& r) { r.edit(QStringLiteral("A"), QStringLiteral("改名"), kUrlA); },
       [](const PersistedState& s) { EXPECT_EQ(s.subscriptions[0].customName, QStringLiteral("改名")); }},
      {"remove", [](DefaultSubscriptionRepository& r) { detach(r.remove(QStringLiteral("B"))); },
       [](const PersistedState& s) { EXPECT_EQ(urlsOf(s.subscriptions), QStringList{kUrlA}); }},
      {"select", [](DefaultSubscriptionRepository& r) { r.select(QStringLiteral("b1")); },
       [](const PersistedState& s) { EXPECT_EQ(s.selectedTag, QStringLiteral("b1")); }},
      {"frequency", [](DefaultSubscriptionRepository& r) { r.setFrequency(QStringLiteral("B"), 6); },
       [](const PersistedState& s) { EXPECT_EQ(s.subscriptions[1].frequencyHours, 6); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir here;
    EncryptedFileStateStore fileStore(here.path(), keys, log, scheduler);
    // Wraps the real file store so that updates can be made to fail and can be counted.
    ObservedStore failing(fileStore);
    const PersistedState state = twoSources(kUrlA, kUrlB);
    seed(state, here.path());
    const auto saved = [&] { return savedState(here.path()); };
    DefaultSubscriptionRepository repo(failing, fetcher, parser, log, scheduler);
    run(repo.load());
    // Clears the load's log lines, so the error check below sees only the failed save.
    log.lines.clear();

    // An ENOSPC failure is reported as diskFull with no detail text.
    failing.failUpdates = std::make_exception_ptr(StateFileException(QStringLiteral("No space left on device"), ENOSPC));
    c.change(repo);
    const SubscriptionsSnapshot shown = repo.snapshot();
    // Waits until no update is in flight and the failure has reached the snapshot.
    pumpUntil(scheduler, [&] { return failing.pending == 0 && repo.snapshot().unsaved.has_value(); });
    EXPECT_EQ(repo.snapshot().unsaved, (StorageFailure{StorageFailureKind::diskFull, {}}));
    EXPECT_EQ(repo.snapshot().sources, shown.sources);  // what the screen shows stays
    EXPECT_EQ(repo.snapshot().selectedTag, shown.selectedTag);
    // The file still holds the seeded state; nothing partial was written.
    EXPECT_EQ(saved(), state);
    EXPECT_EQ(log.messages(LogLevel::error), QStringList{QStringLiteral("订阅落盘失败：StateFileException")});

    // Still failing: the retry fails too and the report stays.
    scheduler.advance(DefaultSubscriptionRepository::kSaveRetry);
    pumpUntil(scheduler, [&] { return failing.pending == 0; });
    EXPECT_EQ(failing.updates, 2);
    EXPECT_TRUE(repo.snapshot().unsaved.has_value());

    // With the fault cleared, the next retry writes the change and clears unsaved.
    failing.failUpdates = nullptr;
    scheduler.advance(DefaultSubscriptionRepository::kSaveRetry);
    pumpUntil(scheduler, [&] { return failing.pending == 0 && !repo.snapshot().unsaved; });
    EXPECT_EQ(repo.snapshot().unsaved, std::nullopt);
    c.expectSaved(saved());
    log.lines.clear();
  }
}

// After a failed save the repository tells what the file lacks, and saves once more when asked.
TEST_F(RepositoryTest, AFailedSaveTellsWhatTheFileLacksAndIsSavedAgainOnRequest) {
  // Adds mark the sources as missing from the file and selects mark the selection, each in its own
  // flag of UnsavedSubscriptionData.
  struct Case {
    const char* name;
    std::function<void(DefaultSubscriptionRepository&)> change;
    UnsavedSubscriptionData lacks;
  };
  const QList<Case> cases = {
      {"add", [](DefaultSubscriptionRepository& r) { r.add(QString(), kUrlC); }, {true, false}},
      {"select", [](DefaultSubscriptionRepository& r) { r.select(QStringLiteral("b1")); }, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir here;
    EncryptedFileStateStore fileStore(here.path(), keys, log, scheduler);
    ObservedStore failing(fileStore);
    const PersistedState state = twoSources(kUrlA, kUrlB);
    seed(state, here.path());
    const auto saved = [&] { return savedState(here.path()); };
    DefaultSubscriptionRepository repo(failing, fetcher, parser, log, scheduler);
    run(repo.load());
    EXPECT_EQ(repo.unsavedData(), UnsavedSubscriptionData{});
    failing.failUpdates = std::make_exception_ptr(StateFileException(QStringLiteral("No space left on device"), ENOSPC));
    c.change(repo);
    pumpUntil(scheduler, [&] { return failing.pending == 0 && repo.snapshot().unsaved.has_value(); });
    EXPECT_EQ(repo.unsavedData(), c.lacks);

    // Still refused: the save asked for is tried, and the file still lacks the same.
    const int updates = failing.updates;
    // saveAgain tries straight away instead of waiting for the retry timer, costing one update per
    // call even when it fails.
    run(repo.saveAgain());
    EXPECT_EQ(failing.updates, updates + 1);
    EXPECT_EQ(repo.unsavedData(), c.lacks);

    failing.failUpdates = nullptr;
    run(repo.saveAgain());
    EXPECT_EQ(repo.snapshot().unsaved, std::nullopt);
    EXPECT_EQ(repo.unsavedData(), UnsavedSubscriptionData{});
    EXPECT_EQ(saved().subscriptions, repo.snapshot().sources);
    EXPECT_EQ(saved().selectedTag, repo.snapshot().selectedTag);
    // Nothing failed: nothing to save again.
    run(repo.saveAgain());
    EXPECT_EQ(failing.updates, updates + 2);
  }
}

// A listener that fails while a failed save is published has no caller to tell: the log keeps it.
TEST_F(RepositoryTest, AListenerFailingOnAFailedSaveIsLogged) {
  // The listener throws only for snapshots that carry a save failure, so the add itself succeeds.
  // The throw happens during the asynchronous failure publish, and the repository logs it with the
  // exception's type name.
  auto repo = makeRepository();
  run(repo->load());
  auto listening = repo->changes([](const SubscriptionsSnapshot& s) {
    if (s.unsaved) throw std::runtime_error("listener broke");
  });
  store->failUpdates = std::make_exception_ptr(StateFileException(QStringLiteral("No space left on device"), ENOSPC));
  repo->add(QString(), kUrlA);
  settle();
  EXPECT_TRUE(repo->snapshot().unsaved.has_value());
  EXPECT_TRUE(logLines(LogLevel::error).contains(QStringLiteral("订阅变化通知失败：runtime_error")))
      << logLines(LogLevel::error).join(u'\n').toStdString();
}

// A failure the screens cannot name is told there as a write that failed; the store's own words
// go to the log.
TEST_F(RepositoryTest, AFailureOfNoKnownKindKeepsItsOwnWordsForTheLog) {
  // The failure a case injects, the unsaved report it must produce, and the single error line it
  // must log.
  struct Case {
    const char* name;
    std::exception_ptr error;
    StorageFailure unsaved;
    QString logLine;
  };
  // An errno other than ENOSPC becomes kind other with the store's message as detail, and the log
  // line adds that message in parentheses. An exception of another type becomes kind other with
  // its type name, which is all the log line shows.
  const QList<Case> cases = {
      {"errno", std::make_exception_ptr(StateFileException(QStringLiteral("Input/output error"), EIO)),
       {StorageFailureKind::other, QStringLiteral("Input/output error")},
       QStringLiteral("订阅落盘失败：StateFileException（Input/output error）")},
      {"folder", std::make_exception_ptr(StateFileException(QStringLiteral("无法创建目录 /s"), ENOENT)),
       {StorageFailureKind::other, QStringLiteral("无法创建目录 /s")},
       QStringLiteral("订阅落盘失败：StateFileException（无法创建目录 /s）")},
      {"type", std::make_exception_ptr(std::logic_error("broken")), {StorageFailureKind::other, QStringLiteral("logic_error")},
       QStringLiteral("订阅落盘失败：logic_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir here;
    EncryptedFileStateStore fileStore(here.path(), keys, log, scheduler);
    ObservedStore failing(fileStore);
    DefaultSubscriptionRepository repo(failing, fetcher, parser, log, scheduler);
    run(repo.load());
    log.lines.clear();

    failing.failUpdates = c.error;
    repo.add(QString(), kUrlA);
    pumpUntil(scheduler, [&] { return failing.pending == 0 && repo.snapshot().unsaved.has_value(); });
    EXPECT_EQ(repo.snapshot().unsaved, c.unsaved);
    EXPECT_EQ(log.messages(LogLevel::error), QStringList{c.logLine});
  }
}

// A session whose writing is off never saves: the report says so and nothing retries.
TEST_F(RepositoryTest, ASaveRefusedForTheWholeSessionIsReportedWithoutRetries) {
  // The third constructor argument marks writing as off for the whole session. The repository
  // reports writesOff and schedules no retries: after four retry intervals only the first update
  // was attempted.
  auto repo = makeRepository();
  run(repo->load());
  store->failUpdates = std::make_exception_ptr(
      StateFileException(QStringLiteral("状态文件这次没能读出（或解不开又没能改名留存），本次不写盘"), 0, true));
  repo->add(QString(), kUrlA);
  settle();
  EXPECT_EQ(repo->snapshot().unsaved, (StorageFailure{StorageFailureKind::writesOff, {}}));
  EXPECT_EQ(urlsOf(repo->snapshot().sources), QStringList{kUrlA});
  scheduler.advance(DefaultSubscriptionRepository::kSaveRetry * 4);
  settle();
  EXPECT_EQ(store->updates, 1);
}

// The repository's line tells what the store did with the unreadable file.
TEST_F(RepositoryTest, TheUnreadableLineFollowsWhetherTheFileWasSetAside) {
  // Runs once where the unreadable file can be renamed aside and once where renaming is blocked.
  // Both the store's error line and the repository's error line must say which of the two
  // happened.
  for (const bool renamable : {true, false}) {
    SCOPED_TRACE(renamable ? "set aside" : "rename failed");
    QTemporaryDir here;
    QFile file(here.filePath(QStringLiteral("state.json.enc")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("garbage that is no state file");
    file.close();
    // An immutable directory refuses the rename, even to root.
    std::optional<test_support::ImmutablePath> locked;
    if (!renamable) {
      locked.emplace(here.path());
      // Skips the case when the immutable flag cannot be set, since the rename would then succeed.
      MOVARO_SKIP_WITHOUT(locked->active(), "the immutable flag (chattr +i as root)");
    }
    RecordingLog lines;
    EncryptedFileStateStore fileStore(here.path(), keys, lines, scheduler);
    DefaultSubscriptionRepository repo(fileStore, fetcher, parser, lines, scheduler);
    EXPECT_EQ(run(repo.load()), SubscriptionLoadReport{true});
    const QStringList errors = lines.messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0].contains(QStringLiteral("已改名留存")), renamable) << errors[0].toStdString();
    EXPECT_EQ(errors[1].contains(QStringLiteral("已改名留存")), renamable) << errors[1].toStdString();
    EXPECT_EQ(errors[1].contains(QStringLiteral("改名失败，原文件未动")), !renamable) << errors[1].toStdString();
  }
}


// While the store holds the first update, further changes fold into it instead of queueing more
// writes. Once the hold opens, a single transform writes their combined result.
TEST_F(RepositoryTest, ChangesBeforeTheStoreTakesTheDataShareOneWrite) {
  auto repo = makeRepository();
  run(repo->load());
  store->holdUpdates = std::make_shared<Hold>();
  const QString a = repo->add(QString(), kUrlA);
  repo->add(QString(), kUrlB);
  repo->setAutoUpdate(a, false);
  repo->edit(a, QStringLiteral("名字"), kUrlA);
  // Removing an unknown id completes at once, even while a save is held.
  Running<void> removal(repo->remove(QStringLiteral("nope")));
  EXPECT_TRUE(removal.done());
  EXPECT_EQ(store->updates, 1);
  store->holdUpdates->open();
  settle();
  EXPECT_EQ(store->transforms, 1);
  PersistedState saved = savedState();
  EXPECT_EQ(saved.subscriptions, repo->snapshot().sources);

  // A change after the store took the data writes again.
  repo->setFrequency(a, 12);
  settle();
  EXPECT_EQ(store->updates, 2);
  EXPECT_EQ(savedState().subscriptions[0].frequencyHours, 12);
}

// Destroying the repository while its save is held does not lose the save. The single transform
// still writes both adds and logs no error.
TEST_F(RepositoryTest, ASaveQueuedWhenTheRepositoryGoesAwayStillWritesItsLastState) {
  auto repo = makeRepository();
  run(repo->load());
  store->holdUpdates = std::make_shared<Hold>();
  repo->add(QString(), kUrlA);
  repo->add(QString(), kUrlB);
  repo.reset();
  store->holdUpdates->open();
  settle();
  EXPECT_EQ(store->transforms, 1);
  EXPECT_EQ(urlsOf(savedState().subscriptions), (QStringList{kUrlA, kUrlB}));
  EXPECT_TRUE(logLines(LogLevel::error).isEmpty());
}

// Saves replace only the repository's own fields. The user rules and the fetch revision read at
// load are written back unchanged.
TEST_F(RepositoryTest, SavesKeepTheRulesAndRevisionAsStored) {
  PersistedState state;
  state.userRules = {UserRule{QStringLiteral("r1"), QStringLiteral("x.example"), UserRuleAction::direct}};
  state.subscriptionFetchRevision = 1;
  seed(state);
  auto repo = makeRepository();
  run(repo->load());
  repo->add(QString(), kUrlA);
  settle();
  const PersistedState saved = savedState();
  EXPECT_EQ(saved.userRules, state.userRules);
  EXPECT_EQ(saved.subscriptionFetchRevision, 1);
  EXPECT_EQ(saved.subscriptions.size(), 1);
}

// ---- the emission guard -------------------------------------------------------------------------

TEST_F(RepositoryTest, NestedCommitsAreDeliveredOneAfterAnotherNewestLast) {
  // A listener that commits from inside a delivery does not cause nested delivery. Queued commits
  // are delivered after the current round, and only the newest state is delivered, so the interim
  // frequency of 12 is never heard.
  auto repo = makeRepository();
  run(repo->load());
  const QString a = repo->add(QString(), kUrlA);
  int depth = 0;
  int maxDepth = 0;
  QList<int> firstHeard, secondHeard;
  auto first = repo->changes([&](const SubscriptionsSnapshot& s) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    firstHeard.append(s.sources[0].frequencyHours);
    // A listener that reacts to a change by making two more.
    if (s.sources[0].frequencyHours == 6) {
      repo->setFrequency(a, 12);
      repo->setFrequency(a, 48);
    }
    --depth;
  });
  auto second = repo->changes([&](const SubscriptionsSnapshot& s) { secondHeard.append(s.sources[0].frequencyHours); });
  repo->setFrequency(a, 6);
  EXPECT_EQ(maxDepth, 1);
  EXPECT_EQ(firstHeard, (QList<int>{6, 48}));
  EXPECT_EQ(secondHeard, (QList<int>{6, 48}));
  EXPECT_EQ(repo->snapshot().sources[0].frequencyHours, 48);
}

// When a listener throws, the exception leaves add, but the source is already committed. The
// delivery guard is reset, so the next add is delivered and both sources are saved.
TEST_F(RepositoryTest, AListenersFailureReachesTheOperationAndTheGuardIsReset) {
  auto repo = makeRepository();
  run(repo->load());
  bool fail = true;
  int heard = 0;
  auto listening = repo->changes([&](const SubscriptionsSnapshot&) {
    ++heard;
    if (std::exchange(fail, false)) throw std::runtime_error("listener broke");
  });
  EXPECT_THROW(repo->add(QString(), kUrlA), std::runtime_error);
  EXPECT_EQ(repo->snapshot().sources.size(), 1);
  repo->add(QString(), kUrlB);  // delivered again: the guard was reset
  EXPECT_EQ(heard, 2);
  settle();
  EXPECT_EQ(urlsOf(savedState().subscriptions), (QStringList{kUrlA, kUrlB}));
}

// ---- races with the first load ------------------------------------------------------------------

TEST_F(RepositoryTest, AChangeBeforeLoadIsMergedAndNothingIsWrittenBeforehand) {
  // Adds made before load are kept in memory and not written. On load, a pre-load source whose URL
  // is already stored is dropped in favor of the stored one, a new URL is appended with the id it
  // was given, and the merge is saved in one update.
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, {QStringLiteral("a1")})};
  state.selectedTag = QStringLiteral("a1");
  seed(state);
  const QByteArray before = fileBytes();

  auto repo = makeRepository();
  const QString dup = repo->add(QStringLiteral("same URL"), kUrlA);
  const QString b = repo->add(QString(), kUrlB);
  settle();
  EXPECT_EQ(store->updates, 0);
  EXPECT_EQ(fileBytes(), before);

  run(repo->load());
  settle();
  const SubscriptionsSnapshot s = repo->snapshot();
  EXPECT_EQ(urlsOf(s.sources), (QStringList{kUrlA, kUrlB}));
  EXPECT_EQ(s.sources[0], state.subscriptions[0]);  // the stored version wins
  EXPECT_EQ(s.sources[1].id, b);
  EXPECT_FALSE(repo->snapshot().sourceById(dup));
  EXPECT_EQ(s.selectedTag, QStringLiteral("a1"));
  EXPECT_EQ(store->updates, 1);
  EXPECT_EQ(savedState().subscriptions, s.sources);
  EXPECT_TRUE(logLines(LogLevel::info).contains(QStringLiteral("读盘期间新加的 1 份订阅已合并")));
}

// Changes made while load counts a long outbounds text on a worker must survive the load. A
// pre-load source removed during that time must not come back.
TEST_F(RepositoryTest, ChangesWhileTheCountsRunAreNeitherLostNorBroughtBack) {
  QStringList names;
  for (int i = 0; i < 4000; ++i) names.append(QStringLiteral("节点 %1").arg(i));
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, names)};
  seed(state);

  auto repo = makeRepository();
  const QString b = repo->add(QStringLiteral("B"), kUrlB);
  const QString gone = repo->add(QString(), QStringLiteral("https://gone.example/sub"));
  store->holdAnswer = std::make_shared<Hold>();
  Running<SubscriptionLoadReport> loading(repo->load());
  // The real store answers first; once the repository has the answer it counts the long
  // outbounds text on a worker.
  pump([&] { return store->answered; });
  // Every worker is kept busy until the changes are made, so the count cannot finish first
  // however the threads are scheduled.
  QThreadPool* pool = QThreadPool::globalInstance();
  // Occupies every pool thread: each task signals busy and then blocks on gate, and busy.acquire
  // returns only when all of them are running.
  const int workers = pool->maxThreadCount();
  QSemaphore gate;
  QSemaphore busy;
  for (int i = 0; i < workers; ++i) {
    pool->start([&gate, &busy] {
      busy.release();
      gate.acquire();
    });
  }
  busy.acquire(workers);
  // Opens the gate when the scope ends, so a failing ASSERT does not leave pool threads blocked.
  // Setting workers to 0 after the normal release stops it releasing twice.
  struct OpenGate {
    QSemaphore& gate;
    int workers;
    ~OpenGate() { gate.release(workers); }
  } openAtEnd{gate, workers};
  store->holdAnswer->open();
  ASSERT_FALSE(loading.done());

  // These three changes happen while the count is still blocked, so the load must merge them into
  // the list it loaded.
  const QString c = repo->add(QString(), kUrlC);
  repo->edit(b, QStringLiteral("B 改名"), kUrlB);
  Running<void> removal(repo->remove(gone));
  EXPECT_FALSE(removal.done());  // waits for the load
  gate.release(workers);
  openAtEnd.workers = 0;
  pump([&] { return loading.done() && removal.done(); });
  EXPECT_FALSE(loading.error());
  settle();

  const SubscriptionsSnapshot s = repo->snapshot();
  // "gone" was added before load and removed during the count; it stays removed, and the rename of
  // B is kept.
  EXPECT_EQ(urlsOf(s.sources), (QStringList{kUrlA, kUrlB, kUrlC}));
  EXPECT_EQ(s.sources[1].customName, QStringLiteral("B 改名"));
  EXPECT_EQ(s.sources[2].id, c);
  EXPECT_EQ(s.merged.entries.size(), 4000);
  EXPECT_EQ(savedState().subscriptions, s.sources);
}

// refresh and remove issued before load wait for the stored list instead of failing as unknown
// ids. Nothing is fetched until the load finishes.
TEST_F(RepositoryTest, RefreshAndRemoveBeforeLoadWaitForTheStoredList) {
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, {QStringLiteral("a1")}),
                         sourceWith(QStringLiteral("B"), kUrlB, {QStringLiteral("b1")})};
  seed(state);
  // The scripted body has two lines, which become nodes a2 and a3 when A is refreshed.
  fetcher.body(FetchIdentity::primary, QStringLiteral("a2\na3"));

  auto repo = makeRepository();
  Running<bool> refreshing(repo->refresh(QStringLiteral("A")));
  Running<void> removing(repo->remove(QStringLiteral("B")));
  EXPECT_FALSE(refreshing.done());
  EXPECT_FALSE(removing.done());
  EXPECT_TRUE(fetcher.calls.isEmpty());

  run(repo->load());
  pump([&] { return refreshing.done() && removing.done(); });
  EXPECT_TRUE(refreshing.value());
  settle();
  const PersistedState saved = savedState();
  ASSERT_EQ(saved.subscriptions.size(), 1);
  EXPECT_EQ(tagsOf(saved.subscriptions[0].nodes), (QStringList{QStringLiteral("a2"), QStringLiteral("a3")}));
}

// The listener throws on the first publish, which happens inside load while the pre-load add is
// merged, so load fails. After that, no save reaches the store, and a refresh completes at once
// instead of waiting for a load that will not come.
TEST_F(RepositoryTest, AFailedLoadWritesNothingUntilTheNextStart) {
  PersistedState state;
  state.subscriptions = {sourceWith(QStringLiteral("A"), kUrlA, {QStringLiteral("a1")})};
  seed(state);
  const QByteArray before = fileBytes();

  auto repo = makeRepository();
  repo->add(QString(), kUrlB);  // its save is deferred to the end of the load
  bool fail = true;
  auto listening = repo->changes([&](const SubscriptionsSnapshot&) {
    if (std::exchange(fail, false)) throw std::runtime_error("listener broke");
  });
  EXPECT_THROW(run(repo->load()), std::runtime_error);
  repo->add(QString(), kUrlC);
  Running<bool> refreshing(repo->refresh(QStringLiteral("nope")));  // does not wait forever
  EXPECT_TRUE(refreshing.done());
  settle();
  EXPECT_EQ(store->updates, 0);
  EXPECT_EQ(fileBytes(), before);
  // A single error line is logged, although the store's update was never called.
  EXPECT_EQ(logLines(LogLevel::error), QStringList{QStringLiteral("订阅落盘失败：StateFileException")});
}

}  // namespace
}  // namespace movaro::repository_test
