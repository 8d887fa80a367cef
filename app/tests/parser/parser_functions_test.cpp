/*
 * Tests for the subscription-parsing helpers. They cover turning the engine's JSON answers into
 * nodes, notices and warning lines, reading outbound names without building the value, masking
 * credentials, unwrapping base64 payloads, and running heavy work on a worker. Failures are caught
 * as MovaroFailure through failureOf, and coroutine results are driven to completion with
 * runUntilDone.
 */
#include <gtest/gtest.h>

#include <vector>

#include <QFile>
#include <QThread>
#include <nlohmann/json.hpp>

#include "core/model/apple_text.h"
#include "core/subscription/credential_mask.h"
#include "core/subscription/heavy_work.h"
#include "core/subscription/subscription_parser.h"
#include "support/run_until_done.h"
#include "tests/support/small_stack.h"

namespace movaro {
namespace {

using namespace subscription_parsing;
using test_support::runUntilDone;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Runs the work and returns the MovaroFailure it throws. If nothing is thrown, it records a test
// failure and returns an unknown-code failure, so later checks on the code fail too.
MovaroFailure failureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const MovaroFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no failure";
  return MovaroFailure(FailureCode::unknown);
}

TEST(BuildFullConfigNodes, RefusesAnswersOfTheWrongShape) {
  struct Case {
    const char* answer;
    FailureCode code;
    const char* message;
  };
  // A missing config field or a top level that is not an object is a shape error. An empty
  // outbounds list gets a different no-nodes message from a list whose entries are unusable or are
  // only direct outbounds.
  const Case cases[] = {
      {"{}", FailureCode::kernelOutputShape, "内核返回格式不符（缺少 config 字段），请更新 App。"},
      {"[]", FailureCode::kernelOutputShape, "内核返回格式不符（顶层是JSON 数组，不是 JSON 对象），请更新 App。"},
      {"\"x\"", FailureCode::kernelOutputShape, "内核返回格式不符（顶层是字符串，不是 JSON 对象），请更新 App。"},
      {R"({"config":{"outbounds":[]}})", FailureCode::noNodes, "这份内容里没有可用的线路，请确认粘贴完整。"},
      {R"({"config":{"outbounds":[1]}})", FailureCode::noNodes, "订阅里没有可用线路，多半是套餐到期。"},
      {R"({"config":{"outbounds":[{"type":"direct","name":"d"}]}})", FailureCode::noNodes, "订阅里没有可用线路，多半是套餐到期。"},
  };
  for (const Case& c : cases) {
    const auto failure = failureOf([&] { buildFullConfigNodes(text(c.answer)); });
    EXPECT_EQ(failure.code(), c.code) << c.answer;
    EXPECT_EQ(failure.message(), text(c.message)) << c.answer;
  }
  // Unreadable JSON is a separate code, and its detail begins with the exception name and ends
  // with the offset where reading stopped.
  const auto corrupt = failureOf([] { buildFullConfigNodes(text("{oops")); });
  EXPECT_EQ(corrupt.code(), FailureCode::kernelOutputCorrupt);
  ASSERT_TRUE(corrupt.detail());
  EXPECT_TRUE(corrupt.detail()->startsWith(text("FormatException: "))) << corrupt.detail()->toStdString();
  EXPECT_TRUE(corrupt.detail()->endsWith(text("(offset 2)"))) << corrupt.detail()->toStdString();
  // A number beyond a double: the same failure, not an escaping exception of the reader.
  const auto overflow = failureOf([] { buildFullConfigNodes(text(R"({"config":{"outbounds":[{"mtu":1e999}]}})")); });
  EXPECT_EQ(overflow.code(), FailureCode::kernelOutputCorrupt);
  ASSERT_TRUE(overflow.detail());
  EXPECT_TRUE(overflow.detail()->startsWith(text("FormatException: "))) << overflow.detail()->toStdString();
}

// Four outbounds and four warnings come in. The direct outbound and the unsupported one are left
// out, and the two nodes named A get distinct tags.
TEST(BuildFullConfigNodes, SkipsNamedProxiesRenumbersRepeatsAndKeepsOnlyNodes) {
  const auto built = buildFullConfigNodes(text(R"({"config":{"outbounds":[
      {"type":"vless","name":"A","server":"a","z":1},
      {"type":"direct","name":"DIRECT"},
      {"type":"vless","name":"A","server":"b"},
      {"type":"ssr","name":"Gone"}],
      "proxy-providers":{}},
    "warnings":[
      {"code":"import.node.type_unsupported","path":"proxies/Gone","message":"m"},
      {"code":"import.node.type_unsupported","path":"proxies/"},
      {"code":"other","path":"proxies/A","severity":"info","message":"kept"},
      {"code":5,"path":"proxies/A"}]})"));
  ASSERT_EQ(built.nodes.size(), 2);
  EXPECT_NE(built.nodes[0].tag, built.nodes[1].tag);
  // One notice counts the skipped unsupported node, and another counts the duplicate name that was
  // renumbered.
  EXPECT_EQ(built.notices, (QStringList{text("内核跳过了 1 条线路（协议或字段不支持），已不列出。"),
                                        text("1 个重名线路已自动编号。")}));
  // The kept outbounds are written back with their keys in alphabetical order and with their
  // original names, not the renumbered tags.
  EXPECT_EQ(built.outboundsJson, text(R"([{"name":"A","server":"a","type":"vless","z":1},{"name":"A","server":"b","type":"vless"}])"));
  // A missing severity is shown as warning and a missing message as empty text. The warning whose
  // code is a number is not listed, so four warnings give three lines.
  EXPECT_EQ(built.warnings, (QStringList{text("warning：m（proxies/Gone） [import.node.type_unsupported]"),
                                         text("warning：（proxies/） [import.node.type_unsupported]"),
                                         text("info：kept（proxies/A） [other]")}));
}

// For example, nestedArrays(2) is "[[]]".
std::string nestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The engine hands back what a provider sent, nesting and all; the heavy steps run on workers
// whose stack holds a few thousand levels of recursion at most.
TEST(EngineAnswers, NestingPastTheLimitIsRefusedBeforeAnyRecursiveStep) {
  // The value x sits four levels deep: the top object, config, outbounds and the outbound object.
  const auto fullConfig = [](int levels) {
    return QString::fromStdString(R"({"config":{"outbounds":[{"type":"vless","name":"A","x":)" + nestedArrays(levels) +
                                  "}]},\"warnings\":[]}");
  };
  std::optional<MovaroFailure> failure;
  // Starts as a non-empty value, so a nullopt afterwards proves that outboundTags itself returned
  // none.
  std::optional<QStringList> tags = QStringList{};
  // On a small stack, a recursive reader would overflow at 40000 levels, so both calls must refuse
  // the text before descending into it.
  test_support::onSmallStack([&] {
    try {
      buildFullConfigNodes(fullConfig(40000));
    } catch (const MovaroFailure& f) {
      failure = f;
    }
    // outboundTags gives no names at all for text nested too deeply.
    tags = outboundTags(QString::fromStdString(R"([{"name":"A","x":)" + nestedArrays(40000) + "}]"));
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), FailureCode::kernelOutputCorrupt);
  EXPECT_EQ(failure->detail(), text("FormatException: nesting deeper than 256 levels"));
  EXPECT_EQ(tags, std::nullopt);
  // Four levels above the value: 252 more reach the limit, 253 pass it.
  EXPECT_EQ(buildFullConfigNodes(fullConfig(252)).nodes.size(), 1);
  EXPECT_EQ(failureOf([&] { buildFullConfigNodes(fullConfig(253)); }).code(), FailureCode::kernelOutputCorrupt);
}

// The names are read as the answer is parsed, without building its value: any text gives the
// names its parsed value gives, or none when it is no array of objects.
TEST(EngineAnswers, NamesAreThoseOfTheParsedAnswer) {
  // The cases cover blank and non-string names, non-object elements, nested name members, repeated
  // members, escapes, surrounding whitespace, trailing text, an overflowing number, a trailing
  // comma, truncated text and empty input.
  const char* answers[] = {
      R"([{"name":"A","tag":"t","type":"vmess"},{"name":" ","tag":"T2"},{"name":3,"tag":"x"},{"tag":""},{}])",
      "[{\"name\":\"A\",\"type\":\"trojan\"},{\"tag\":\"B\"}]\n",
      R"([{"name":"say \"hi\"\n","type":"trojan"},{"tag":"香港 01"},{"name":"\u00e9\t"}])",
      R"([{"name":"\u3000","tag":"full-width blank"},{"name":"\t\n","tag":"\u0041"}])",
      R"([{"name":"A"},[1]])",
      R"([{"name":"A"},"B"])",
      R"([{"name":{"name":"inner"},"tag":"outer"},{"a":[{"name":"x"}],"tag":"y"}])",
      "[]",
      "[]\n",
      R"([{"type":"trojan","name":"Node 0","server":"a.example.com","tls":{"enabled":true,"name":"inner"}}])",
      // A later member of the same name replaces an earlier one.
      R"([{"name":"A","name":"B"},{"name":"A","name":1,"tag":"T"},{"name":"A","name":{"x":1}},{"tag":[],"tag":"U"}])",
      R"([ {"name": "A"} ])",
      R"([{"type":"vmess","name":"A"},{"tag":"B","name":""}])",
      R"([{"name":"A","port":1.5}])",
      R"([{"na\u006de":"A","tag":"B"}])",
      R"({"name":"A"})",
      R"("A")",
      "",
      "[{\"name\":\"A\"}",
      R"([{"name":"A"}] x)",
      R"([{"name":"A","port":1e999}])",
      R"([{"name":"A",}])",
      R"([{"name":"A"},{"name":"B"}]   )",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    std::optional<QStringList> expected;
    // The reference result is computed with nlohmann parsing without exceptions, which yields a
    // discarded value when the text is unreadable. outboundTags must agree with this parse,
    // whatever it decides.
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) {
      expected = QStringList{};
      for (const auto& element : parsed) {
        // A single element that is not an object voids the whole list.
        if (!element.is_object()) {
          expected.reset();
          break;
        }
        QString name;
        // For each element, a non-blank string name wins; otherwise a non-blank string tag is
        // used; otherwise the name is empty text.
        for (const char* key : {"name", "tag"}) {
          const auto it = element.find(key);
          if (it == element.end() || !it->is_string()) continue;
          const QString value = QString::fromStdString(it->get<std::string>());
          // AppleText::isBlank decides blankness, so names made only of whitespace, such as an
          // ideographic space or a tab and newline, fall through to the tag.
          if (AppleText::isBlank(value)) continue;
          name = value;
          break;
        }
        expected->append(name);
      }
    }
    EXPECT_EQ(outboundTags(text(answer)), expected);
  }
}

TEST(DecodeKernelWarnings, MasksCredentialsInWarningLines) {
  const auto warnings = nlohmann::json::parse(
      R"([{"code":"c","path":"proxies/x","message":"bad link trojan://hunter2@h.com:1"},{"message":null,"severity":"info"}])");
  // The trojan link's password is masked inside the message. The second entry, with a null message
  // and no code or path, reduces to its severity and the separator.
  EXPECT_EQ(decodeKernelWarnings(warnings),
            (QStringList{text("warning：bad link trojan://〈已隐去〉@h.com:1（proxies/x） [c]"), text("info：")}));
  // An object instead of an array yields no lines.
  EXPECT_TRUE(decodeKernelWarnings(nlohmann::json::object()).isEmpty());
}

TEST(BuildShareLinkNodes, FallsBackOnLinksWhenTheAnswerIsUnreadable) {
  // The first link carries a name in its fragment. The other two have no fragment and differ only
  // in port.
  const QString body = text("vless://id@[::1]:1#A\nvless://id@-bad-:1\nvless://id@-bad-:2\n");
  // When the answer is not JSON, the nodes come from the links themselves: the fragment name is
  // used where there is one, otherwise the default name. The two unnamed nodes still get distinct
  // tags, and a notice is added.
  const auto fromLinks = buildShareLinkNodes(body, text("not json"));
  ASSERT_EQ(fromLinks.nodes.size(), 3);
  EXPECT_EQ(fromLinks.nodes[0].displayName, text("A"));
  EXPECT_EQ(fromLinks.nodes[1].displayName, text("线路"));
  EXPECT_NE(fromLinks.nodes[1].tag, fromLinks.nodes[2].tag);
  EXPECT_EQ(fromLinks.notices, QStringList{text("线路标识读取失败，切换不生效请更新 App。")});

  // With a readable answer, the engine's names are used, trimmed of surrounding spaces; an entry
  // with no name takes its tag. No notice is added.
  const auto named = buildShareLinkNodes(body, text(R"([{"name":"x"},{"name":" Engine "},{"tag":"T"}])"));
  EXPECT_EQ(named.nodes[1].displayName, text("Engine"));
  EXPECT_EQ(named.nodes[2].displayName, text("T"));
  EXPECT_TRUE(named.notices.isEmpty());

  // An answer whose only entry is a direct outbound leaves no nodes, and the call fails with the
  // no-nodes code.
  const auto none = failureOf([&] { buildShareLinkNodes(body, text(R"([{"type":"direct","name":"d"}])")); });
  EXPECT_EQ(none.code(), FailureCode::noNodes);
}

// With the engine's remarks the notice names why the other links were skipped, without secrets
// and at most five of them; without remarks it keeps its general words.
TEST(BuildShareLinkNodes, TheNoticeNamesTheEnginesReasons) {
  // Three links, of which the engine recognises only the trojan one.
  const QString body = text("trojan://a@t.example.com:443#A\nss://x@h.example.com#B\ngopher://c@h.example.com:1#C\n");
  const QString answer = text(R"([{"type":"trojan","name":"A","server":"t.example.com","server_port":443}])");
  struct Case {
    QStringList remarks;
    QString notice;
  };
  // With no remarks the notice keeps its general wording. With remarks, they follow the prefix,
  // joined by "；", with secrets masked. Of seven remarks only the first five are listed, followed
  // by a count of the remaining two (7 − 5).
  const Case cases[] = {
      {{}, text("3 条链接里认出 1 条线路，其余不支持已跳过。")},
      {{text("跳过第 2 行：ss 链接缺少端口"), text("跳过第 3 行：不支持的协议 gopher")},
       text("3 条链接里认出 1 条线路。内核的说明：跳过第 2 行：ss 链接缺少端口；跳过第 3 行：不支持的协议 gopher。")},
      {{text("跳过第 2 行：坏链接 trojan://hunter2@h.com:1")},
       text("3 条链接里认出 1 条线路。内核的说明：跳过第 2 行：坏链接 trojan://〈已隐去〉@h.com:1。")},
      {{text("r1"), text("r2"), text("r3"), text("r4"), text("r5"), text("r6"), text("r7")},
       text("3 条链接里认出 1 条线路。内核的说明：r1；r2；r3；r4；r5；另有 2 条未列出。")},
  };
  for (const Case& c : cases) {
    const auto built = buildShareLinkNodes(body, answer, c.remarks);
    ASSERT_EQ(built.nodes.size(), 1) << c.notice.toStdString();
    EXPECT_EQ(built.nodes[0].displayName, text("A"));
    EXPECT_EQ(built.notices, QStringList{c.notice});
  }
}

// Plain YAML passes through unchanged, its base64 form is decoded once, and text that is not
// base64, such as words with a space, is returned as given.
TEST(ConfigPayload, UnwrapsOneLevelOfBase64) {
  const QString yaml = text("proxies:\n  - {name: a, type: ss}\n");
  EXPECT_EQ(configPayload(yaml), yaml);
  EXPECT_EQ(configPayload(QString::fromLatin1(yaml.toUtf8().toBase64())), yaml);
  EXPECT_EQ(configPayload(text("plain words")), text("plain words"));
}

TEST(MaskCredentials, HidesSecretsAndKeepsTheSentence) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cases mask the base64 user info of an ss link, a vmess payload up to the following space,
  // a bare UUID, query secrets whatever the case of their key, and JSON password values. Text and
  // neighbouring fields without secrets are left as they are.
  const Case cases[] = {
      {"订阅解析失败：ss://YWVzOnB3@h.com:1#x", "订阅解析失败：ss://〈已隐去〉@h.com:1#x"},
      {"vmess://eyJhZGQiOiJ4In0= 不对", "vmess://〈已隐去〉 不对"},
      {"ss://YWVzOnA/Pz8/@h.com:1 坏了", "ss://〈已隐去〉@h.com:1 坏了"},
      {"id b831381d-6324-4d53-ad4f-8cda48b30811 坏了", "id 〈已隐去〉 坏了"},
      {"x?password=abc&sni=a.com&PrivateKey=zz", "x?password=〈已隐去〉&sni=a.com&PrivateKey=〈已隐去〉"},
      {R"({"password": "pw", "server":"s"})", R"({"password": "〈已隐去〉", "server":"s"})"},
      {"没有秘密\n详情：第 3 行", "没有秘密\n详情：第 3 行"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskCredentials(text(c.in)), text(c.out)) << c.in;
}

// Resident anonymous memory of this process in kB, from the kernel's own count.
[[maybe_unused]] long residentAnonKb() {
  // Reads the Linux status file of this process; -1 means it could not be read or has no RssAnon
  // line.
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // mid(8) skips "RssAnon:", which is eight characters, and the first token that follows is the
    // number of kB.
    if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

// Skipped where trimming is not glibc's or under AddressSanitizer. The job frees about 2 MB and
// records the resident size, measured inside the job, and freedMemoryHeld. The resident size
// afterwards must not drop by more than 512 kB, showing that a small amount of freed memory stays
// with the worker.
TEST(RunHeavy, WorkOffTheLoopKeepsALittleFreedMemoryForTheNextJob) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the trimming is glibc's";
#else
  // A small parse-like job: giving its few freed pages back would cost more than they are worth.
  struct Seen {
    long residentKb = 0;
    std::size_t held = 0;
    QStringList kept;  // outlives the measurement: freed, the strings would let the arena shrink
  };
  const auto job = [](const QString&) {
    std::vector<QString> all;
    for (int i = 0; i < 8000; ++i) all.emplace_back(120, QChar(u'a' + i % 26));
    QStringList kept;
    for (std::size_t i = 0; i < all.size(); i += 64) kept.append(all[i]);
    all.clear();
    all.shrink_to_fit();
    return Seen{residentAnonKb(), freedMemoryHeld(), kept};
  };
  // A size one above kHeavyWorkThreshold makes runHeavy run the job on a worker rather than on the
  // calling loop.
  const Seen seen = runUntilDone(runHeavy(kHeavyWorkThreshold + 1, job, QString()));
  ASSERT_GT(seen.residentKb, 0);
  // If freed memory held from earlier tests already exceeds kFreedMemoryKept, the measurement
  // would mean nothing, so the test is skipped.
  if (seen.held > kFreedMemoryKept) GTEST_SKIP() << "earlier work left " << seen.held << " bytes free";
  // About 2 MB freed by the job; a release would give most of it back.
  EXPECT_GT(residentAnonKb(), seen.residentKb - 512);
  // 8000 / 64 = 125 strings are kept.
  EXPECT_EQ(seen.kept.size(), 8000 / 64);
#endif
}

TEST(RunHeavy, WorkOffTheLoopGivesWhatItFreedBackToTheSystem) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the trimming is glibc's";
#else
  // A parse-like job: many short strings, one in 64 kept in the result, the rest freed. Without
  // trimming, the freed ones between the kept ones stay resident in the worker's arena.
  static constexpr int kStrings = 300000;
  static constexpr int kLength = 120;  // about 256 bytes a string: some 75 MB made in all
  const auto job = [](const QString&) {
    std::vector<QString> all;
    all.reserve(kStrings);
    for (int i = 0; i < kStrings; ++i) all.emplace_back(kLength, QChar(u'a' + i % 26));
    QStringList kept;
    for (int i = 0; i < kStrings; i += 64) kept.append(all[static_cast<std::size_t>(i)]);
    return kept;
  };
  const long before = residentAnonKb();
  ASSERT_GT(before, 0);
  const QStringList kept = runUntilDone(runHeavy(kHeavyWorkThreshold + 1, job, QString()));
  // (300000 + 63) / 64 = 4688 kept strings, since index 0 is one of them.
  ASSERT_EQ(kept.size(), (kStrings + 63) / 64);
  // The last kept index is 299999 / 64 * 64 = 299968, and 299968 % 26 = 6, so the last string is
  // made of 'g'.
  EXPECT_EQ(kept.back(), QString(kLength, QChar(u'a' + (kStrings - 1) / 64 * 64 % 26)));
  const long grown = residentAnonKb() - before;
  // 300000 strings × 120 characters × 2 bytes / 1024 ≈ 70312 kB of character data. Less than half
  // of that may still be resident afterwards.
  const long made = static_cast<long>(kStrings) * kLength * 2 / 1024;
  EXPECT_LT(grown, made / 2) << "made " << made << " kB, still resident " << grown << " kB";
#endif
}

TEST(RunHeavy, MovesWorkOffTheLoopAboveTheThreshold) {
  const auto threadOf = [](const QString&) { return QThread::currentThread(); };
  // At exactly the threshold, the work runs on the calling thread; one more moves it to another
  // thread.
  EXPECT_EQ(runUntilDone(runHeavy(kHeavyWorkThreshold, threadOf, QString())), QThread::currentThread());
  EXPECT_NE(runUntilDone(runHeavy(kHeavyWorkThreshold + 1, threadOf, QString())), QThread::currentThread());

  const auto failing = [](const QString&) -> int { throw MovaroFailure(FailureCode::noNodes, text("x")); };
  // A failure thrown inside the job reaches the caller unchanged, both when the job runs inline
  // (size 1) and when it runs on a worker.
  for (qsizetype size : {qsizetype{1}, kHeavyWorkThreshold + 1}) {
    try {
      runUntilDone(runHeavy(size, failing, QString()));
      ADD_FAILURE() << "no failure";
    } catch (const MovaroFailure& failure) {
      EXPECT_EQ(failure.code(), FailureCode::noNodes);
    }
  }
}

}  // namespace
}  // namespace movaro
