/*
 * Checks a translation catalogue for consistency and reports each problem as a (language, key,
 * rule) finding. loadCatalogue reads keys.json and every other JSON file in a directory, filing
 * each language under its localeName. loadSimplifiedCharacters turns an OpenCC dictionary into the
 * set of characters that count as Simplified. lintCatalogue hands both to a Linter, which indexes
 * the key declarations, each language's own texts and its extends link. It then runs the per-key
 * checks and the cross-key rules for every language, taking the Simplified Chinese text as the
 * source. The many fixed tables near the top are the exceptions and pairings those rules consult.
 */
#include "catalogue_lint.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <Lexicon.hpp>
#include <MarisaDict.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>

namespace movaro::l10n::lint {
namespace {

namespace fs = std::filesystem;

// Languages whose sentences end in "。" rather than ".".
bool ideographicStop(const std::string& lang) {
  // Any other name, including ko and pt_BR, takes the Latin full stop.
  return lang == "zh" || lang == "zh_Hant" || lang == "ja";
}

// Keys of the core text table, the main menu, the menu bar, the native parts
// and the notifications: the keys whose sentence form follows the Chinese source.
bool coreFamily(const std::string& key) {
  // Matches only at the start of the key, because rfind from position 0 cannot find a later
  // occurrence.
  auto starts = [&](const char* p) { return key.rfind(p, 0) == 0; };
  // The capital after "core" separates keys such as "coreDiskFull" from a bare "core" or a
  // lower-case continuation, which the size check also rules out.
  if (starts("core") && key.size() > 4 && std::isupper(static_cast<unsigned char>(key[4]))) return true;
  // These four prefixes need no capital after them, so a key named just "tray" also belongs to the
  // family.
  return starts("macMenu") || starts("notify") || starts("native") || starts("tray");
}

bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
bool contains(const std::string& s, const std::string& p) {
  return s.find(p) != std::string::npos;
}
// Counts non-overlapping occurrences, because each search resumes after the previous match; "aaaa"
// holds "aa" twice, not three times.
std::size_t count(const std::string& s, const std::string& p) {
  std::size_t n = 0;
  for (auto pos = s.find(p); pos != std::string::npos; pos = s.find(p, pos + p.size())) ++n;
  return n;
}

// "{name}" marks with an ASCII word inside, in order; build constants
// ("${name}") are not placeholders.
std::vector<std::string> marks(const std::string& text) {
  // Build constants are removed before marks are searched, so "${version} {count}" yields only
  // "count", not "version" as well.
  static const std::regex constant(R"(\$\{[A-Za-z0-9_]+\})");
  static const std::regex mark(R"(\{([A-Za-z0-9_]+)\})");
  const std::string plain = std::regex_replace(text, constant, "");
  // Repeated marks are kept in order of occurrence, so "{a} {a}" gives two entries; the literal
  // check relies on this to see duplicates.
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(plain.begin(), plain.end(), mark); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

std::vector<UChar32> codePoints(const std::string& s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT advances i by the length of one UTF-8 sequence; an ill-formed byte comes back as a
    // negative value rather than stopping the walk.
    U8_NEXT(p, i, length, c);
    out.push_back(c);
  }
  return out;
}

std::string utf8(UChar32 c) {
  char buf[4];
  int32_t i = 0;
  UBool error = false;
  // The buffer holds at most four bytes, the longest UTF-8 sequence; a value U8_APPEND cannot
  // encode sets error, and the result is then empty.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, c, error);
  if (error) return std::string();
  return std::string(buf, static_cast<std::size_t>(i));
}

bool hasHan(const std::string& s) {
  for (UChar32 c : codePoints(s)) {
    UErrorCode status = U_ZERO_ERROR;
    // The status is reset for each code point, so one failed lookup does not affect the next.
    if (uscript_getScript(c, &status) == USCRIPT_HAN) return true;
  }
  return false;
}

// The first character of a text when it is a letter; none when the text
// begins with a quotation mark, a placeholder or a digit.
std::optional<UChar32> firstLetter(const std::string& s) {
  // Only the very first code point is considered: "{count} files" and a text opening with a quote
  // or a digit give no letter, so the case rules skip them.
  const std::vector<UChar32> cps = codePoints(s);
  if (cps.empty() || !u_isalpha(cps.front())) return std::nullopt;
  return cps.front();
}

struct KeyInfo {
  std::string name;
  bool plural = false;
  bool select = false;
  bool literal = false;
  std::optional<std::string> sameAs;
};

// A message as a language file holds it.
struct Message {
  bool present = false;
  bool isText = false;                       // a plain text
  std::string text;                          // the text, the "other" form or the select's "other"
  std::map<std::string, std::string> forms;  // plural forms or select cases
  bool isSelect = false;
};

Message readMessage(const Json& v) {
  // Marked present here, so the per-language map never stores an absent message; checks read
  // absence as "not in the map".
  Message m;
  m.present = true;
  if (v.is_string()) {
    m.isText = true;
    m.text = v.get<std::string>();
    return m;
  }
  // An object with a "select" member takes its cases from that member; any other object is read as
  // plural forms keyed by category name.
  if (v.contains("select")) {
    m.isSelect = true;
    for (const auto& [name, text] : v["select"].items()) m.forms[name] = text.get<std::string>();
  } else {
    for (const auto& [name, text] : v.items()) m.forms[name] = text.get<std::string>();
  }
  // text mirrors the "other" form, so source comparisons and text() see the main form of plurals
  // and selects; it stays empty when no "other" is given.
  if (m.forms.count("other")) m.text = m.forms["other"];
  return m;
}

// The forms of a plural key that a language's CLDR rules call for: every
// category that ICU assigns to some whole count up to 1000.
std::set<std::string> pluralForms(const std::string& lang) {
  // zh_Hant is looked up under the rules of zh and pt_BR under those of pt; every other language
  // under its own name.
  const std::string rulesOf = lang == "zh_Hant" ? "zh" : lang == "pt_BR" ? "pt" : lang;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(rulesOf.c_str()), status));
  if (U_FAILURE(status)) throw std::runtime_error("no plural rules for " + lang);
  // "other" is always wanted, even when no whole count up to 1000 selects it; categories that only
  // fractions reach are never added.
  std::set<std::string> out{"other"};
  // With English rules, 1 maps to "one" and every other count to "other", giving {one, other};
  // Chinese yields only {other}, which checkForm reads as no choice.
  for (int n = 0; n <= 1000; ++n) {
    std::string keyword;
    rules->select(static_cast<int32_t>(n)).toUTF8String(keyword);
    out.insert(keyword);
  }
  return out;
}

// Texts outside English that may equal the English one, with the reason.
struct AllowedEqual {
  // An entry with a language applies only where the language name is exactly that string.
  const char* language;  // nullptr: any language
  const char* text;
  const char* reason;
};
// Each entry matches only when the whole text is equal, not when it merely contains it.
const AllowedEqual kAllowedEqual[] = {
    {nullptr, "Tarnwell", "name of another application"},
    {nullptr, "KuaiMiao", "name of another application"},
    {nullptr, "LetsVPN", "name of another application"},
    {nullptr, "OPPO Connect", "name of another application"},
    {nullptr, "Movaro 沐岚", "the product name"},
    {nullptr, "沐岚", "the product name"},
    {nullptr, "{count}", "a bare number"},
    {"fr", "Services", "spelt alike"},
    {"fr", "Substitutions", "spelt alike"},
    {"fr", "Transformations", "spelt alike"},
    {"es", "Zoom", "spelt alike"},
    {"pt", "Zoom", "spelt alike"},
    {"de", "Version {version}", "spelt alike"},
    {"fr", "Version {version}", "spelt alike"},
    {"es", "Global", "spelt alike"},
    {"fr", "Global", "spelt alike"},
    {"pt", "Global", "spelt alike"},
    {"es", "Total", "spelt alike"},
    {"fr", "Total", "spelt alike"},
    {"pt", "Total", "spelt alike"},
    {"es", "General", "spelt alike"},
    {"es", "Plan", "the term for a plan in Spanish"},
    {"pt", "Download", "technical word used in Brazilian Portuguese"},
    {"pt", "Upload", "technical word used in Brazilian Portuguese"},
    {"pt", "Download {download} · Upload {upload}", "technical words used in Brazilian Portuguese"},
};

// es, fr and pt write durations with the English unit symbols.
bool durationUnitsOnly(const std::string& text) {
  // The whole text must be one or more "{mark} unit" groups with a single blank before each unit:
  // "{minutes} min {seconds} s" matches, while "{minutes}min" does not.
  static const std::regex re(R"((\{[a-z]+\} (h|min|s) ?)+)");
  return std::regex_match(text, re);
}

bool allowedEqual(const std::string& lang, const std::string& text) {
  for (const auto& a : kAllowedEqual)
    if ((!a.language || lang == a.language) && text == a.text) return true;
  // Durations written with the English unit symbols are accepted only in es, fr and pt.
  return (lang == "es" || lang == "fr" || lang == "pt") && durationUnitsOnly(text);
}

// The dot of an abbreviation ends no sentence.
bool endsWithAbbreviation(const std::string& text) {
  // Checked before the final-stop rule, so a text ending "5 Min." is not taken to end a sentence.
  for (const char* a : {"Std.", "Min.", "Sek.", "u. a.", "и др.", "дн."})
    if (endsWith(text, a)) return true;
  return false;
}

// Keys whose texts are parts of sentences and begin in lower case.
const std::set<std::string> kSentenceParts = {"coreAppV2rayNOrSingBox",
                                              "coreDiskFull",
                                              "coreDiskNoAccess",
                                              "coreDiskNoWritePermission",
                                              "coreDiskReadOnly",
                                              "coreDiskTooManyCopies",
                                              "coreDiskWriteFailed",
                                              "coreJsonItemsNotObjects",
                                              "coreJsonTopNotArray",
                                              "coreJsonTopNotObject",
                                              "coreJsonTypeArray",
                                              "coreJsonTypeNumber",
                                              "coreJsonTypeString",
                                              "coreJsonTypeUnknown",
                                              "coreJsonUnreadable",
                                              "coreKernelCallError",
                                              "coreKernelNoReason",
                                              "coreKernelRejectConfig",
                                              "coreKernelRejectConfigReason",
                                              "coreKernelRejectMode",
                                              "coreKernelRejectNode",
                                              "coreLatencyNotStarted",
                                              "coreLinkBadAlterId",
                                              "coreLinkBadHostOrPort",
                                              "coreLinkBadMtu",
                                              "coreLinkBadPercent",
                                              "coreLinkBadPort",
                                              "coreLinkBadPortHopping",
                                              "coreLinkBadReserved",
                                              "coreLinkBadUserId",
                                              "coreLinkBase64NotObject",
                                              "coreLinkContentNotBase64",
                                              "coreLinkMalformed",
                                              "coreLinkNeitherForm",
                                              "coreLinkNoAuth",
                                              "coreLinkNoHost",
                                              "coreLinkNoLocalAddress",
                                              "coreLinkNoMethodOrPassword",
                                              "coreLinkNoPassword",
                                              "coreLinkNoPeerKey",
                                              "coreLinkNoPort",
                                              "coreLinkNoPrivateKey",
                                              "coreLinkNoUserId",
                                              "coreLinkNotObject",
                                              "coreLinkNotShareLink",
                                              "coreLinkObfsNoPassword",
                                              "coreLinkPeerKeyNot32",
                                              "coreLinkPrivateKeyNot32",
                                              "coreLinkPskNot32",
                                              "coreLinkRealityNoKey",
                                              "coreLinkReservedNot3",
                                              "coreLinkSchemeReason",
                                              "coreLinkSs2022KeyLength",
                                              "coreLinkTrojanNeedsTls",
                                              "coreLinkUnsupportedCongestion",
                                              "coreLinkUnsupportedMethod",
                                              "coreLinkUnsupportedObfs",
                                              "coreLinkUnsupportedPlugin",
                                              "coreLinkUnsupportedScheme",
                                              "coreLinkUnsupportedSecurity",
                                              "coreLinkUnsupportedTransport",
                                              "coreLinkUnsupportedUdpRelay",
                                              "coreLinkUserIdNotUuid",
                                              "coreLinkUserInfoNotBase64",
                                              "coreQuickControlNoAnswer",
                                              "coreQuickControlUnreachable",
                                              "coreReasonBadRedirect",
                                              "coreReasonBadReply",
                                              "coreReasonCertDate",
                                              "coreReasonCertFailed",
                                              "coreReasonCertHost",
                                              "coreReasonCertUntrusted",
                                              "coreReasonConnectTimeout",
                                              "coreReasonInterrupted",
                                              "coreReasonNetworkError",
                                              "coreReasonRequestTimeout",
                                              "coreReasonReset",
                                              "coreReasonTlsFailed",
                                              "coreReasonTooManyRedirects",
                                              "coreRunConfigNotObject",
                                              "coreRunConfigUnreadable",
                                              "coreRunListenFailed",
                                              "coreRunNoFreeTun",
                                              "coreRunServiceExited",
                                              "coreRunStartFailed",
                                              "coreRunStateLocked",
                                              "coreRunTunFailed",
                                              "coreTagCountMismatch",
                                              "coreTunnelNotRunning",
                                              "coreUnknownReason"};
// Of those, German begins these with a capital noun.
const std::set<std::string> kGermanNounFirst = {"coreKernelCallError",      "coreReasonBadRedirect",
                                                "coreReasonConnectTimeout", "coreReasonNetworkError",
                                                "coreReasonRequestTimeout", "coreRunConfigUnreadable",
                                                "coreRunListenFailed",      "coreRunStartFailed",
                                                "coreRunTunFailed",         "coreTagCountMismatch"};

// Keys that end with a stop in these languages although the Chinese has none.
const std::map<std::string, std::set<std::string>> kStopAnyway = {
    {"coreEmptyOutbounds", {"en", "de", "es", "fr", "pt", "ru"}},
    {"coreFetchEmpty", {"en", "de", "es", "fr", "pt", "ru"}},
    {"coreFetchTimedOut", {"en", "de", "es", "fr", "pt", "ru"}},
    {"coreQrNotSubscription", {"en"}},
    {"coreQrSingleNode", {"en"}},
};

// Keys whose Traditional Chinese text is the Simplified one.
const std::set<std::string> kTraditionalSameAsSimplified = {
    "coreAppTarnwell",     "coreAppKuaiMiao", "coreAppV2rayNOrSingBox", "coreCheckAppsEtc",
    "coreCheckExpiresOn",  "coreCheckNormal", "coreDurationSeconds",    "coreUnknownReason",
    "coreUpdateCancelled", "macMenuRedo"};

// The three Traditional Chinese main-menu labels that write "⋯".
const std::set<std::string> kTraditionalMidlineEllipsis = {"macMenuSettings", "macMenuFindEllipsis",
                                                           "macMenuFindAndReplace"};

// Texts that must contain the label of another key: (label key, texts naming it).
const std::vector<std::pair<std::string, std::vector<std::string>>> kQuotedLabels = {
    {"navSubscriptions",
     {"coreCheckSubNoneAdvice", "coreCheckSubExpiredAdvice", "coreCheckSubMaybeExpiredAdvice",
      "coreCheckSubMaybeExhaustedAdvice", "coreCheckFetchFailedAdvice"}},
    {"navConnect", {"coreCheckLineNoneAdvice"}},
    {"diagCopy",
     {"coreExportFailed", "coreExportGenerateFailed", "coreExportNoDownloads", "coreExportShareFailed",
      "coreExportUnsupported"}},
    {"quitApp", {"nativeWinCloseHintBody"}},
    {"connectionMethod", {"coreConnectTimeoutWinTun"}},
};

// Rows that a half of a " · " text repeats.
const std::vector<std::string> kDotHalfRows = {"statusConnected", "coreCheckReady", "coreCheckNormal",
                                               "coreCheckTimeout"};

// Keys that share one text in some languages and differ in the others.
struct SharedText {
  // The keys are compared as a group; findings name only the first key and the last.
  std::vector<std::string> keys;
  std::set<std::string> same;       // languages in which the texts are equal
  std::set<std::string> different;  // languages in which they differ
};
// A language listed in neither set, such as pt_BR, is not checked against that group at all.
const std::vector<SharedText> kSharedTexts = {
    {{"coreAndroidSuspended", "coreAutoReconnectSuspended"},
     {"zh_Hant", "en", "de", "es", "fr", "ja", "ko", "pt", "ru"},
     {"zh"}},
    {{"coreDurationHours", "coreCheckSpanHours"},
     {"en", "de", "es", "fr", "ko", "pt", "ru"},
     {"zh", "zh_Hant", "ja"}},
    {{"coreDurationMinutes", "coreCheckSpanMinutes"},
     {"en", "de", "es", "fr", "ko", "pt", "ru"},
     {"zh", "zh_Hant", "ja"}},
    {{"coreDurationHoursMinutes", "durationHoursMinutes"},
     {"en", "de", "es", "fr", "ko", "pt", "ru"},
     {"zh", "zh_Hant", "ja"}},
    {{"coreDurationMinutesSeconds", "durationMinutesSeconds"},
     {"en", "de", "es", "fr", "ko", "pt", "ru"},
     {"zh", "zh_Hant", "ja"}},
    {{"coreDurationSeconds", "durationSeconds"},
     {"en", "de", "es", "fr", "ko", "pt", "ru"},
     {"zh", "zh_Hant", "ja"}},
    {{"nativeWinStatusStopping", "coreCheckDisconnecting"},
     {"en", "es", "fr", "ja", "ko", "pt", "ru"},
     {"zh", "zh_Hant", "de"}},
    {{"macMenuQuit", "quitApp"}, {"zh", "zh_Hant", "en", "de", "es", "fr", "ja", "ko"}, {"pt", "ru"}},
    {{"macMenuAbout", "aboutTitle"}, {"zh", "zh_Hant", "en", "de", "es", "fr", "ja", "pt"}, {"ko", "ru"}},
    {{"macMenuEdit", "commonEdit"}, {"zh", "zh_Hant", "en", "de", "ja", "ko", "pt"}, {"es", "fr", "ru"}},
    {{"macMenuMinimize", "tooltipMinimize"},
     {"zh", "en", "es", "ko", "pt"},
     {"zh_Hant", "de", "fr", "ja", "ru"}},
    {{"trayConnect", "navConnect"}, {"zh", "zh_Hant", "ja", "ko"}, {"en", "de", "es", "fr", "pt", "ru"}},
};

// Holds the parsed declarations and each language's own texts, resolves what a language shows
// through sameAs and the extends chain, and collects findings. run is meant to be called once:
// findings_ keeps growing, so a second call would repeat every finding.
class Linter {
 public:
  // A string entry declares a key with no options; for an object entry the plural and select flags
  // record only that the member exists, whatever its value.
  Linter(const Catalogue& c, const SimplifiedCharacters& simplified) : c_(c), simplified_(simplified) {
    for (const auto& entry : c.keys.at("keys")) {
      KeyInfo k;
      if (entry.is_string()) {
        k.name = entry.get<std::string>();
      } else {
        k.name = entry.at("key").get<std::string>();
        k.plural = entry.contains("plural");
        k.select = entry.contains("select");
        k.literal = entry.value("literal", false);
        if (entry.contains("sameAs")) k.sameAs = entry["sameAs"].get<std::string>();
      }
      keys_.push_back(k);
    }
    for (const auto& [lang, doc] : c.languages) {
      // Every language gets a map, even without "texts", so shown() walks on through extends
      // instead of treating the language as unknown.
      auto& own = own_[lang];
      if (doc.contains("texts"))
        for (const auto& [name, v] : doc["texts"].items()) own[name] = readMessage(v);
      // Only the direct parent is stored; shown() follows the chain one step at a time.
      if (doc.contains("extends")) extends_[lang] = doc["extends"].get<std::string>();
    }
    // A name declared twice stays twice in keys_ and is checked twice, while info_ keeps the later
    // declaration.
    for (const KeyInfo& k : keys_) info_[k.name] = k;
  }

  std::vector<Finding> run() {
    // Without zh there is no source for placeholders, stops or product names, so linting stops at
    // once instead of reporting findings.
    if (!c_.languages.count("zh")) throw std::runtime_error("the catalogue needs the language zh");
    for (const auto& [lang, doc] : c_.languages) {
      // "-" stands in the key column for findings about a whole language.
      if (doc.contains("fallback")) add(lang, "-", "a language inherits only through extends, no fallback");
      for (const KeyInfo& k : keys_) checkKey(lang, k);
      checkLanguageRules(lang);
    }
    // Sorting and then unique collapse identical findings, for example one "empty text" reported
    // for several empty plural forms.
    std::sort(findings_.begin(), findings_.end());
    findings_.erase(std::unique(findings_.begin(), findings_.end()), findings_.end());
    return findings_;
  }

 private:
  void add(const std::string& lang, const std::string& key, const std::string& rule) {
    findings_.push_back({lang, key, rule});
  }

  // The message a language shows for a key: its own, else the one it inherits;
  // a key that carries another key's texts shows that key's message.
  const Message* shown(const std::string& lang, const std::string& key) const {
    // Keys absent from the declarations resolve to themselves; info_.count avoids at() throwing
    // for the names used in the fixed tables.
    const std::string& target = info_.count(key) && info_.at(key).sameAs ? *info_.at(key).sameAs : key;
    for (std::string l = lang;;) {
      auto langIt = own_.find(l);
      if (langIt != own_.end()) {
        auto it = langIt->second.find(target);
        if (it != langIt->second.end()) return &it->second;
      }
      auto base = extends_.find(l);
      // The walk ends at a language without extends; nothing found by then means the key is
      // missing in this language.
      if (base == extends_.end()) return nullptr;
      l = base->second;
    }
  }

  std::string text(const std::string& lang, const std::string& key) const {
    const Message* m = shown(lang, key);
    // Gives the "other" form of a plural or select, and an empty string when the key is not shown
    // at all.
    return m ? m->text : std::string();
  }

  void checkKey(const std::string& lang, const KeyInfo& k) {
    const auto& own = own_[lang];
    const bool hasOwn = own.count(k.name) > 0;
    // A sameAs key takes its texts from its target, so the only fault left is a language that
    // writes a text for it anyway.
    if (k.sameAs) {
      if (hasOwn) add(lang, k.name, "carries the texts of " + *k.sameAs);
      return;
    }
    const Message* m = shown(lang, k.name);
    if (!m) {
      add(lang, k.name, "missing");
      return;
    }
    // pt_BR must inherit every text; any text of its own is a finding.
    if (lang == "pt_BR" && hasOwn) add(lang, k.name, "pt_BR takes every text from pt");
    // A zh_Hant core-family key left to inheritance is flagged unless it is listed; a listed key
    // must inherit and is flagged when it has its own text.
    if (lang == "zh_Hant" && !hasOwn && coreFamily(k.name) && !kTraditionalSameAsSimplified.count(k.name))
      add(lang, k.name, "Traditional Chinese needs a text of its own");
    if (lang == "zh_Hant" && hasOwn && kTraditionalSameAsSimplified.count(k.name))
      add(lang, k.name, "Traditional Chinese shows the Simplified text");
    if (!hasOwn) {
      // Inherited texts are checked in their own language, except the script.
      if (lang == "zh_Hant") checkTraditionalScript(lang, k.name, *m);
      return;
    }
    // operator[] inserts an empty message when zh has no own text for the key, so the source then
    // has no marks, separators or final stop. For zh itself, src is the message being checked.
    const Message& src = own_["zh"][k.name];
    for (const auto& [form, t] : m->forms)
      if (t.empty()) add(lang, k.name, "empty text");
    if (m->isText && m->text.empty()) add(lang, k.name, "empty text");
    checkForm(lang, k, *m);
    checkPlaceholders(lang, k, *m, src);
    checkPunctuation(lang, k, *m, src);
    checkOtherLanguage(lang, k, *m);
    if (lang == "zh_Hant") checkTraditionalScript(lang, k.name, *m);
  }

  void checkForm(const std::string& lang, const KeyInfo& k, const Message& m) {
    const bool chinese = lang == "zh" || lang == "zh_Hant";
    if (k.select) {
      if (chinese) {
        // Select keys are plain texts in both Chinese languages and a select with the single case
        // "other" everywhere else.
        if (!m.isText) add(lang, k.name, "a plain text followed by the detail in Chinese");
      } else if (!m.isSelect || m.forms.size() != 1 || !m.forms.count("other")) {
        add(lang, k.name, "a select with only the case other");
      }
      return;
    }
    if (m.isSelect) add(lang, k.name, "not a select key");
    if (!k.plural) {
      if (!m.isText) add(lang, k.name, "a plain text expected");
      return;
    }
    const std::set<std::string> wanted = pluralForms(lang);
    // A language with only "other" must write a plain text, not a one-entry object.
    if (wanted.size() == 1) {
      if (!m.isText) add(lang, k.name, "plural: a single text, no choice");
      return;
    }
    std::set<std::string> given;
    for (const auto& [form, t] : m.forms) given.insert(form);
    // A plain text counts as the "other" form alone, so a plain English text for a plural key
    // yields "plural: no form one".
    if (m.isText) given = {"other"};
    for (const auto& f : wanted)
      if (!given.count(f)) add(lang, k.name, "plural: no form " + f);
    for (const auto& f : given)
      if (!wanted.count(f)) add(lang, k.name, "plural: the language has no form " + f);
  }

  void checkPlaceholders(const std::string& lang, const KeyInfo& k, const Message& m, const Message& src) {
    // Outside Chinese a select may not show any mark in any case, since its detail is never filled
    // in.
    if (k.select && lang != "zh" && lang != "zh_Hant") {
      for (const auto& [name, t] : m.forms)
        if (!marks(t).empty()) add(lang, k.name, "placeholders: the select shows no detail");
      return;
    }
    // For a plural or select source this is the "other" form, so every form is measured against
    // that form's marks.
    const std::vector<std::string> expected = marks(src.text);
    auto check = [&](const std::string& t, bool mayOmit) {
      std::vector<std::string> got = marks(t);
      // Only a "one" form may drop every mark, as in "one file"; once it shows any mark it must
      // match the source in full.
      if (mayOmit && got.empty()) return;
      if (k.literal) {
        // The literal marks of the notification bodies: each exactly once, any order.
        std::vector<std::string> a = got, b = expected;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        // Sorted lists must be equal, and adjacent_find rejects repeats: {b, a} against {a, b}
        // passes, while {a, a} fails even when the source also has two.
        if (a != b || std::adjacent_find(a.begin(), a.end()) != a.end())
          add(lang, k.name, "placeholders: the marks of the source, each once");
        return;
      }
      // Sequences must be equal, so "{a} of {b}" against the source "{b} of {a}" is a finding.
      if (got != expected) add(lang, k.name, "placeholders: the names, count and order of the source");
    };
    if (m.isText) {
      check(m.text, false);
      return;
    }
    // Each plural form or select case is checked separately against the same source marks.
    for (const auto& [form, t] : m.forms) check(t, form == "one");  // a "one" form may spell the number
  }

  void checkPunctuation(const std::string& lang, const KeyInfo& k, const Message& m, const Message& src) {
    const std::string dot = " \xC2\xB7 ";
    std::vector<std::string> texts;
    if (m.isText)
      texts.push_back(m.text);
    else
      for (const auto& [f, t] : m.forms) texts.push_back(t);
    for (const std::string& t : texts) {
      if (contains(t, "\n")) add(lang, k.name, "line feed");
      // The count is taken per form, so every plural form must carry as many separators as the
      // source's main text.
      if (count(t, dot) != count(src.text, dot)) add(lang, k.name, "\" \xC2\xB7 \" where the source has it");
      const std::string ellipsis = "\xE2\x80\xA6", midline = "\xE2\x8B\xAF";
      // For the three listed Traditional menu labels, the other ellipsis takes the place of the
      // source's, in the same number; everywhere else that other ellipsis may not appear at all.
      const bool midlineWanted = lang == "zh_Hant" && kTraditionalMidlineEllipsis.count(k.name);
      const std::size_t wantedCount = count(src.text, ellipsis);
      if (count(t, midlineWanted ? midline : ellipsis) != wantedCount ||
          (!midlineWanted && count(t, midline) != 0))
        add(lang, k.name,
            midlineWanted ? "\"\xE2\x8B\xAF\" in this Traditional menu label"
                          : "\"\xE2\x80\xA6\" where the source has it");
      if (lang == "de" && contains(t, ellipsis)) {
        // The loop runs over every ellipsis: German "Öffnen …" passes, while "Öffnen…" or an
        // ellipsis at the very start is a finding.
        for (auto pos = t.find(ellipsis); pos != std::string::npos; pos = t.find(ellipsis, pos + 1))
          if (pos == 0 || t[pos - 1] != ' ') add(lang, k.name, "de: a blank before \"\xE2\x80\xA6\"");
      }
    }
    // Final stops and initial case are checked only for core-family keys, and never for select
    // keys.
    if (!coreFamily(k.name) || k.select) return;
    const std::string stop = ideographicStop(lang) ? "\xE3\x80\x82" : ".";
    for (const std::string& t : texts) {
      const bool hasStop = endsWith(t, stop) && !endsWithAbbreviation(t);
      // The stop is wanted when the Chinese source ends in its full stop, or when kStopAnyway
      // names this key and language: coreFetchEmpty in de must end with "." even though its source
      // has no stop.
      bool wanted = endsWith(src.text, "\xE3\x80\x82");
      if (auto it = kStopAnyway.find(k.name); it != kStopAnyway.end() && it->second.count(lang))
        wanted = true;
      if (hasStop != wanted)
        add(lang, k.name,
            wanted ? "final stop: the source ends a sentence" : "final stop: the source has none");
    }
    // The case rules do not apply to the Chinese, Japanese and Korean texts.
    if (lang == "zh" || lang == "zh_Hant" || lang == "ja" || lang == "ko") return;
    for (const std::string& t : texts) {
      const auto first = firstLetter(t);
      if (!first) continue;
      // Listed sentence parts must begin in lower case except the German noun-first ones; every
      // other key must not. A letter with no case passes both tests.
      bool lower = kSentenceParts.count(k.name) > 0;
      if (lang == "de" && kGermanNounFirst.count(k.name)) lower = false;
      if (lower && u_isupper(*first)) add(lang, k.name, "a sentence part begins in lower case");
      if (!lower && u_islower(*first)) add(lang, k.name, "begins in upper case");
    }
  }

  void checkOtherLanguage(const std::string& lang, const KeyInfo& k, const Message& m) {
    if (lang == "zh" || lang == "zh_Hant" || lang == "en") return;
    // English is resolved like any language, so an English text reached through inheritance also
    // counts.
    const Message* en = shown("en", k.name);
    // The whole message must match, including its kind and forms; allowedEqual then looks only at
    // the main text, the "other" form of a plural.
    if (en && m.isText == en->isText && m.forms == en->forms && m.text == en->text &&
        !allowedEqual(lang, m.text))
      add(lang, k.name, "the English text");
    // Japanese and the two product-name keys may contain Han characters; anywhere else a single
    // one in any form is a finding.
    if (lang != "ja" && k.name != "appName" && k.name != "appNameShort") {
      bool han = hasHan(m.text);
      for (const auto& [f, t] : m.forms) han = han || hasHan(t);
      if (han) add(lang, k.name, "Chinese characters");
    }
  }

  void checkTraditionalScript(const std::string& lang, const std::string& key, const Message& m) {
    // For plurals and selects the main text repeats the "other" form; the duplicate finding that
    // results is removed by run.
    std::vector<std::string> texts{m.text};
    for (const auto& [f, t] : m.forms) texts.push_back(t);
    for (const std::string& t : texts)
      for (UChar32 c : codePoints(t))
        if (simplified_.count(utf8(c))) {
          add(lang, key, "Simplified character " + utf8(c));
          // At most one finding per text: the first Simplified character found ends that text's
          // scan.
          break;
        }
  }

  // Rules that tie several keys of one language together.
  void checkLanguageRules(const std::string& lang) {
    const bool chinese = lang == "zh" || lang == "zh_Hant";
    // The brand differs only between zh_Hant and all other languages.
    const std::string brand = lang == "zh_Hant" ? "沐嵐" : "沐岚";
    // The product name.
    for (const KeyInfo& k : keys_) {
      // sameAs keys and keys a language does not show are left out; their problems are already
      // reported by checkKey.
      if (k.sameAs || !shown(lang, k.name)) continue;
      const std::string t = text(lang, k.name);
      const std::string src = text("zh", k.name);
      // The two product-name keys must match exactly in every language, not just contain the
      // brand.
      if (k.name == "appName") {
        if (t != "Movaro " + brand) add(lang, k.name, "product name");
        continue;
      }
      if (k.name == "appNameShort") {
        if (t != brand) add(lang, k.name, "product name");
        continue;
      }
      // When the source names the product, a Chinese text must contain its own brand and any other
      // text the Latin product name; the next check rejects the Chinese brand outside Chinese.
      if (contains(src, "沐岚") && !contains(t, chinese ? brand : std::string("Movaro")))
        add(lang, k.name, "product name");
      if (!chinese && contains(t, "沐岚")) add(lang, k.name, "product name in Chinese");
    }
    // Texts that quote another key's label.
    for (const auto& [label, keys] : kQuotedLabels) {
      // A label the language does not show cannot be quoted, so its group is skipped.
      if (!shown(lang, label)) continue;
      // Containment is a plain substring test on the texts as the language shows them, inherited
      // ones included.
      for (const std::string& key : keys)
        if (shown(lang, key) && !contains(text(lang, key), text(lang, label)))
          add(lang, key, "quotes the label " + label);
    }
    // The halves of " · " texts that repeat a row.
    const std::string dot = " \xC2\xB7 ";
    for (const KeyInfo& k : keys_) {
      const std::string src = text("zh", k.name);
      // Only the first separator counts, in the source and in the translation alike.
      const auto srcPos = src.find(dot);
      if (srcPos == std::string::npos || !shown(lang, k.name)) continue;
      const std::string t = text(lang, k.name);
      const auto pos = t.find(dot);
      if (pos == std::string::npos) continue;  // reported by the punctuation rule
      for (const std::string& row : kDotHalfRows) {
        if (!shown("zh", row) || !shown(lang, row)) continue;
        // If the part before the source's separator equals a row's Chinese text, the part before
        // the translation's separator must equal that row's text in this language; the part after
        // the separator is checked the same way.
        if (src.substr(0, srcPos) == text("zh", row) && t.substr(0, pos) != text(lang, row))
          add(lang, k.name, "the first half reads as " + row);
        if (src.substr(srcPos + dot.size()) == text("zh", row) &&
            t.substr(pos + dot.size()) != text(lang, row))
          add(lang, k.name, "the second half reads as " + row);
      }
    }
    // Keys that share one text in some languages.
    for (const SharedText& s : kSharedTexts) {
      // The group is checked only when the language shows every key in it.
      bool all = true;
      for (const auto& key : s.keys) all = all && shown(lang, key);
      if (!all) continue;
      const std::string first = text(lang, s.keys.front());
      bool equal = true;
      for (const auto& key : s.keys) equal = equal && text(lang, key) == first;
      // Equality is measured against the first key, so with three keys each one must match the
      // first.
      if (s.same.count(lang) && !equal) add(lang, s.keys.front(), "shares one text with " + s.keys.back());
      if (s.different.count(lang) && equal) add(lang, s.keys.front(), "differs from " + s.keys.back());
    }
  }

  // A reference: the catalogue must outlive the Linter, as it does in lintCatalogue.
  const Catalogue& c_;
  const SimplifiedCharacters& simplified_;
  std::vector<KeyInfo> keys_;
  std::map<std::string, KeyInfo> info_;
  // Language name to key name to message, holding only the texts a language file writes itself.
  std::map<std::string, std::map<std::string, Message>> own_;
  std::map<std::string, std::string> extends_;
  std::vector<Finding> findings_;
};

// A parse failure is left to what Json::parse throws, without this file's name added to it.
Json readJson(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Json::parse(in);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Finding& f) {
  // One space-separated line: language, key, rule.
  return os << f.language << " " << f.key << " " << f.rule;
}

Catalogue loadCatalogue(const fs::path& dir) {
  Catalogue c;
  c.keys = readJson(dir / "keys.json");
  // Not recursive; every .json file other than keys.json is taken as a language.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json" || entry.path().filename() == "keys.json") continue;
    Json doc = readJson(entry.path());
    if (!doc.contains("localeName")) throw std::runtime_error(entry.path().string() + ": no localeName");
    const std::string name = doc["localeName"].get<std::string>();
    // Languages are filed under their localeName, not their file name; two files with the same
    // localeName leave only the one iterated later.
    c.languages[name] = std::move(doc);
  }
  return c;
}

SimplifiedCharacters loadSimplifiedCharacters(const fs::path& ocd2) {
  // The deleter closes the file on every exit, including when the dictionary load throws.
  std::unique_ptr<FILE, int (*)(FILE*)> fp(std::fopen(ocd2.c_str(), "rb"), &std::fclose);
  if (!fp) throw std::runtime_error("cannot read " + ocd2.string());
  const auto dict = opencc::MarisaDict::NewFromFile(fp.get());
  SimplifiedCharacters out;
  for (const auto& entry : *dict->GetLexicon()) {
    const std::vector<std::string> forms = entry->Values();
    // An entry counts as Simplified only when none of its conversions is the entry itself; a
    // character that may stay unchanged is not included. checkTraditionalScript looks up single
    // code points, so only single-character keys ever match.
    if (std::find(forms.begin(), forms.end(), entry->Key()) == forms.end()) out.insert(entry->Key());
  }
  return out;
}

std::vector<Finding> lintCatalogue(const Catalogue& catalogue, const SimplifiedCharacters& simplified) {
  // A fresh Linter per call, so findings never carry over between runs; the result comes back
  // sorted and without duplicates.
  return Linter(catalogue, simplified).run();
}

}  // namespace movaro::l10n::lint
