// The texts of the other languages: the rows quoted for them, the fixed names
// and labels, and the edge cases that hold in every language.

#include "l10n/core_texts.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/catalogue_tables.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

namespace movaro::l10n {
namespace {

// Parses the tag and returns an owning localization. Callers either keep it in a local or
// dereference the temporary within one full expression, where it stays alive until that expression
// ends.
std::unique_ptr<AppLocalizations> lookup(const char* tag) {
  return lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(tag)));
}

// The eleven tags that the every-language tests loop over. "zh" and "zh-Hant", and "pt" and
// "pt-BR", are listed apart so that each spelling is looked up on its own.
const char* const kAllLanguages[] = {"zh", "zh-Hant", "en", "ja",    "ko", "de",
                                     "es", "fr",      "pt", "pt-BR", "ru"};

// One quoted text: the tag to look up, a callable that picks and fills a message from the
// localization, and the UTF-8 text it must equal.
struct Row {
  const char* lang;
  // The rows pass generic lambdas taking `auto&`, which bind here because the only argument is an
  // `AppLocalizations`.
  std::function<QString(const AppLocalizations&)> text;
  const char* expected;
};

// Found by gtest through argument-dependent lookup, so a failing row prints its tag and expected
// text instead of the bytes of the `std::function`.
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.lang << " \"" << r.expected << "\"";
}

class QuotedRow : public ::testing::TestWithParam<Row> {};

TEST_P(QuotedRow, IsTheLanguagesText) {
  const Row& r = GetParam();
  // Each row looks up its own localization, and the expected text is decoded from UTF-8 so CJK,
  // Cyrillic and accented Latin compare as `QString`.
  EXPECT_EQ(r.text(*lookup(r.lang)), QString::fromUtf8(r.expected));
}

// Decodes a UTF-8 literal. It is used both for message arguments and for expected texts throughout
// the file.
QString s(const char* text) {
  return QString::fromUtf8(text);
}

// Some rows pass the placeholder name itself, such as "{duration}", as the argument, so the
// expected text shows where each argument lands; others pass values such as "3" and "5". Related
// keys are pinned side by side: some to the same word (French `macMenuUndo` and `commonCancel`
// both "Annuler"), some to different ones (Spanish `macMenuEdit` "Edición" against `commonEdit`
// "Editar"). Test names are "Row" plus the index, so inserting a row renames every later test.
INSTANTIATE_TEST_SUITE_P(
    TellingRows, QuotedRow,
    ::testing::Values(
        Row{"ko", [](auto& l) { return l.coreRanFor(s("{duration}")); },
            " (당시 {duration} 동안 실행 중이었습니다)"},
        Row{"ja", [](auto& l) { return l.coreRanFor(s("5分")); }, "（当時 5分 稼働していました）"},
        Row{"zh-Hant", [](auto& l) { return l.coreRanFor(s("5分鐘")); }, "（當時已運行 5分鐘）"},
        Row{"ja", [](auto& l) { return l.coreTagCountMismatch(s("3"), s("5")); },
            "サーバー数とタグ数が一致しません（アウトバウンド 3、タグ 5）。"},
        Row{"ko", [](auto& l) { return l.coreTagCountMismatch(s("3"), s("5")); },
            "서버 수와 태그 수가 맞지 않습니다(아웃바운드 3개, 태그 5개)."},
        Row{"ru", [](auto& l) { return l.coreTagCountMismatch(s("{outbounds}"), s("{tags}")); },
            "число серверов не совпадает с числом тегов ({outbounds} исходящих, {tags} тегов)."},
        Row{"ja", [](auto& l) { return l.coreCliKilled(s("{name}"), s("{signal}"), s("{reasonTail}")); },
            "コアの呼び出しに失敗しました：{name} がシステムに終了されました（シグナル "
            "{signal}）{reasonTail}"},
        Row{"ko", [](auto& l) { return l.coreCliKilled(s("{name}"), s("{signal}"), s("{reasonTail}")); },
            "코어 호출 실패: 시스템이 {name}을(를) 종료했습니다(시그널 {signal}){reasonTail}"},
        Row{"ja", [](auto& l) { return l.coreOtherVpnTunnel(s("A")); },
            "「A」の仮想アダプターが使用中のため、Movaro と同時には接続できません。先に A "
            "で切断してから、Movaro "
            "に接続してください。"},
        Row{"ja", [](auto& l) { return l.coreCheckConflict(s("{apps}")); }, "{apps} を検出"},
        Row{"ru", [](auto& l) { return l.coreCheckLineAllDownAdvice(s("{count}")); },
            "Проверено серверов: {count} — ни один не подключился: возможно, текущая сеть ограничивает "
            "прокси. "
            "Попробуйте другую сеть; если не поможет, свяжитесь с провайдером."},
        Row{"ru", [](auto& l) { return l.coreConnectTimeout(s("{seconds}")); },
            "Время подключения истекло: за {seconds} с подключиться не удалось, попытка остановлена. "
            "Попробуйте "
            "ещё раз."},
        Row{"de", [](auto& l) { return l.coreJsonTopNotObject(s("{reasonType}")); },
            "die oberste Ebene ist {reasonType}, kein JSON-Objekt"},
        Row{"fr", [](auto& l) { return l.coreCheckLow(s("{gb}")); }, "Peu de données · {gb} Go restants"},
        Row{"de", [](auto& l) { return l.coreCheckLow(s("3")); }, "Wenig Datenvolumen · noch 3 GB"},
        Row{"de", [](auto& l) { return l.coreCheckRemaining(s("3")); }, "Noch 3 GB"},
        Row{"ko", [](auto& l) { return l.coreCheckLow(s("3")); }, "데이터 부족 · 3 GB 남음"},
        Row{"ko", [](auto& l) { return l.coreCheckRemaining(s("3")); }, "3GB 남음"},
        Row{"en", [](auto& l) { return l.coreWinPolicyLocked(); },
            "An administrator locked the proxy settings. Switch to TUN mode."},
        Row{"ja", [](auto& l) { return l.coreWinPolicyLocked(); },
            "管理者がプロキシ設定をロックしています。仮想アダプターモードに切り替えてください。"},
        Row{"pt", [](auto& l) { return l.nativeWinCloseHintBody(); },
            "A conexão continua ativa e você pode reabrir a janela. Clique neste ícone para abrir o Movaro; "
            "para "
            "sair, clique com o botão direito e escolha “Sair do Movaro”."},
        Row{"de", [](auto& l) { return l.nativeMacStatusStopping(); }, "Trenne"},
        Row{"de", [](auto& l) { return l.nativeWinStatusStopping(); }, "Trenne …"},
        Row{"de", [](auto& l) { return l.coreCheckDisconnecting(); }, "Verbindung wird getrennt …"},
        Row{"de", [](auto& l) { return l.macMenuSettings(); }, "Einstellungen …"},
        Row{"de", [](auto& l) { return l.coreCheckBusy(); }, "Verbindung wird hergestellt …"},
        Row{"es", [](auto& l) { return l.coreCheckBusy(); }, "Conectando…"},
        Row{"pt", [](auto& l) { return l.coreCheckBusy(); }, "Conectando…"},
        Row{"de", [](auto& l) { return l.coreDurationHours(s("2")); }, "2 Std."},
        Row{"de", [](auto& l) { return l.coreCheckSpanHours(s("2")); }, "2 Std."},
        Row{"ja", [](auto& l) { return l.coreDurationHours(s("2")); }, "2時間"},
        Row{"ja", [](auto& l) { return l.coreCheckSpanHours(s("2")); }, "2 時間"},
        Row{"de", [](auto& l) { return l.coreCheckAppsEtc(s("A")); }, "A u. a."},
        Row{"ru", [](auto& l) { return l.coreCheckProxyTimeout(); }, "Подключено · Тайм-аут"},
        Row{"zh-Hant", [](auto& l) { return l.coreCheckProxyTimeout(); }, "已連線 · 逾時"},
        Row{"zh-Hant", [](auto& l) { return l.coreAndroidSuspended(); },
            "已暫停自動重新連線：隧道在短時間內被系統反覆中斷。請手動重新連線。"},
        Row{"zh-Hant", [](auto& l) { return l.coreUnknownReason(); }, "未知原因"},
        Row{"zh-Hant", [](auto& l) { return l.macMenuRedo(); }, "重做"},
        Row{"zh-Hant", [](auto& l) { return l.macMenuSettings(); }, "設定⋯"},
        Row{"zh-Hant", [](auto& l) { return l.macMenuFindEllipsis(); }, "尋找⋯"},
        Row{"zh-Hant", [](auto& l) { return l.macMenuFindAndReplace(); }, "尋找與取代⋯"},
        Row{"zh-Hant", [](auto& l) { return l.coreCoreRefused(s("x")); }, "連線服務拒絕啟動。x"},
        Row{"zh-Hant", [](auto& l) { return l.nativeMacHelperInstallPrompt(); },
            "Movaro 沐嵐 需要安裝連線服務（只需一次）。"},
        Row{"pt-BR", [](auto& l) { return l.macMenuQuit(); }, "Encerrar Movaro"},
        Row{"pt-BR", [](auto& l) { return l.quitApp(); }, "Sair do Movaro"},
        Row{"fr", [](auto& l) { return l.macMenuUndo(); }, "Annuler"},
        Row{"fr", [](auto& l) { return l.commonCancel(); }, "Annuler"},
        Row{"ru", [](auto& l) { return l.macMenuRedo(); }, "Повторить"},
        Row{"ru", [](auto& l) { return l.updateRetry(); }, "Повторить"},
        Row{"ru", [](auto& l) { return l.coreCheckChecking(); }, "Проверка…"},
        Row{"ru", [](auto& l) { return l.latencyTesting(); }, "Проверка…"},
        Row{"de", [](auto& l) { return l.macMenuMinimize(); }, "Im Dock ablegen"},
        Row{"fr", [](auto& l) { return l.macMenuMinimize(); }, "Placer dans le Dock"},
        Row{"ja", [](auto& l) { return l.macMenuMinimize(); }, "しまう"},
        Row{"ru", [](auto& l) { return l.macMenuMinimize(); }, "Свернуть в Dock"},
        Row{"zh-Hant", [](auto& l) { return l.macMenuMinimize(); }, "縮到最小"},
        Row{"es", [](auto& l) { return l.macMenuEdit(); }, "Edición"},
        Row{"es", [](auto& l) { return l.commonEdit(); }, "Editar"},
        Row{"fr", [](auto& l) { return l.macMenuEdit(); }, "Édition"},
        Row{"fr", [](auto& l) { return l.commonEdit(); }, "Modifier"},
        Row{"ru", [](auto& l) { return l.macMenuEdit(); }, "Правка"},
        Row{"ru", [](auto& l) { return l.commonEdit(); }, "Изменить"},
        Row{"ko", [](auto& l) { return l.macMenuAbout(); }, "Movaro에 관하여"},
        Row{"ko", [](auto& l) { return l.aboutTitle(); }, "Movaro 정보"},
        Row{"ru", [](auto& l) { return l.macMenuAbout(); }, "О программе Movaro"},
        Row{"ru", [](auto& l) { return l.aboutTitle(); }, "О Movaro"},
        Row{"ru", [](auto& l) { return l.macMenuQuit(); }, "Завершить Movaro"},
        Row{"en", [](auto& l) { return l.trayConnect(); }, "Connect"},
        Row{"en", [](auto& l) { return l.navConnect(); }, "Connection"},
        Row{"ja", [](auto& l) { return l.macMenuCut(); }, "カット"},
        Row{"ja", [](auto& l) { return l.macMenuPaste(); }, "ペースト"},
        Row{"ko", [](auto& l) { return l.macMenuCut(); }, "오려두기"},
        Row{"ko", [](auto& l) { return l.macMenuCopy(); }, "복사하기"},
        Row{"pt", [](auto& l) { return l.macMenuCut(); }, "Recortar"},
        Row{"pt", [](auto& l) { return l.macMenuDelete(); }, "Apagar"},
        Row{"pt", [](auto& l) { return l.macMenuSelectAll(); }, "Selecionar Tudo"},
        Row{"zh-Hant", [](auto& l) { return l.macMenuCopy(); }, "拷貝"},
        Row{"de", [](auto& l) { return l.macMenuFind(); }, "Suchen"},
        Row{"es", [](auto& l) { return l.macMenuFind(); }, "Buscar"},
        Row{"fr", [](auto& l) { return l.macMenuFind(); }, "Rechercher"},
        Row{"ja", [](auto& l) { return l.macMenuFind(); }, "検索"},
        Row{"zh-Hant", [](auto& l) { return l.macMenuFind(); }, "尋找"}),
    [](const ::testing::TestParamInfo<Row>& info) { return "Row" + std::to_string(info.index); });

// The update failures say "update package" and name the official website, as their table does.
INSTANTIATE_TEST_SUITE_P(
    UpdateFailures, QuotedRow,
    ::testing::Values(
        Row{"en", [](auto& l) { return l.coreUpdateSignatureMismatch(); },
            "The update package’s signature doesn’t match the installed Movaro, so installation was stopped"},
        Row{"en", [](auto& l) { return l.coreUpdatePackageMismatch(); },
            "The update package isn’t Movaro, so installation was stopped"},
        Row{"en", [](auto& l) { return l.coreUpdateNotNewer(); },
            "The update package isn’t newer than the current version, so installation was stopped"},
        Row{"en", [](auto& l) { return l.coreUpdateInvalidPackage(); },
            "The update package is damaged — try again"},
        Row{"en", [](auto& l) { return l.coreUpdateUnsupported(); },
            "This device can’t update from within Movaro — download the new version from the official website"},
        Row{"en", [](auto& l) { return l.coreUpdateDiskFull(); },
            "Not enough storage space to download the new version"}),
    [](const ::testing::TestParamInfo<Row>& info) { return "Row" + std::to_string(info.index); });

// Wordings a reader of each language found awkward: the subject of a Russian verb, a Portuguese
// participle that cannot agree with a list, the Spanish word for a selected item.
INSTANTIATE_TEST_SUITE_P(
    ReviewedWordings, QuotedRow,
    ::testing::Values(
        Row{"ru", [](auto& l) { return l.notifyExpiredBody(s("{name}")); },
            "Подписка «{name}» истекла — серверы могут больше не подключаться. После продления откройте Movaro и "
            "обновите подписку."},
        Row{"ru", [](auto& l) { return l.notifyExpirySoonBody(s("{name}"), s("{date}")); },
            "Подписка «{name}» истекает {date} — не забудьте продлить."},
        Row{"pt", [](auto& l) { return l.coreCheckConflict(s("A, B")); }, "Detectado: A, B"},
        Row{"pt-BR", [](auto& l) { return l.coreCheckConflict(s("A")); }, "Detectado: A"},
        Row{"pt", [](auto& l) { return l.coreConflictRunning(s("A, B")); },
            "Detectado em execução: A, B — dois apps de proxy vão disputar a rede: feche o que foi detectado (e "
            "encerre também os processos em segundo plano correspondentes no Gerenciador de Tarefas) e depois "
            "conecte."},
        Row{"pt", [](auto& l) { return l.coreCheckConflictAdvice(s("A e outros")); },
            "Em execução neste computador: A e outros. Dois apps de proxy vão disputar a rede: feche o que foi "
            "detectado (e encerre também os processos em segundo plano correspondentes no Gerenciador de Tarefas) "
            "e depois conecte."},
        Row{"es", [](auto& l) { return l.homeSelectedServer(s("HK 1")); }, "Seleccionado: HK 1"},
        Row{"es", [](auto& l) { return l.groupSelected(s("HK 1")); }, "Seleccionado: HK 1"},
        Row{"es", [](auto& l) { return l.badgeSelected(); }, "Seleccionado"},
        Row{"ja", [](auto& l) { return l.coreCheckProxyDownAdvice(); },
            "接続済みですがインターネットに出られません。一度切断して再接続し、それでも解決しない場合は別のサーバーを"
            "お試しください。"}),
    [](const ::testing::TestParamInfo<Row>& info) { return "Row" + std::to_string(info.index); });

// The seven advising texts must contain the polite conditional phrase. Afterwards every form of
// every Japanese message is scanned, so the casual phrase may appear in none of them.
TEST(CatalogueLanguages, PoliteJapaneseTextsSayWhatToDoIfTheStepDoesNotHelpPolitely) {
  const auto ja = lookup("ja");
  for (const QString& text : {ja->coreKernelCallError(), ja->coreVpnPrepareFailed(), ja->coreStartupFailed(),
                              ja->coreCheckLineAllDownAdvice(s("3")), ja->coreCheckProxyDownAdvice(),
                              ja->coreWinIdentityServiceStopped(), ja->coreWinWininetFailed()})
    EXPECT_TRUE(text.contains(u"それでも解決しない場合は")) << text.toStdString();
  for (int i = 0; i < kMessageCount; ++i) {
    // Ids run from 0 to kMessageCount - 1. A plural form may be null and is then skipped by the
    // inner loop.
    const CatalogueMessage* m = ja->messageFor(i);
    for (const char16_t* t : {m->text, m->one, m->few, m->many})
      if (t) {
        EXPECT_FALSE(QString::fromUtf16(t).contains(u"だめなら")) << i;
      }
  }
}

// Per language, the word for connected, the phrase for a JSON array and the app-pair phrase are
// fixed; the table's case covers "zh-Hant" as well.
TEST(CatalogueLanguages, FixedNamesAndWordsInEachLanguage) {
  const struct {
    const char* lang;
    const char* connected;
    const char* jsonArray;
    const char* v2rayOrSingBox;
  } cases[] = {
      {"en", "Connected", "a JSON array", "v2rayN or sing-box"},
      {"de", "Verbunden", "ein JSON-Array", "v2rayN oder sing-box"},
      {"es", "Conectado", "un array JSON", "v2rayN o sing-box"},
      {"fr", "Connecté", "un tableau JSON", "v2rayN ou sing-box"},
      {"pt", "Conectado", "um array JSON", "v2rayN ou sing-box"},
      {"ja", "接続済み", "JSON 配列", "v2rayN または sing-box"},
      {"ko", "연결됨", "JSON 배열", "v2rayN 또는 sing-box"},
      {"ru", "Подключено", "массив JSON", "v2rayN или sing-box"},
      {"zh-Hant", "已連線", "JSON 陣列", "v2rayN 或 sing-box"},
  };
  for (const auto& c : cases) {
    const auto l = lookup(c.lang);
    EXPECT_EQ(l->statusConnected(), s(c.connected)) << c.lang;
    EXPECT_EQ(l->coreJsonTypeArray(), s(c.jsonArray)) << c.lang;
    EXPECT_EQ(l->coreAppV2rayNOrSingBox(), s(c.v2rayOrSingBox)) << c.lang;
    // Traditional Chinese renders the third-party app names in Chinese, so the Latin spellings are
    // required of every other language here, and zh-Hant's own names are checked after the loop.
    if (QByteArray(c.lang) != "zh-Hant") {
      EXPECT_EQ(l->coreAppTarnwell(), u"Tarnwell") << c.lang;
      EXPECT_EQ(l->coreAppKuaiMiao(), u"KuaiMiao") << c.lang;
      EXPECT_EQ(l->coreAppLetsVpn(), u"LetsVPN") << c.lang;
      EXPECT_EQ(l->coreAppOppoConnect(), u"OPPO Connect") << c.lang;
    }
  }
  const auto hant = lookup("zh-Hant");
  EXPECT_EQ(hant->coreAppTarnwell(), u"岩雀加速");
  EXPECT_EQ(hant->coreAppLetsVpn(), u"快連");
  EXPECT_EQ(hant->coreAppOppoConnect(), u"OPPO 互聯");
}

// Outside the two Chinese catalogues the detail argument is dropped. Three details (Chinese, plain
// and dotted) must all yield the language's fixed sentence, with punctuation that differs by
// language: an en dash in German, a semicolon in Spanish, a spaced colon in French.
TEST(CatalogueLanguages, CoreRefusedIsTheFixedSentenceOfEachLanguage) {
  const struct {
    const char* lang;
    const char* sentence;
  } cases[] = {
      {"de", "Der Verbindungsdienst hat den Start verweigert – Details im Diagnoseprotokoll."},
      {"en", "The connection service refused to start — see the diagnostic log for details."},
      {"es",
       "El servicio de conexión se negó a iniciarse; consulta los detalles en el registro de diagnóstico."},
      {"fr",
       "Le service de connexion a refusé de démarrer : consultez le journal de diagnostic pour plus de "
       "détails."},
      {"ja", "接続サービスが起動を拒否しました。詳細は診断ログを確認してください。"},
      {"ko", "연결 서비스가 시작을 거부했습니다. 자세한 내용은 진단 로그를 확인하세요."},
      {"pt", "O serviço de conexão se recusou a iniciar — veja os detalhes no log de diagnóstico."},
      {"pt-BR", "O serviço de conexão se recusou a iniciar — veja os detalhes no log de diagnóstico."},
      {"ru", "Служба подключения отказалась запускаться — подробности в журнале диагностики."},
  };
  // A fresh lookup is made for each detail, so no state carries from one call to the next.
  for (const auto& c : cases)
    for (const char* detail : {"端口被占用", "other", "a.other"})
      EXPECT_EQ(lookup(c.lang)->coreCoreRefused(s(detail)), s(c.sentence)) << c.lang << " " << detail;
}

TEST(CatalogueLanguages, EdgeCasesThatHoldInEveryLanguage) {
  for (const char* lang : kAllLanguages) {
    const auto l = lookup(lang);
    // Only zh-Hant writes the Chinese half of the app name in traditional characters. Every other
    // language, English included, keeps the simplified form.
    const bool traditional = QByteArray(lang) == "zh-Hant";
    EXPECT_EQ(l->appName(), traditional ? u"Movaro 沐嵐" : u"Movaro 沐岚") << lang;
    EXPECT_EQ(l->appNameShort(), traditional ? u"沐嵐" : u"沐岚") << lang;
    // The tooltip joins its halves with " · ", the rows that repeat a status
    // read as that status.
    const QString tooltip = l->trafficTooltip(QStringLiteral("D1"), QStringLiteral("U2"));
    // The tooltip must contain exactly one " · ", with the first argument before it and the second
    // after it; a text that swapped the two arguments fails.
    EXPECT_EQ(tooltip.count(u" · "), 1) << lang;
    EXPECT_LT(tooltip.indexOf(u"D1"), tooltip.indexOf(u" · ")) << lang;
    EXPECT_GT(tooltip.indexOf(u"U2"), tooltip.indexOf(u" · ")) << lang;
    // These statuses must be built from other keys of the same catalogue, joined by " · ".
    // Changing `coreCheckTimeout` or `statusConnected` in a language therefore changes these texts
    // with it.
    EXPECT_EQ(l->coreCheckProxyTimeout(),
              l->statusConnected() + QStringLiteral(" · ") + l->coreCheckTimeout())
        << lang;
    EXPECT_EQ(l->coreCheckServerTimeout(QStringLiteral("HK")),
              QStringLiteral("HK · ") + l->coreCheckTimeout())
        << lang;
    // The first-consent and no-info texts must begin with the ready and normal statuses followed
    // by the separator.
    EXPECT_TRUE(l->coreCheckFirstConsent().startsWith(l->coreCheckReady() + QStringLiteral(" · "))) << lang;
    EXPECT_TRUE(l->coreCheckOkNoInfo().startsWith(l->coreCheckNormal() + QStringLiteral(" · "))) << lang;
    // The same argument twice.
    EXPECT_EQ(l->coreOtherVpnTunnel(QStringLiteral("Zq")).count(u"Zq"), 2) << lang;
    EXPECT_EQ(l->coreOtherVpnTunnelQuick(QStringLiteral("Zq")).count(u"Zq"), 2) << lang;
    // The close hint quotes the menu-bar quit item; the export failures name the
    // copy button.
    EXPECT_TRUE(l->nativeWinCloseHintBody().contains(l->quitApp())) << lang;
    // Each export failure must quote the copy button's label exactly as `diagCopy` renders it in
    // that language.
    for (const QString& t : {l->coreExportFailed(), l->coreExportGenerateFailed(), l->coreExportNoDownloads(),
                             l->coreExportShareFailed(), l->coreExportUnsupported()})
      EXPECT_TRUE(t.contains(l->diagCopy())) << lang << " " << t.toStdString();
    // Advice texts must contain the exact labels of the setting and navigation items they point
    // to. Renaming `connectionMethod`, `navConnect` or `navSubscriptions` in a language requires
    // the same change in these texts.
    EXPECT_TRUE(l->coreConnectTimeoutWinTun(QStringLiteral("60")).contains(l->connectionMethod())) << lang;
    EXPECT_TRUE(l->coreCheckLineNoneAdvice().contains(l->navConnect())) << lang;
    EXPECT_TRUE(l->coreCheckSubNoneAdvice().contains(l->navSubscriptions())) << lang;
    // No line feed in any text.
    for (int i = 0; i < kMessageCount; ++i) {
      const CatalogueMessage* m = l->messageFor(i);
      for (const char16_t* t : {m->text, m->one, m->few, m->many})
        if (t) {
          // Every form of every message is scanned for '\n'.
          EXPECT_FALSE(QString::fromUtf16(t).contains(u'\n')) << lang << " " << i;
        }
    }
  }
}

// Each language wraps the quoted quit item in its own marks. German opens low and closes high, and
// French puts a space inside each guillemet. The marks and `quitApp()` are searched as one run, so
// the label must appear verbatim between them.
TEST(CatalogueLanguages, TheCloseHintQuotesTheQuitItemWithTheLanguagesMarks) {
  const struct {
    const char* lang;
    const char* open;
    const char* close;
  } cases[] = {
      {"zh", "「", "」"}, {"zh-Hant", "「", "」"}, {"ja", "「", "」"}, {"en", "“", "”"},   {"pt", "“", "”"},
      {"de", "„", "“"},   {"es", "«", "»"},        {"ru", "«", "»"},   {"fr", "« ", " »"}, {"ko", "‘", "’"},
  };
  for (const auto& c : cases) {
    const auto l = lookup(c.lang);
    // The opening mark, the label and the closing mark are concatenated before the search, so a
    // text that quoted a shortened label would fail.
    EXPECT_TRUE(l->nativeWinCloseHintBody().contains(s(c.open) + l->quitApp() + s(c.close))) << c.lang;
  }
}

// A text that names a connection method uses the name the settings offer for it
// (Russian inflects it, so only its stem is looked for).
TEST(CatalogueLanguages, TextsNameTheConnectionMethodsByTheirOptions) {
  // The comparisons ignore case, so a label quoted mid-sentence in lowercase still matches. For
  // Russian, TUN is sought in its Latin spelling.
  for (const char* lang : kAllLanguages) {
    const auto l = lookup(lang);
    const bool russian = QByteArray(lang) == "ru";
    const QString quick = russian ? QStringLiteral("быстр") : l->methodQuick();
    const QString tun = russian ? QStringLiteral("TUN") : l->methodTun();
    // Nine texts must name the quick method. `coreWinHelperNotInstalled` also appears in the TUN
    // list, so it has to name both methods.
    const QString naming[] = {l->coreConnectTimeoutWinTun(QStringLiteral("60")),
                              l->coreOtherVpnTunnelQuick(QStringLiteral("A")),
                              l->coreProxyPolicyLocked(),
                              l->coreQuickNotRunning(),
                              l->coreQuickPortNotReady(),
                              l->coreWinAlreadyOn(),
                              l->coreWinHelperNotInstalled(),
                              l->coreWinNoFreePort(),
                              l->coreWinNotOn()};
    for (const QString& t : naming)
      EXPECT_TRUE(t.contains(quick, Qt::CaseInsensitive)) << lang << " " << t.toStdString();
    const QString namingTun[] = {l->coreCheckForwardingAdvice(), l->coreWinHelperNotInstalled(),
                                 l->coreWinPolicyLocked(), l->coreWinPolicyPerMachine(),
                                 l->coreWinVerifyNotEnabled()};
    for (const QString& t : namingTun)
      EXPECT_TRUE(t.contains(tun, Qt::CaseInsensitive)) << lang << " " << t.toStdString();
  }
}

// Units are spelled per language: French writes Mo and Go, Russian ГБ, and Korean attaches 분 to
// the number with no space. The French expectation also fixes the space before the semicolon.
TEST(CatalogueLanguages, UnitsFollowTheLanguage) {
  EXPECT_EQ(lookup("fr")->coreFetchTooLarge(QStringLiteral("9")),
            u"L’abonnement est anormalement volumineux (9 Mo) ; l’analyse a été arrêtée.");
  EXPECT_EQ(lookup("ru")->coreCheckRemaining(QStringLiteral("2")), u"Осталось 2 ГБ");
  EXPECT_EQ(lookup("fr")->coreCheckRemaining(QStringLiteral("2")), u"2 Go restants");
  EXPECT_EQ(lookup("ko")->coreDurationMinutes(QStringLiteral("5")), u"5분");
}

// In the Latin-script languages `detailServerCountValue(12)` is the bare "12", while Chinese adds
// a counter word.
TEST(CatalogueLanguages, BareServerCountInLatinScripts) {
  for (const char* lang : {"en", "de", "es", "fr", "pt", "pt-BR"})
    EXPECT_EQ(lookup(lang)->detailServerCountValue(12), u"12") << lang;
  EXPECT_EQ(lookup("zh")->detailServerCountValue(12), u"12 条");
  // German must word the selected-server line the same on the home page and in a group.
  EXPECT_EQ(lookup("de")->homeSelectedServer(QStringLiteral("HK")),
            lookup("de")->groupSelected(QStringLiteral("HK")));
}

// These counts reach the text as strings, so no plural form is chosen. The wording instead suits
// any number: Korean uses a counter, Russian puts the number after a colon, and the day count uses
// the abbreviation "дн.".
TEST(CatalogueLanguages, NumbersInCoreTextsNeedNoPluralChoice) {
  EXPECT_EQ(lookup("ko")->coreDiskTooManyCopies(QStringLiteral("2")),
            u"같은 이름의 파일이 이미 2개 있습니다");
  EXPECT_EQ(lookup("ru")->coreDiskTooManyCopies(QStringLiteral("2")), u"файлов с таким именем уже: 2");
  EXPECT_TRUE(lookup("ru")->coreCheckClockSevereAdvice(QStringLiteral("3")).contains(u"3 дн."));
  EXPECT_TRUE(lookup("en")->coreConnectTimeout(QStringLiteral("60")).contains(u"60 seconds"));
}

// Core texts translated whole, through the table, in languages that join
// sentences differently.
TEST(CatalogueLanguages, CoreTextsTranslateThroughTheTable) {
  // Each input is a whole Chinese core text. `localize` must translate the known pieces and keep
  // unmatched parts such as "香港 01": "已连接 · 超时" becomes "Verbunden · Zeitüberschreitung" in
  // German. A duration inside a sentence is translated too: "1小时30分钟" becomes "1 h 30 min" in
  // Spanish, and "5分钟" becomes "5分" in Japanese.
  const struct {
    const char* lang;
    const char* input;
    const char* expected;
  } cases[] = {
      {"ru", "香港 01 · 超时", "香港 01 · Тайм-аут"},
      {"zh-Hant", "香港 01 · 超时", "香港 01 · 逾時"},
      {"de", "已连接 · 超时", "Verbunden · Zeitüberschreitung"},
      {"ja", "检测到 快连 等", "LetsVPN など を検出"},
      {"ko", "检测到 快连 等", "LetsVPN 등 감지됨"},
      {"de", "顶层是JSON 数组，不是 JSON 对象", "die oberste Ebene ist ein JSON-Array, kein JSON-Objekt"},
      {"fr", "顶层是JSON 数组，不是 JSON 对象", "le niveau supérieur est un tableau JSON, pas un objet JSON"},
      {"ja", "上次连接被系统断开，这期间流量没有走代理。（当时已运行 5分钟）",
       "前回の接続はシステムによって切断されました。その間、通信はプロキシを経由していません。（当時 5分 "
       "稼働していました）"},
      {"zh-Hant", "上次连接被系统断开，这期间流量没有走代理。（当时已运行 5分钟）",
       "上次連線被系統中斷，這段期間流量沒有經過代理。（當時已運行 5分鐘）"},
      {"es", "上次连接被系统断开，这期间流量没有走代理。（当时已运行 1小时30分钟）",
       "El sistema cortó la última conexión. Mientras tanto, el tráfico no pasó por el proxy. (llevaba 1 h "
       "30 "
       "min en funcionamiento)"},
      {"pt-BR", "无法连接订阅服务器：请求超时",
       "Não foi possível alcançar o servidor da assinatura: o tempo da solicitação se esgotou"},
  };
  // Each case looks up its own localization, and the tag and input are printed on failure.
  for (const auto& c : cases)
    EXPECT_EQ(CoreTexts::localize(*lookup(c.lang), s(c.input)), s(c.expected)) << c.lang << " " << c.input;
}

}  // namespace
}  // namespace movaro::l10n
