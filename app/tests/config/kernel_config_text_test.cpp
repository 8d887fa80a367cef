// The configuration text of a stored catalogue, made without parsing its outbounds, against the
// text of the built object.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "config_fixture.h"
#include "core/config/kernel_config_builder.h"
#include "core/config/kernel_config_target.h"
#include "core/model/failure.h"
#include "core/storage/canonical_json.h"

namespace movaro {
namespace {

using nlohmann::json;

// Targets and purposes crossed by expectSameTextForEveryTarget.
constexpr KernelConfigTarget kTargets[] = {KernelConfigTarget::android, KernelConfigTarget::windowsTun,
                                           KernelConfigTarget::windowsQuick, KernelConfigTarget::macos};
constexpr KernelConfigPurpose kPurposes[] = {KernelConfigPurpose::connect, KernelConfigPurpose::urlTest};

const ControlEndpoint kController{9090, QStringLiteral("s3cret")};

// As a stored catalogue holds it.
QString stored(const std::string& outbounds) {
  // Re-encodes in canonical form, the form in which a stored catalogue's outbounds reach the
  // builder's unparsed path.
  return canonicalJsonEncode(json::parse(outbounds));
}

KernelConfigOptions withOutbounds(const QString& outbounds, QStringList tags,
                                  std::optional<QString> selected = std::nullopt) {
  // Starts from the fixture and replaces outbounds and tags; unless one is given, the selected tag
  // is the last tag, or none when the list is empty.
  KernelConfigOptions options = config_fixture::connectOptions();
  options.outboundsJson = outbounds;
  options.selectedTag = selected ? selected : (tags.isEmpty() ? std::nullopt : std::optional(tags.last()));
  options.tags = std::move(tags);
  return options;
}

// The text, or the failure as "<type> <code> <message>".
std::string textOrFailure(const std::function<QString()>& build) {
  // Turns both results and failures into strings, so one EXPECT_EQ compares success with success,
  // or a failure's type, code and message with the other path's.
  try {
    return build().toStdString();
  } catch (const MovaroFailure& failure) {
    return "failure " + failure.typeName().toStdString() + " " + toName(failure.code()).toStdString() + " " +
           failure.message().toStdString();
  } catch (const std::exception& error) {
    return std::string("error ") + error.what();
  }
}

void expectSameTextForEveryTarget(const KernelConfigOptions& options, const std::string& what) {
  const TargetKernelConfigBuilder builder;
  for (KernelConfigPurpose purpose : kPurposes) {
    for (KernelConfigTarget target : kTargets) {
      // build() makes the text directly, while the second call encodes the built object
      // canonically; for every purpose and target they must agree, including in how they fail.
      const std::string text = textOrFailure([&] { return builder.build(options, kController, purpose, target); });
      const std::string object = textOrFailure(
          [&] { return canonicalJsonEncode(builder.buildObject(options, kController, purpose, target)); });
      EXPECT_EQ(text, object) << what << " " << toName(purpose).toStdString() << "/"
                              << toName(target).toStdString();
    }
  }
}

// True when the builder uses the canonical outbounds text as is for the effective macOS connect
// options; an empty optional means it fell back to parsing. It can also throw, as the mismatched
// catalogues show.
bool takesTheStoredText(const KernelConfigOptions& options) {
  json object;
  return DefaultKernelConfigBuilder()
      .buildObjectWithCanonicalOutbounds(
          TargetKernelConfigBuilder::effectiveOptions(options, KernelConfigPurpose::connect, KernelConfigTarget::macos),
          object)
      .has_value();
}

struct Catalogue {
  const char* name;
  const char* outbounds;
  QStringList tags;
};

TEST(KernelConfigText, StoredCataloguesGiveTheTextOfTheBuiltObject) {
  // A null outbounds means the fixture's catalogue. The others cover renamed and unnamed entries,
  // types that are not nodes, names clashing with the push group, and tags that need JSON
  // escaping. Each must be taken as stored text and match the object path.
  const Catalogue catalogues[] = {
      {"the fixture", nullptr, config_fixture::catalogueTags()},
      {"names before and after the new name",
       R"([{"detour":"d","name":"old","password":"p","tag":"t","type":"trojan","zz":{"b":[1,{"a":null}]}},)"
       R"({"a":1,"type":"vmess"},{"tag":"only"},{"zz":true}])",
       {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")}},
      {"types that are no nodes", R"([{"name":"keep","type":" Direct\n"},{"tag":"b","type":"BLOCK"},)"
                                  R"({"type":"dns"},{"type":5,"tag":"n"},{"type":"selector"},{"type":"urltest"}])",
       {QStringLiteral("n")}},
      {"push group names taken",
       R"([{"name":"apns","type":"direct"},{"tag":"apns-2","type":"block"},{"tag":"x","type":"vmess"}])",
       {QStringLiteral("apns-3")}},
      {"tags that need escaping", R"([{"tag":"a","type":"vmess"},{"tag":"b","type":"vmess"}])",
       {QStringLiteral("say \"hi\"\\"), QStringLiteral("香港 \x01 | 🇭🇰")}},
  };
  for (const Catalogue& c : catalogues) {
    const QString outbounds = c.outbounds ? stored(c.outbounds) : stored(config_fixture::catalogueOutbounds().toStdString());
    const KernelConfigOptions options = withOutbounds(outbounds, c.tags);
    EXPECT_TRUE(takesTheStoredText(options)) << c.name;
    expectSameTextForEveryTarget(options, c.name);
  }
}

TEST(KernelConfigText, RefusedCataloguesFailAsTheBuiltObjectDoes) {
  // Outbounds a, b and c, where b is direct and so not a node, leaving two nodes for the tag lists
  // below.
  const QString two = stored(R"([{"tag":"a","type":"vmess"},{"tag":"b","type":"direct"},{"tag":"c","type":"trojan"}])");
  const Catalogue mismatched[] = {
      {"more tags than nodes", nullptr, {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}},
      {"fewer tags than nodes", nullptr, {QStringLiteral("a")}},
  };
  for (const Catalogue& c : mismatched) {
    const KernelConfigOptions options = withOutbounds(two, c.tags);
    expectSameTextForEveryTarget(options, c.name);
    // A tag count that differs from the node count makes the unparsed path throw instead of
    // falling back.
    EXPECT_THROW(takesTheStoredText(options), KernelConfigException) << c.name;
  }
  // Tags that match but a selected tag outside them, an empty list, and a list with no nodes must
  // fail the same way on both paths.
  expectSameTextForEveryTarget(withOutbounds(two, {QStringLiteral("a"), QStringLiteral("c")}, QStringLiteral("gone")),
                               "selected node not found");
  expectSameTextForEveryTarget(withOutbounds(QStringLiteral("[]"), {}), "empty list");
  expectSameTextForEveryTarget(withOutbounds(QStringLiteral(R"([{"type":"direct"}])"), {}), "no nodes");
  // Texts the scan does not take go the general way, with its failures.
  for (const char* text : {R"([{"tag":"a","type":"vmess"},1])", "[1", "", R"({"tag":"a"})",
                           R"([ {"tag":"a","type":"vmess"} ])", R"([{"type":"vmess","tag":"a"}])"}) {
    const KernelConfigOptions options = withOutbounds(QString::fromUtf8(text), {QStringLiteral("a")});
    EXPECT_FALSE(takesTheStoredText(options)) << text;
    expectSameTextForEveryTarget(options, text);
  }
}

// A large catalogue as the repository stores it, rewritten without being parsed.
TEST(KernelConfigText, LargeStoredCatalogue) {
  json list = json::array({{{"tag", "direct"}, {"type", "direct"}}});
  QStringList tags;
  // 3000 nodes with multi-byte tags, every third one vless, and nested tls objects; the unparsed
  // path must take them and give the object path's text.
  for (int i = 0; i < 3000; ++i) {
    const std::string tag = "🇯🇵 日本 " + std::to_string(i);
    list.push_back({{"tag", tag},
                    {"type", i % 3 == 0 ? "vless" : "trojan"},
                    {"server", "jp-" + std::to_string(i) + ".example.net"},
                    {"server_port", 443 + i},
                    {"tls", {{"enabled", true}, {"alpn", {"h2", "http/1.1"}}}}});
    tags.append(QString::fromStdString(tag));
  }
  const KernelConfigOptions options = withOutbounds(canonicalJsonEncode(list), tags);
  EXPECT_TRUE(takesTheStoredText(options));
  expectSameTextForEveryTarget(options, "3,000 nodes");
}

}  // namespace
}  // namespace movaro
