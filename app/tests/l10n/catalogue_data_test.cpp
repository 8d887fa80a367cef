// Consistency of the catalogue data files: every key has its Simplified Chinese
// and English text, no text is empty, and every language keeps the placeholders
// of the Chinese source.

#include "l10n/core_text_entry.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/catalogue_tables.h"

#include "core/model/user_messages.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace movaro::l10n {
namespace {

// Returns the placeholder names of a text in order of appearance, duplicates kept, so two lists
// compare both the set and the order. `${...}` constants are removed first, so only what
// `CoreTextEntry::placeholder()` matches remains, with capture group 1 as the name.
QStringList marksOf(const char16_t* text) {
  static const QRegularExpression constant(QStringLiteral("\\$\\{\\w+\\}"));
  QString t = QString::fromUtf16(text);
  t.remove(constant);
  QStringList out;
  auto it = CoreTextEntry::placeholder().globalMatch(t);
  while (it.hasNext()) out << it.next().captured(1);
  return out;
}

// `i` must lie in [0, kMessageCount), the range of `kMessageInfo`.
QString key(int i) {
  return QString::fromUtf16(kMessageInfo[i].key);
}

// The "zh" and "en" tables are the base catalogues, so neither may lack any message. Collecting
// the keys in a set also catches a duplicate key: the set would end up smaller than
// `kMessageCount`.
TEST(CatalogueData, EveryKeyHasSimplifiedChineseAndEnglishText) {
  const CatalogueMessage* zh = ownCatalogueTable(u"zh");
  const CatalogueMessage* en = ownCatalogueTable(u"en");
  ASSERT_TRUE(zh && en);
  QSet<QString> names;
  for (int i = 0; i < kMessageCount; ++i) {
    EXPECT_NE(zh[i].form, MessageForm::absent) << key(i).toStdString();
    EXPECT_NE(en[i].form, MessageForm::absent) << key(i).toStdString();
    names.insert(key(i));
  }
  EXPECT_EQ(names.size(), kMessageCount);
}

// Absent messages are skipped. For each present one, every non-null form must hold more than
// whitespace, and the main text must be non-null even when plural forms exist.
TEST(CatalogueData, NoTextIsEmpty) {
  for (const QString& lang : catalogueLocaleNames()) {
    const CatalogueMessage* table = ownCatalogueTable(lang);
    ASSERT_TRUE(table) << lang.toStdString();
    for (int i = 0; i < kMessageCount; ++i) {
      const CatalogueMessage& m = table[i];
      if (m.form == MessageForm::absent) continue;
      for (const char16_t* t : {m.text, m.one, m.few, m.many})
        if (t) {
          EXPECT_FALSE(QString::fromUtf16(t).trimmed().isEmpty())
              << lang.toStdString() << " " << key(i).toStdString();
        }
      EXPECT_TRUE(m.text) << lang.toStdString() << " " << key(i).toStdString();
    }
  }
}

// Each language's main text, few form and many form must carry the Chinese text's placeholders in
// the same order, e.g. a Chinese text with {outbounds} then {tags} requires both, in that order.
// Select messages are exempt.
TEST(CatalogueData, PlaceholdersAgreeWithTheChineseSource) {
  const CatalogueMessage* zh = ownCatalogueTable(u"zh");
  for (const QString& lang : catalogueLocaleNames()) {
    const CatalogueMessage* table = ownCatalogueTable(lang);
    for (int i = 0; i < kMessageCount; ++i) {
      const CatalogueMessage& m = table[i];
      // coreCoreRefused is a select without the detail outside Chinese.
      if (m.form == MessageForm::absent || m.form == MessageForm::select) continue;
      const QStringList expected = marksOf(zh[i].text);
      const std::string where = lang.toStdString() + " " + key(i).toStdString();
      EXPECT_EQ(marksOf(m.text), expected) << where;
      for (const char16_t* form : {m.few, m.many}) {
        if (form) {
          EXPECT_EQ(marksOf(form), expected) << where;
        }
      }
      // A "one" form either shows the count or spells the number itself.
      if (m.one && !marksOf(m.one).isEmpty()) {
        EXPECT_EQ(marksOf(m.one), expected) << where;
      }
    }
  }
}

// Both Chinese catalogues keep the single `detail` placeholder that the other languages drop.
TEST(CatalogueData, SelectKeyKeepsItsDetailInChinese) {
  for (const char16_t* lang : {u"zh", u"zh_Hant"})
    EXPECT_EQ(marksOf(ownCatalogueTable(lang)[static_cast<int>(MessageId::coreCoreRefused)].text),
              QStringList{QStringLiteral("detail")});
}

// Each pair of ids must resolve to the same form and text in every catalogue. The comparison goes
// through `messageFor` of the localization rather than the raw table, so a change to one key of a
// pair must be made to its partner too.
TEST(CatalogueData, SharedKeysCarryTheSameTextsInEveryLanguage) {
  const std::pair<MessageId, MessageId> shared[] = {
      {MessageId::themeSystem, MessageId::languageSystem},
      {MessageId::latencyTimeout, MessageId::coreCheckTimeout},
      {MessageId::checkChecking, MessageId::coreCheckChecking},
      {MessageId::homeProxyConnection, MessageId::checkRowProxy},
      {MessageId::detailSubscriptionInfo, MessageId::checkRowSubscription},
      {MessageId::subsUpdateFailed, MessageId::coreCheckFetchFailed},
      {MessageId::subsUsedUp, MessageId::coreCheckSubExhausted},
      {MessageId::subsNoExpiry, MessageId::coreCheckNoExpiry},
      {MessageId::notifyExpiredTitle, MessageId::coreCheckSubExpired},
      {MessageId::notifyExpiredBodyUnnamed, MessageId::corePlanExpired},
      {MessageId::nativeWinStatusStarting, MessageId::coreCheckBusy},
  };
  for (const QString& lang : catalogueLocaleNames()) {
    const auto l10n = lookupAppLocalizations(AppLocale::fromTag(lang));
    for (const auto& [a, b] : shared) {
      const CatalogueMessage* x = l10n->messageFor(static_cast<int>(a));
      const CatalogueMessage* y = l10n->messageFor(static_cast<int>(b));
      EXPECT_EQ(x->form, y->form);
      EXPECT_EQ(QString::fromUtf16(x->text), QString::fromUtf16(y->text))
          << lang.toStdString() << " " << key(static_cast<int>(a)).toStdString();
    }
  }
}

// Each placeholder is substituted with its own "{name}" spelling, so the Chinese translation must
// reproduce the row's source string exactly. This makes the Chinese catalogue and the core text
// rows one source.
TEST(CatalogueData, ChineseCoreTextIsTheRowSource) {
  const auto zh = lookupAppLocalizations({QStringLiteral("zh"), {}, {}});
  for (const CoreTextEntry& row : coreTextEntries()) {
    CoreTextValues names;
    for (const QString& name : row.placeholders())
      names.insert(name, QLatin1Char('{') + name + QLatin1Char('}'));
    EXPECT_EQ(row.translate(*zh, names), row.source) << row.source.toStdString();
  }
}

TEST(CatalogueData, RuleDomainHintNamesTheSharedExampleDomain) {
  const QString domain = QString::fromUtf16(kExampleRuleDomain);
  // Relies on row 14 of `coreTextEntries()` being the invalid-rule-domain text, so reordering the
  // rows breaks this test.
  const QString source = coreTextEntries().at(14).source;
  EXPECT_EQ(source, QStringLiteral("请输入网站域名，例如 ") + domain + QStringLiteral(" 或 *.") + domain);
  EXPECT_EQ(source, invalidRuleDomainMessage());
  const auto en = lookupAppLocalizations({QStringLiteral("en"), {}, {}});
  EXPECT_EQ(en->coreInvalidRuleDomain(),
            QStringLiteral("Enter a website domain, such as ") + domain + QStringLiteral(" or *.") + domain);
}

// Only keys starting with "core" are compared. An English text ends with '.' exactly where the
// Chinese text ends with '。', except for the listed keys and for messages whose English form is
// not plain text.
TEST(CatalogueData, EnglishEndsWithAStopExactlyWhereChineseDoes) {
  const CatalogueMessage* zh = ownCatalogueTable(u"zh");
  const auto en = lookupAppLocalizations({QStringLiteral("en"), {}, {}});
  const QSet<QString> stopAnyway{
      QStringLiteral("coreEmptyOutbounds"), QStringLiteral("coreFetchEmpty"),
      QStringLiteral("coreFetchTimedOut"),  QStringLiteral("coreQrNotSubscription"),
      QStringLiteral("coreQrSingleNode"),   QStringLiteral("coreCoreRefused")};
  for (int i = 0; i < kMessageCount; ++i) {
    if (!key(i).startsWith(u"core")) continue;
    const bool chineseStop = QString::fromUtf16(zh[i].text).endsWith(u'。');
    const CatalogueMessage* m = en->messageFor(i);
    // Plural and select messages in English have no single text to check, so they are skipped.
    if (m->form != MessageForm::text) continue;
    const bool englishStop = QString::fromUtf16(m->text).endsWith(u'.');
    if (stopAnyway.contains(key(i))) continue;
    EXPECT_EQ(englishStop, chineseStop) << key(i).toStdString();
  }
}

}  // namespace
}  // namespace movaro::l10n
