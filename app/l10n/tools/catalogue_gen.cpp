// Turns the catalogue data (keys.json and one file per language) into the C++
// sources of the message catalogue and the core text table.
//
// usage: movaro_catalogue_gen <output dir> <keys.json> <language.json>...

#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/plurrule.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

struct Param {
  std::string name;
  bool integer = false;
};

struct Constant {
  std::string include;
  std::string expr;
};

struct Key {
  std::string name;
  std::vector<Param> params;
  bool paramsGiven = false;
  std::optional<std::string> plural;
  std::optional<std::string> select;
  std::optional<std::string> sameAs;
  bool literal = false;
  bool hasConstants = false;
};

struct Message {
  enum Form { kAbsent, kText, kPlural, kSelect } form = kAbsent;
  std::string text;  // text, plural "other", or the ICU select pattern
  std::optional<std::string> one, few, many;
};

struct Language {
  std::string localeName;
  std::string className;
  std::string file;  // generated file suffix: "zh" for zh and zh_Hant
  std::optional<std::string> extends;
  std::vector<Message> messages;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

json readJson(const fs::path& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path.string());
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    fail(path.string() + ": " + e.what());
  }
}

// "{name}" marks with an ASCII word inside, in order of occurrence.
std::vector<std::string> marks(const std::string& text) {
  static const std::regex re(R"(\{([A-Za-z0-9_]+)\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

std::string stripConstants(const std::string& text, const std::map<std::string, Constant>& constants,
                           bool* found) {
  std::string out = text;
  for (const auto& [name, c] : constants) {
    const std::string marker = "${" + name + "}";
    for (auto pos = out.find(marker); pos != std::string::npos; pos = out.find(marker)) {
      out.erase(pos, marker.size());
      if (found) *found = true;
    }
  }
  if (out.find("${") != std::string::npos) fail("unknown build constant in: " + text);
  return out;
}

// Escapes a text for a case of an ICU MessageFormat pattern.
std::string icuQuote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c == '{' || c == '}')
      out += std::string("'") + c + "'";
    else
      out += c;
  }
  return out;
}

std::string cppString(const std::string& text) {
  std::string out = "u\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '?':
        out += "\\?";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
          out += "\"u\"";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string optString(const std::optional<std::string>& s) {
  return s ? cppString(*s) : "nullptr";
}

void writeIfChanged(const fs::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream old;
      old << in.rdbuf();
      if (old.str() == content) return;
    }
  }
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) fail("cannot write " + path.string());
}

class Generator {
 public:
  void loadKeys(const fs::path& path) {
    const json doc = readJson(path);
    if (doc.contains("constants")) {
      for (const auto& [name, c] : doc["constants"].items())
        constants_[name] = Constant{c.at("include").get<std::string>(), c.at("expr").get<std::string>()};
    }
    for (const auto& entry : doc.at("keys")) {
      Key key;
      if (entry.is_string()) {
        key.name = entry.get<std::string>();
      } else {
        key.name = entry.at("key").get<std::string>();
        if (entry.contains("params")) {
          key.paramsGiven = true;
          for (const auto& p : entry["params"]) {
            std::string spec = p.get<std::string>();
            Param param;
            if (auto colon = spec.find(':'); colon != std::string::npos) {
              const std::string type = spec.substr(colon + 1);
              if (type != "int" && type != "text") fail(key.name + ": unknown parameter type " + type);
              param.integer = type == "int";
              spec = spec.substr(0, colon);
            }
            param.name = spec;
            key.params.push_back(param);
          }
        }
        if (entry.contains("plural")) key.plural = entry["plural"].get<std::string>();
        if (entry.contains("select")) key.select = entry["select"].get<std::string>();
        if (entry.contains("sameAs")) key.sameAs = entry["sameAs"].get<std::string>();
        key.literal = entry.value("literal", false);
      }
      if (index_.count(key.name)) fail("key declared twice: " + key.name);
      index_[key.name] = keys_.size();
      keys_.push_back(key);
    }
    if (keys_.size() > 0xffff) fail("too many keys");
  }

  void loadLanguage(const fs::path& path) {
    const json doc = readJson(path);
    Language lang;
    lang.localeName = doc.at("localeName").get<std::string>();
    lang.className = doc.at("className").get<std::string>();
    lang.file = doc.at("file").get<std::string>();
    if (doc.contains("extends")) lang.extends = doc["extends"].get<std::string>();
    if (doc.contains("fallback"))
      fail(path.string() + ": a language inherits only through \"extends\"; \"fallback\" is not allowed");
    lang.messages.resize(keys_.size());
    for (const auto& [name, value] : doc.at("texts").items()) {
      auto it = index_.find(name);
      if (it == index_.end()) fail(path.string() + ": undeclared key " + name);
      const Key& key = keys_[it->second];
      if (key.sameAs) fail(path.string() + ": " + name + " carries the texts of " + *key.sameAs);
      lang.messages[it->second] = parseMessage(path.string() + ": " + name, key, value);
    }
    languages_.push_back(std::move(lang));
  }

  void resolve() {
    const Language* zh = language("zh");
    if (!zh) fail("the catalogue needs the language zh");
    for (Key& key : keys_) {
      if (key.sameAs) {
        auto it = index_.find(*key.sameAs);
        if (it == index_.end()) fail(key.name + ": sameAs an undeclared key");
        const Key& target = keys_[it->second];
        if (target.sameAs) fail(key.name + ": sameAs a key that is itself shared");
        for (Language& lang : languages_) lang.messages[index_[key.name]] = lang.messages[it->second];
      }
    }
    // Parameters not declared are the marks of the Simplified Chinese text, in order.
    for (Key& key : keys_) {
      if (key.sameAs) continue;
      const Message& m = zh->messages[index_[key.name]];
      if (m.form == Message::kAbsent) fail(key.name + ": no Simplified Chinese text");
      if (!key.paramsGiven) {
        std::set<std::string> seen;
        for (const auto& name : marks(stripConstants(m.text, constants_, nullptr)))
          if (seen.insert(name).second) key.params.push_back(Param{name, false});
      }
    }
    for (Key& key : keys_) {
      if (key.sameAs) {
        const Key& target = keys_[index_[*key.sameAs]];
        key.params = target.params;
        key.plural = target.plural;
        key.select = target.select;
        key.literal = target.literal;
      }
      if (key.params.size() > 3) fail(key.name + ": more than three parameters");
      if (key.plural &&
          (key.params.size() != 1 || key.params[0].name != *key.plural || !key.params[0].integer))
        fail(key.name + ": a plural key takes its count as its one whole-number parameter");
    }
    for (Language& lang : languages_) {
      for (std::size_t i = 0; i < keys_.size(); ++i) checkMarks(lang, keys_[i], lang.messages[i]);
      if (lang.extends && !language(*lang.extends))
        fail(lang.localeName + ": unknown language " + *lang.extends);
      // A language that inherits from none must have a text for every key.
      if (!lang.extends)
        for (std::size_t i = 0; i < keys_.size(); ++i)
          if (lang.messages[i].form == Message::kAbsent)
            fail(lang.localeName + ": no text for the key " + keys_[i].name);
    }
    for (Key& key : keys_)
      for (const Language& lang : languages_)
        if (lang.messages[index_[key.name]].text.find("${") != std::string::npos) key.hasConstants = true;
  }

  void write(const fs::path& dir) {
    fs::create_directories(dir);
    writeIfChanged(dir / "message_id.h", messageIdHeader());
    writeIfChanged(dir / "catalogue_tables.h", tablesHeader());
    writeIfChanged(dir / "catalogue_tables.cpp", tablesSource());
    writeIfChanged(dir / "app_localizations.h", catalogueHeader());
    writeIfChanged(dir / "app_localizations.cpp", catalogueSource());
    std::set<std::string> files;
    for (const Language& l : languages_) files.insert(l.file);
    for (const std::string& f : files) {
      writeIfChanged(dir / ("app_localizations_" + f + ".h"), languageHeader(f));
      writeIfChanged(dir / ("app_localizations_" + f + ".cpp"), languageSource(f));
    }
    writeIfChanged(dir / "core_texts_g.cpp", coreTableSource());
  }

 private:
  Message parseMessage(const std::string& where, const Key& key, const json& value) {
    Message m;
    if (value.is_string()) {
      m.form = Message::kText;
      m.text = value.get<std::string>();
      if (m.text.empty()) fail(where + ": empty text");
      return m;
    }
    if (!value.is_object()) fail(where + ": a text or an object expected");
    if (value.contains("select")) {
      if (!key.select) fail(where + ": not a select key");
      std::string pattern = "{" + *key.select + ", select,";
      bool other = false;
      for (const auto& [name, text] : value["select"].items()) {
        if (text.get<std::string>().empty()) fail(where + ": empty case");
        pattern += " " + name + " {" + icuQuote(text.get<std::string>()) + "}";
        other = other || name == "other";
      }
      if (!other) fail(where + ": a select needs the case other");
      pattern += "}";
      UErrorCode status = U_ZERO_ERROR;
      icu::MessageFormat check(icu::UnicodeString::fromUTF8(pattern), icu::Locale::getRoot(), status);
      if (U_FAILURE(status)) fail(where + ": ICU rejects the select pattern " + pattern);
      m.form = Message::kSelect;
      m.text = pattern;
      return m;
    }
    if (!key.plural) fail(where + ": not a plural key");
    m.form = Message::kPlural;
    for (const auto& [form, text] : value.items()) {
      const std::string t = text.get<std::string>();
      if (t.empty()) fail(where + ": empty plural form");
      if (form == "one")
        m.one = t;
      else if (form == "few")
        m.few = t;
      else if (form == "many")
        m.many = t;
      else if (form == "other")
        m.text = t;
      else
        fail(where + ": unknown plural form " + form);
    }
    if (m.text.empty()) fail(where + ": a plural needs the form other");
    return m;
  }

  void checkMarks(const Language& lang, const Key& key, const Message& m) {
    if (m.form == Message::kAbsent || key.literal) return;
    std::set<std::string> names;
    for (const Param& p : key.params) names.insert(p.name);
    std::vector<std::string> texts{m.text};
    for (const auto* f : {&m.one, &m.few, &m.many})
      if (*f) texts.push_back(**f);
    if (m.form == Message::kSelect) return;  // ICU checked the pattern
    for (const std::string& t : texts)
      for (const std::string& name : marks(stripConstants(t, constants_, nullptr)))
        if (!names.count(name))
          fail(lang.localeName + ": " + key.name + ": {" + name + "} is not a parameter");
  }

  const Language* language(const std::string& localeName) const {
    for (const Language& l : languages_)
      if (l.localeName == localeName) return &l;
    return nullptr;
  }

  std::vector<const Language*> chain(const Language& lang) const {
    std::vector<const Language*> out;
    for (const Language* l = &lang; l;) {
      if (std::find(out.begin(), out.end(), l) != out.end()) fail(lang.localeName + ": circular inheritance");
      out.push_back(l);
      l = l->extends ? language(*l->extends) : nullptr;
    }
    return out;
  }

  static std::string tableName(const Language& l) { return "kMessages_" + l.localeName; }

  std::string signature(const Key& key, bool withClass) const {
    std::string s = "QString " + std::string(withClass ? "AppLocalizations::" : "") + key.name + "(";
    for (std::size_t i = 0; i < key.params.size(); ++i) {
      if (i) s += ", ";
      s += key.params[i].integer ? "int " : "const QString& ";
      s += key.params[i].name;
    }
    return s + ") const";
  }

  std::string messageIdHeader() const {
    std::string s =
        "// Generated from l10n/catalogue; do not edit.\n#pragma once\n\n#include <cstdint>\n\n"
        "namespace movaro::l10n {\n\nenum class MessageId : std::uint16_t {\n";
    for (const Key& k : keys_) s += "  " + k.name + ",\n";
    s += "};\n\ninline constexpr int kMessageCount = " + std::to_string(keys_.size()) +
         ";\n\n}  // namespace movaro::l10n\n";
    return s;
  }

  std::string tablesHeader() const {
    std::string s =
        "// Generated from l10n/catalogue; do not edit.\n#pragma once\n\n#include "
        "\"l10n/catalogue_message.h\"\n"
        "#include \"l10n/generated/message_id.h\"\n\n#include <QString>\n#include <QStringList>\n\n"
        "namespace movaro::l10n {\n\nextern const MessageInfo kMessageInfo[kMessageCount];\n\n";
    for (const Language& l : languages_)
      s += "extern const CatalogueMessage " + tableName(l) + "[kMessageCount];\n";
    s += "\n// The texts a language holds itself (without what it inherits), or null.\n"
         "const CatalogueMessage* ownCatalogueTable(QStringView localeName);\n"
         "// The locale names of every language class, in the order of the data files.\n"
         "QStringList catalogueLocaleNames();\n"
         "// Fills the build constants (\"${name}\") of a text.\n"
         "QString applyCatalogueConstants(QString text);\n\n}  // namespace movaro::l10n\n";
    return s;
  }

  std::string tablesSource() const {
    std::string s =
        "// Generated from l10n/catalogue; do not edit.\n#include \"l10n/generated/catalogue_tables.h\"\n\n";
    std::set<std::string> includes;
    for (const auto& [name, c] : constants_) includes.insert(c.include);
    for (const auto& inc : includes) s += "#include \"" + inc + "\"\n";
    s += "\nnamespace movaro::l10n {\n\nconst MessageInfo kMessageInfo[kMessageCount] = {\n";
    for (const Key& k : keys_) {
      s += "    {" + cppString(k.name) + ", " + std::to_string(k.params.size()) + ", {";
      for (std::size_t i = 0; i < 3; ++i) {
        if (i) s += ", ";
        s += i < k.params.size() ? cppString(k.params[i].name) : "nullptr";
      }
      s += "}, " + std::string(k.literal ? "true" : "false") + ", " + (k.hasConstants ? "true" : "false") +
           "},\n";
    }
    s += "};\n\n";
    static const char* forms[] = {"absent", "text", "plural", "select"};
    for (const Language& l : languages_) {
      s += "const CatalogueMessage " + tableName(l) + "[kMessageCount] = {\n";
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        const Message& m = l.messages[i];
        s += "    {MessageForm::" + std::string(forms[m.form]) + ", " +
             (m.form == Message::kAbsent ? std::string("nullptr") : cppString(m.text)) + ", " +
             optString(m.one) + ", " + optString(m.few) + ", " + optString(m.many) + "},  // " +
             keys_[i].name + "\n";
      }
      s += "};\n\n";
    }
    s += "const CatalogueMessage* ownCatalogueTable(QStringView localeName) {\n";
    for (const Language& l : languages_)
      s += "  if (localeName == u\"" + l.localeName + "\") return " + tableName(l) + ";\n";
    s += "  return nullptr;\n}\n\nQStringList catalogueLocaleNames() {\n  return {";
    for (std::size_t i = 0; i < languages_.size(); ++i)
      s += std::string(i ? ", " : "") + "QStringLiteral(\"" + languages_[i].localeName + "\")";
    s += "};\n}\n\nQString applyCatalogueConstants(QString text) {\n";
    for (const auto& [name, c] : constants_)
      s += "  text.replace(QStringLiteral(\"${" + name + "}\"), " + c.expr + ");\n";
    s += "  return text;\n}\n\n}  // namespace movaro::l10n\n";
    return s;
  }

  std::string catalogueHeader() const {
    std::string s =
        "// Generated from l10n/catalogue; do not edit.\n#pragma once\n\n#include \"l10n/app_locale.h\"\n\n"
        "#include <QString>\n\n#include <memory>\n\nnamespace movaro::l10n {\n\nstruct CatalogueMessage;\n\n"
        "// The message catalogue: one member per message key. The language classes\n"
        "// differ only in their texts and `localeName`.\n"
        "class AppLocalizations {\n public:\n  virtual ~AppLocalizations();\n"
        "  AppLocalizations(const AppLocalizations&) = delete;\n"
        "  AppLocalizations& operator=(const AppLocalizations&) = delete;\n\n"
        "  const QString& localeName() const { return localeName_; }\n\n"
        "  // The text this language shows for a message index, its own or the one it\n"
        "  // inherits.\n"
        "  virtual const CatalogueMessage* messageFor(int index) const = 0;\n\n";
    for (const Key& k : keys_) s += "  " + signature(k, false) + ";\n";
    s += "\n protected:\n  explicit AppLocalizations(QString localeName);\n\n private:\n  QString "
         "localeName_;\n};\n\n"
         "// The catalogue of the language class for a locale; throws\n"
         "// UnsupportedLocaleError for a language outside the catalogue.\n"
         "std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& locale);\n\n"
         "// Whether the locale's language (deprecated codes replaced) has a catalogue.\n"
         "bool isSupportedAppLocale(const AppLocale& locale);\n\n}  // namespace movaro::l10n\n";
    return s;
  }

  std::string catalogueSource() const {
    std::string s =
        "// Generated from l10n/catalogue; do not edit.\n#include \"l10n/generated/app_localizations.h\"\n\n"
        "#include \"l10n/catalogue_render.h\"\n\nnamespace movaro::l10n {\n\n"
        "AppLocalizations::AppLocalizations(QString localeName) : localeName_(std::move(localeName)) {}\n"
        "AppLocalizations::~AppLocalizations() = default;\n\n";
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const Key& k = keys_[i];
      s += signature(k, true) + " {\n";
      const std::string idx = std::to_string(i);
      if (k.plural) {
        s += "  return renderPlural(*this, " + idx + ", " + k.params[0].name + ");\n}\n";
        continue;
      }
      if (k.params.empty()) {
        s += "  return renderMessage(*this, " + idx + ", {});\n}\n";
        continue;
      }
      std::string args;
      for (std::size_t p = 0; p < k.params.size(); ++p) {
        if (p) args += ", ";
        args += k.params[p].integer ? "QString::number(" + k.params[p].name + ")" : k.params[p].name;
      }
      s += "  return renderMessage(*this, " + idx + ", {" + args + "});\n}\n";
    }
    s += "\n}  // namespace movaro::l10n\n";
    return s;
  }

  std::string languageHeader(const std::string& file) const {
    std::string s = "// Generated from l10n/catalogue; do not edit.\n#pragma once\n\n";
    std::set<std::string> includes{"l10n/generated/app_localizations.h"};
    for (const Language& l : languages_)
      if (l.file == file && l.extends) {
        const Language* base = language(*l.extends);
        if (base->file != file) includes.insert("l10n/generated/app_localizations_" + base->file + ".h");
      }
    for (const auto& inc : includes) s += "#include \"" + inc + "\"\n";
    s += "\nnamespace movaro::l10n {\n\n";
    for (const Language& l : languages_) {
      if (l.file != file) continue;
      const std::string base = l.extends ? language(*l.extends)->className : "AppLocalizations";
      s += "class " + l.className + " : public " + base + " {\n public:\n  " + l.className + "();\n" +
           "  const CatalogueMessage* messageFor(int index) const override;\n\n protected:\n  explicit " +
           l.className + "(QString localeName);\n};\n\n";
    }
    return s + "}  // namespace movaro::l10n\n";
  }

  std::string languageSource(const std::string& file) const {
    std::string s =
        "// Generated from l10n/catalogue; do not edit.\n#include \"l10n/generated/app_localizations_" +
        file + ".h\"\n\n#include \"l10n/generated/catalogue_tables.h\"\n\nnamespace movaro::l10n {\n\n";
    for (const Language& l : languages_) {
      if (l.file != file) continue;
      const std::string base = l.extends ? language(*l.extends)->className : "AppLocalizations";
      s += l.className + "::" + l.className + "() : " + l.className + "(QStringLiteral(\"" + l.localeName +
           "\")) {}\n";
      s += l.className + "::" + l.className + "(QString localeName) : " + base +
           "(std::move(localeName)) {}\n\n";
      s += "const CatalogueMessage* " + l.className + "::messageFor(int index) const {\n";
      if (l.extends) {
        s += "  if (" + tableName(l) + "[index].form != MessageForm::absent) return &" + tableName(l) +
             "[index];\n";
        s += "  return " + language(*l.extends)->className + "::messageFor(index);\n}\n\n";
        continue;
      }
      for (const Language* c : chain(l))
        s += "  if (" + tableName(*c) + "[index].form != MessageForm::absent) return &" + tableName(*c) +
             "[index];\n";
      s += "  return nullptr;\n}\n\n";
    }
    return s + "}  // namespace movaro::l10n\n";
  }

  std::string coreTableSource() const {
    const Language* zh = language("zh");
    std::string s =
        "// Generated from l10n/catalogue; do not edit.\n#include \"l10n/core_text_entry.h\"\n\n"
        "#include \"l10n/generated/app_localizations.h\"\n#include \"l10n/generated/catalogue_tables.h\"\n\n"
        "namespace movaro::l10n {\n\nconst QList<CoreTextEntry>& coreTextEntries() {\n"
        "  static const QList<CoreTextEntry> rows = {\n";
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const Key& k = keys_[i];
      if (k.name.rfind("core", 0) != 0 || k.name.size() < 5 ||
          !std::isupper(static_cast<unsigned char>(k.name[4])))
        continue;
      const Message& m = zh->messages[i];
      if (m.form != Message::kText) fail(k.name + ": a core text needs a plain Simplified Chinese text");
      std::string source = "QStringView(" + cppString(m.text) + ").toString()";
      if (k.hasConstants) source = "applyCatalogueConstants(" + source + ")";
      std::string call = "l." + k.name + "(";
      for (std::size_t p = 0; p < k.params.size(); ++p) {
        if (k.params[p].integer) fail(k.name + ": core text values are texts");
        call += std::string(p ? ", " : "") + "v.value(QStringLiteral(\"" + k.params[p].name + "\"))";
      }
      call += ")";
      const std::string values = k.params.empty() ? "const CoreTextValues&" : "const CoreTextValues& v";
      s +=
          "      {" + source + ", [](const AppLocalizations& l, " + values + ") { return " + call + "; }},\n";
    }
    s += "  };\n  return rows;\n}\n\n}  // namespace movaro::l10n\n";
    return s;
  }

  std::map<std::string, Constant> constants_;
  std::vector<Key> keys_;
  std::map<std::string, std::size_t> index_;
  std::vector<Language> languages_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " <output dir> <keys.json> <language.json>...\n";
    return 2;
  }
  try {
    Generator gen;
    gen.loadKeys(argv[2]);
    for (int i = 3; i < argc; ++i) gen.loadLanguage(argv[i]);
    gen.resolve();
    gen.write(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "catalogue: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
