/*
 * Tests OutboundSubset::select. It takes an outbounds JSON array, the display tags of its nodes
 * and a set of wanted tags. It returns the wanted outbounds plus those their detours reach, in
 * input order, with the matching tags. Detours are matched against a raw name or tag, chains and
 * cycles are followed, and input that cannot be cut safely gives an empty optional.
 * selectOutboundSubset must give the same result from a request struct.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/outbound_subset.h"

namespace movaro {
namespace {

using nlohmann::json;

QSet<QString> wanted(std::initializer_list<const char*> tags) {
  QSet<QString> out;
  for (const char* tag : tags) out.insert(QString::fromUtf8(tag));
  return out;
}

QStringList tags(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* tag : list) out.append(QString::fromUtf8(tag));
  return out;
}

// Parses the subset text, so comparisons ignore formatting.
json parsed(const OutboundSubset& subset) {
  return json::parse(subset.outboundsJson.toStdString());
}

TEST(OutboundSubset, DetourToDirectBringsItAlong) {
  const QString outbounds = QStringLiteral(
      R"([{"type":"ss","tag":"A"},{"type":"direct","tag":"d"},{"type":"ss","tag":"B","detour":"d"}])");
  // The direct outbound d has no display tag, yet B's detour pulls it in, placed before B as in
  // the input.
  const auto subset = OutboundSubset::select(outbounds, tags({"A", "B"}), wanted({"B"}));
  ASSERT_TRUE(subset);
  EXPECT_EQ(parsed(*subset),
            json::parse(R"([{"type":"direct","tag":"d"},{"type":"ss","tag":"B","detour":"d"}])"));
  EXPECT_EQ(subset->tags, tags({"B"}));
}

TEST(OutboundSubset, ChainsAreFollowedInAnyArrayOrderAndCyclesEnd) {
  struct Case {
    const char* name;
    const char* outbounds;
    QStringList allTags;
    QSet<QString> want;
    const char* expected;
    QStringList expectedTags;
  } cases[] = {
      {"chain A->B->C, listed C B A",
       R"([{"type":"ss","tag":"C"},{"type":"ss","tag":"B","detour":"C"},{"type":"ss","tag":"A","detour":"B"},{"type":"ss","tag":"X"}])",
       tags({"C", "B", "A", "X"}), wanted({"A"}),
       R"([{"type":"ss","tag":"C"},{"type":"ss","tag":"B","detour":"C"},{"type":"ss","tag":"A","detour":"B"}])",
       tags({"C", "B", "A"})},
      {"cycle",
       R"([{"type":"ss","tag":"A","detour":"B"},{"type":"ss","tag":"B","detour":"A"},{"type":"ss","tag":"Z"}])",
       tags({"A", "B", "Z"}), wanted({"B"}),
       R"([{"type":"ss","tag":"A","detour":"B"},{"type":"ss","tag":"B","detour":"A"}])", tags({"A", "B"})},
      {"self detour", R"([{"type":"ss","tag":"A","detour":"A"}])", tags({"A"}), wanted({"A"}),
       R"([{"type":"ss","tag":"A","detour":"A"}])", tags({"A"})},
      {"display tags differ from raw names; blank detour ignored",
       R"([{"type":"ss","name":"n1","tag":"t1","detour":"  "},{"type":"ss","name":" ","tag":"t2","detour":"n1"}])",
       tags({"Node 1", "Node 2"}), wanted({"Node 2"}),
       R"([{"type":"ss","name":"n1","tag":"t1","detour":"  "},{"type":"ss","name":" ","tag":"t2","detour":"n1"}])",
       tags({"Node 1", "Node 2"})},
      {"the first outbound keeps a name",
       R"([{"type":"direct","tag":"via"},{"type":"ss","tag":"via"},{"type":"ss","tag":"A","detour":"via"}])",
       tags({"via", "A"}), wanted({"A"}),
       R"([{"type":"direct","tag":"via"},{"type":"ss","tag":"A","detour":"via"}])", tags({"A"})},
      {"unknown wanted tags give an empty subset",
       R"([{"type":"ss","tag":"A"}])",
       tags({"A"}),
       wanted({"Q"}),
       "[]",
       {}},
  };
  // The rows show several rules. The result keeps the input order whatever the chain direction. A
  // cycle or a self detour stops once all its members are in. Display tags follow node position,
  // not raw names. A blank detour is ignored. Of two outbounds sharing a name, a detour reaches
  // the first. A wanted tag that no node carries gives an empty array.
  for (const Case& c : cases) {
    const auto subset = OutboundSubset::select(QString::fromUtf8(c.outbounds), c.allTags, c.want);
    ASSERT_TRUE(subset) << c.name;
    EXPECT_EQ(parsed(*subset), json::parse(c.expected)) << c.name;
    EXPECT_EQ(subset->tags, c.expectedTags) << c.name;
  }
  // An empty wanted set also gives the text "[]" rather than an empty optional.
  const auto empty = OutboundSubset::select(QStringLiteral(R"([{"type":"ss","tag":"A"}])"), tags({"A"}), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->outboundsJson, QStringLiteral("[]"));
}

// Each row must give an empty optional. The cases are a detour naming no outbound (lookups do not
// trim, so " d" misses d), text that is not a JSON array of objects, and more tags than nodes.
TEST(OutboundSubset, UnsafeCutsGiveNone) {
  struct Case {
    const char* name;
    const char* outbounds;
    QStringList allTags;
  } cases[] = {
      {"detour to nowhere", R"([{"type":"ss","tag":"A","detour":"missing"}])", tags({"A"})},
      {"detour with blanks is looked up untrimmed",
       R"([{"type":"direct","tag":"d"},{"type":"ss","tag":"A","detour":" d"}])", tags({"A"})},
      {"not json", "[{", tags({"A"})},
      {"not an array", R"({"type":"ss"})", tags({"A"})},
      {"not objects", R"([1,2])", tags({"A"})},
      {"tag count mismatch", R"([{"type":"ss","tag":"A"}])", tags({"A", "B"})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(OutboundSubset::select(QString::fromUtf8(c.outbounds), c.allTags, wanted({"A"}))) << c.name;
  }
}

TEST(OutboundSubset, RequestFormGivesTheSameResult) {
  const OutboundSubsetRequest request{QStringLiteral(R"([{"type":"ss","tag":"A"},{"type":"ss","tag":"B"}])"),
                                      tags({"A", "B"}), wanted({"B"})};
  // Compares the whole optionals, then the tags of the request form's result on their own.
  EXPECT_EQ(selectOutboundSubset(request),
            OutboundSubset::select(request.outboundsJson, request.tags, request.wanted));
  EXPECT_EQ(selectOutboundSubset(request)->tags, tags({"B"}));
}

}  // namespace
}  // namespace movaro
