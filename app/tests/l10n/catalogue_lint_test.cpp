// The catalogue linter: the real catalogue passes, and each fault planted in a
// copy of it is reported for its language and key.

#include "catalogue_lint.h"

#include <gtest/gtest.h>

#include <functional>

namespace movaro::l10n::lint {
namespace {

// The catalogue is loaded once, on the first call, into a function-local static that every test
// shares. The fault tests copy it before planting a fault, so this shared instance is never
// edited.
const Catalogue& realCatalogue() {
  static const Catalogue c = loadCatalogue(MOVARO_CATALOGUE_DIR);
  return c;
}

// The set of Simplified-only characters is loaded once in the same way. The linter uses it to flag
// Simplified characters in the Traditional Chinese texts.
const SimplifiedCharacters& simplified() {
  static const SimplifiedCharacters s = loadSimplifiedCharacters(MOVARO_OPENCC_ST_CHARACTERS);
  return s;
}

// Returns a reference, so a plant edits the caller's copy in place. at() fails on an unknown
// language instead of quietly adding one.
Json& texts(Catalogue& c, const std::string& lang) {
  return c.languages.at(lang)["texts"];
}

// Each finding becomes its own failure, so a broken catalogue lists every fault rather than
// stopping at the first.
TEST(CatalogueLint, TheRealCatalogueHasNoFinding) {
  const std::vector<Finding> findings = lintCatalogue(realCatalogue(), simplified());
  for (const Finding& f : findings) ADD_FAILURE() << f;
}

// The set stores each character as a UTF-8 string. Characters that the table maps to themselves
// must be absent, or the linter would flag correct Traditional text such as 設 in 設定⋯.
TEST(CatalogueLint, SimplifiedCharactersComeFromTheConversionTable) {
  const SimplifiedCharacters& s = simplified();
  EXPECT_TRUE(s.count("连"));
  EXPECT_TRUE(s.count("设"));
  // Characters that the table keeps as their own Traditional form pass.
  for (const char* c : {"后", "岩", "里", "連", "設", "嵐"}) EXPECT_FALSE(s.count(c)) << c;
}

// One planted case: a name for the generated test, a mutation applied to a copy of the catalogue,
// and the one finding that the mutation must produce.
struct PlantedFault {
  const char* name;
  std::function<void(Catalogue&)> plant;
  Finding expected;
};

// Found by argument-dependent lookup, so gtest prints the case name instead of the raw bytes of
// the std::function.
void PrintTo(const PlantedFault& p, std::ostream* os) {
  *os << p.name;
}

class CatalogueLintFault : public ::testing::TestWithParam<PlantedFault> {};

// Passes only if the expected finding appears exactly, and every finding shares its language and
// key. A plant that spills into other keys therefore fails, while extra findings for the same key
// are allowed.
TEST_P(CatalogueLintFault, IsReportedForItsLanguageAndKey) {
  const PlantedFault& p = GetParam();
  Catalogue c = realCatalogue();
  // The plant must run on the copy before linting, since the shared catalogue itself passes
  // cleanly.
  p.plant(c);
  const std::vector<Finding> findings = lintCatalogue(c, simplified());
  bool found = false;
  for (const Finding& f : findings) {
    // found stays true once set, but the loop keeps going so that every finding is still checked
    // for being unrelated.
    found = found || f == p.expected;
    EXPECT_TRUE(f.language == p.expected.language && f.key == p.expected.key) << "unrelated finding: " << f;
  }
  EXPECT_TRUE(found) << "expected: " << p.expected;
}

// The last argument names each instance after its name field, so names must be unique and contain
// only letters, digits and underscores. The expected key can differ from the planted one:
// SharedTextSplit edits coreCheckSpanHours but expects the finding on coreDurationHours.
INSTANTIATE_TEST_SUITE_P(
    Planted, CatalogueLintFault,
    ::testing::Values(
        PlantedFault{"MissingKey",
                     [](Catalogue& c) { texts(c, "de").erase("homeWait"); },
                     {"de", "homeWait", "missing"}},
        PlantedFault{"FallbackToAnotherLanguage",
                     [](Catalogue& c) { c.languages.at("ko")["fallback"] = "en"; },
                     {"ko", "-", "a language inherits only through extends, no fallback"}},
        PlantedFault{"SwappedPlaceholders",
                     [](Catalogue& c) {
                       // The names and count of placeholders are kept and only their order moves.
                       // The expected finding shows that order is compared as well.
                       texts(c, "fr")["coreCliKilled"] =
                           "Échec de l’appel du noyau : le signal {signal} a arrêté {name}{reasonTail}";
                     },
                     {"fr", "coreCliKilled", "placeholders: the names, count and order of the source"}},
        PlantedFault{"RenamedPlaceholder",
                     [](Catalogue& c) { texts(c, "ko")["updatedAt"] = "{date} 업데이트됨"; },
                     {"ko", "updatedAt", "placeholders: the names, count and order of the source"}},
        PlantedFault{"RussianPluralWithoutFew",
                     [](Catalogue& c) { texts(c, "ru")["serverCount"].erase("few"); },
                     {"ru", "serverCount", "plural: no form few"}},
        PlantedFault{"FrenchPluralWithAFormItLacks",
                     [](Catalogue& c) { texts(c, "fr")["serverCount"]["few"] = "{count} serveurs"; },
                     {"fr", "serverCount", "plural: the language has no form few"}},
        PlantedFault{"JapanesePluralWithForms",
                     [](Catalogue& c) {
                       // CLDR gives Japanese a single plural category, so any map of forms is
                       // flagged, even one whose forms are identical.
                       texts(c, "ja")["serverCount"] = Json{{"one", "{count} 台"}, {"other", "{count} 台"}};
                     },
                     {"ja", "serverCount", "plural: a single text, no choice"}},
        PlantedFault{
            "SelectWithADetailCase",
            [](Catalogue& c) { texts(c, "fr")["coreCoreRefused"]["select"]["port"] = "Le port est occupé."; },
            {"fr", "coreCoreRefused", "a select with only the case other"}},
        PlantedFault{"SimplifiedCharacterInTraditional",
                     [](Catalogue& c) { texts(c, "zh_Hant")["coreCheckQuarantined"] = "连線服務被系統攔下"; },
                     {"zh_Hant", "coreCheckQuarantined", "Simplified character 连"}},
        PlantedFault{"InheritedSimplifiedText",
                     [](Catalogue& c) { texts(c, "zh_Hant").erase("navSettings"); },
                     {"zh_Hant", "navSettings", "Simplified character 设"}},
        PlantedFault{"TraditionalCoreTextInherited",
                     [](Catalogue& c) { texts(c, "zh_Hant").erase("coreWinCanceled"); },
                     {"zh_Hant", "coreWinCanceled", "Traditional Chinese needs a text of its own"}},
        PlantedFault{
            "StrayMiddleDot",
            [](Catalogue& c) { texts(c, "de")["coreWinCanceled"] = "Getrennt · Verbindung beendet."; },
            {"de", "coreWinCanceled", "\" · \" where the source has it"}},
        PlantedFault{"LineFeed",
                     [](Catalogue& c) { texts(c, "es")["coreWinCanceled"] = "Desconectado.\nListo."; },
                     {"es", "coreWinCanceled", "line feed"}},
        PlantedFault{"TextCopiedFromEnglish",
                     [](Catalogue& c) {
                       // Copies the English value itself, so the Spanish text matches the English
                       // text exactly.
                       texts(c, "es")["coreWinBusy"] = c.languages.at("en")["texts"]["coreWinBusy"];
                     },
                     {"es", "coreWinBusy", "the English text"}},
        PlantedFault{"ChineseLeftInKorean",
                     [](Catalogue& c) { texts(c, "ko")["trayDisconnect"] = "연결 断开"; },
                     {"ko", "trayDisconnect", "Chinese characters"}},
        PlantedFault{"MissingFinalStop",
                     [](Catalogue& c) { texts(c, "de")["coreWinCanceled"] = "Getrennt"; },
                     {"de", "coreWinCanceled", "final stop: the source ends a sentence"}},
        PlantedFault{"AbbreviationIsNoStop",
                     [](Catalogue& c) { texts(c, "de")["coreCheckAppsEtc"] = "{apps} und andere."; },
                     {"de", "coreCheckAppsEtc", "final stop: the source has none"}},
        PlantedFault{"GermanEllipsisWithoutBlank",
                     [](Catalogue& c) { texts(c, "de")["commonUpdating"] = "Wird aktualisiert…"; },
                     {"de", "commonUpdating", "de: a blank before \"…\""}},
        PlantedFault{"TraditionalMenuEllipsis",
                     [](Catalogue& c) { texts(c, "zh_Hant")["macMenuSettings"] = "設定…"; },
                     {"zh_Hant", "macMenuSettings", "\"⋯\" in this Traditional menu label"}},
        PlantedFault{"SentencePartInUpperCase",
                     [](Catalogue& c) { texts(c, "en")["coreUnknownReason"] = "Unknown reason"; },
                     {"en", "coreUnknownReason", "a sentence part begins in lower case"}},
        PlantedFault{"ProductNameLost",
                     [](Catalogue& c) { texts(c, "es")["trayOpenApp"] = "Abrir la app"; },
                     {"es", "trayOpenApp", "product name"}},
        PlantedFault{
            "QuitItemNotQuoted",
            [](Catalogue& c) {
              // The text quotes a menu word, yet the expected finding says it does not quote the
              // label quitApp. The quoted word is therefore compared with that key's German text.
              texts(c, "de")["nativeWinCloseHintBody"] =
                  "Die Verbindung bleibt bestehen. Klicke mit der rechten Maustaste und wähle „Beenden“.";
            },
            {"de", "nativeWinCloseHintBody", "quotes the label quitApp"}},
        PlantedFault{
            "RowHalfDiffers",
            [](Catalogue& c) { texts(c, "ru")["coreCheckProxyTimeout"] = "Подключено · Время истекло"; },
            {"ru", "coreCheckProxyTimeout", "the second half reads as coreCheckTimeout"}},
        PlantedFault{"SharedTextSplit",
                     [](Catalogue& c) { texts(c, "es")["coreCheckSpanHours"] = "{hours} horas"; },
                     {"es", "coreDurationHours", "shares one text with coreCheckSpanHours"}},
        PlantedFault{"SeparateTextsMerged",
                     [](Catalogue& c) { texts(c, "pt")["macMenuQuit"] = "Sair do Movaro"; },
                     {"pt", "macMenuQuit", "differs from quitApp"}},
        PlantedFault{"BrazilianPortugueseTakesPortuguese",
                     [](Catalogue& c) { texts(c, "pt_BR")["homeWait"] = "Aguarde"; },
                     {"pt_BR", "homeWait", "pt_BR takes every text from pt"}},
        PlantedFault{"NotificationMarkLost",
                     [](Catalogue& c) {
                       // The quoted name and its placeholder are dropped. The finding refers to
                       // the source's marks, each of which must appear once.
                       texts(c, "de")["notifyExpiredBody"] = "Das Abonnement ist abgelaufen. Öffne Movaro.";
                     },
                     {"de", "notifyExpiredBody", "placeholders: the marks of the source, each once"}}),
    [](const ::testing::TestParamInfo<PlantedFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movaro::l10n::lint
