// Renders every shared widget, and both forms of a sheet, in every catalogue
// language with the catalogue's texts, in light and for two languages in dark.
// With MOVARO_SCREENSHOT_DIR set the pictures are written there as PNG files.
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "l10n/app_language.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components.h"
#include "ui/system_accessibility.h"

namespace movaro {
namespace {

// The texts of the gallery, taken from the message catalogue of a language.
struct Texts {
  // Each field holds one catalogue text. The order of the fields must match the order of the
  // arguments in of(), because the brace initialiser fills them by position.
  QString section, language, languageValue, launch, diagnostics, remove, smart, global, rules, rulesShort, system,
      custom, connect, cancel, removeButton, disabled, fitWords, fitLong, glass, sheetTitle, sheetDescription, field;

  // Builds the texts for one language. Some fields take a message that differs from their name:
  // rules takes rulesUseDefault, rulesShort takes rulesSystem and system takes themeSystem.
  // Reordering a field shifts every later text. The field text is a fixed URL, so it reads the
  // same in every language.
  static Texts of(const l10n::AppLocalizations& l, AppLanguage language) {
    return Texts{l.settingsCommon(),
                 l.settingsLanguage(),
                 l10n::appLanguageLabel(language, l),
                 l.settingsLaunchAtLogin(),
                 l.diagTitle(),
                 l.removeSubscription(),
                 l.modeSmart(),
                 l.modeGlobal(),
                 l.rulesUseDefault(),
                 l.rulesSystem(),
                 l.themeSystem(),
                 l.rulesCustom(),
                 l.trayConnect(),
                 l.commonCancel(),
                 l.ruleDelete(),
                 l.statusDisconnected(),
                 l.modeSmartLong(),
                 l.homeSubscriptionsAndServers(),
                 l.trafficTitle(),
                 l.addSubscription(),
                 l.qrLocalOnly(),
                 QStringLiteral("https://example.com/sub")};
  }
};

// Every catalogue language in light, and two of them also in dark.
struct Variant {
  // Used as the test name and in the screenshot file names, so it must stay unique among the
  // variants.
  const char* name;
  bool dark;
  AppLanguage language;
  // The tag for the catalogue lookup. The pt and pt-BR entries share one AppLanguage but have
  // different tags, so both pictures use the same theme and language label while their texts come
  // from each tag's own lookup.
  const char* locale;

  // Looks the catalogue up again on every call. It returns the texts by value, so nothing outlives
  // the lookup result.
  Texts texts() const {
    const auto l10n = l10n::lookupAppLocalizations(l10n::AppLocale::fromTag(QString::fromLatin1(locale)));
    return Texts::of(*l10n, language);
  }
};

// There are thirteen variants. Only English and Simplified Chinese appear in dark, and each of
// these two also appears in light.
const Variant kVariants[] = {
    {"en-light", false, AppLanguage::english, "en"},
    {"en-dark", true, AppLanguage::english, "en"},
    {"zh-light", false, AppLanguage::simplifiedChinese, "zh"},
    {"zh-dark", true, AppLanguage::simplifiedChinese, "zh"},
    {"zh_Hant-light", false, AppLanguage::traditionalChinese, "zh-Hant-TW"},
    {"ja-light", false, AppLanguage::japanese, "ja"},
    {"ko-light", false, AppLanguage::korean, "ko"},
    {"de-light", false, AppLanguage::german, "de"},
    {"es-light", false, AppLanguage::spanish, "es"},
    {"fr-light", false, AppLanguage::french, "fr"},
    {"pt-light", false, AppLanguage::brazilianPortuguese, "pt"},
    {"pt_BR-light", false, AppLanguage::brazilianPortuguese, "pt-BR"},
    {"ru-light", false, AppLanguage::russian, "ru"},
};

// A placeholder icon: a 26-pixel circle centred at (18, 18) on a transparent 36 by 36 pixmap,
// crossed by a vertical line and a horizontal line through that centre.
QIcon glyph() {
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 3));
  p.drawEllipse(QRectF(5, 5, 26, 26));
  p.drawLine(QPointF(18, 5), QPointF(18, 31));
  p.drawLine(QPointF(5, 18), QPointF(31, 18));
  return QIcon(pixmap);
}

// Value types for the segment controls. Only their identity matters.
enum class Mode { smart, global };
enum class Source { system, custom };

// Prepares a top-level window with the variant's theme, locale scope and UI environment before any
// page is added, so that the widgets built afterwards find them on their ancestor.
class Gallery {
 public:
  explicit Gallery(const Variant& v) {
    // Picks the dark or light base theme and then adapts it to the variant's language.
    const MovaroThemeData theme = MovaroTheme::forLanguage(v.dark ? MovaroTheme::dark() : MovaroTheme::light(), v.language);
    MovaroThemeScope::apply(&window, theme);
    l10n::MovaroL10n::setScopeLocale(&window, l10n::AppLocale::fromTag(QString::fromLatin1(v.locale)));
    UiEnvironment::install(&window, &accessibility, nullptr);
    // Fills the window with the theme's window colour. The tests compare grabbed pixels against
    // that colour.
    window.setAutoFillBackground(true);
    window.setBackgroundRole(QPalette::Window);
  }

  QWidget window;
  SystemAccessibility accessibility;
};

// Builds one page containing every shared widget. The page has no parent, so the caller takes it
// over, typically by adding it to a layout.
QWidget* widgetsPage(const Texts& t) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->addWidget(new MovaroMark(QColor("#297BC8")));
  header->addWidget(new MovaroLogo(34));
  header->addWidget(new MovaroLogo(46));
  header->addWidget(new MovaroLogo(64));
  header->addStretch();
  column->addLayout(header);

  // The section label carries a trailing button, so a label and an action share one line.
  column->addWidget(new SectionLabel(t.section, new MovaroButton(t.connect, [] {})));
  auto* rows = new QWidget;
  auto* rowsLayout = new QVBoxLayout(rows);
  rowsLayout->setContentsMargins(0, 0, 0, 0);
  rowsLayout->setSpacing(0);
  rowsLayout->addWidget(new MovaroRow(t.language, t.languageValue, glyph(), [] {}));
  rowsLayout->addWidget(new MovaroRow(t.launch, std::nullopt, glyph(), {}, new MovaroSwitch(true, [](bool) {})));
  rowsLayout->addWidget(new MovaroRow(t.diagnostics, std::nullopt, {}, [] {}));
  rowsLayout->addWidget(new MovaroRow(t.remove, std::nullopt, glyph(), [] {}, nullptr, true));
  // Four rows in one card: one with a value, one with a switch, one without an icon and one with
  // the final flag set.
  column->addWidget(new MovaroCard(rows, std::nullopt, std::nullopt, true));

  // The same kind of row again, pinned to 320 pixels, to show how a long language label behaves in
  // a narrow card.
  auto* narrowRow = new MovaroCard(new MovaroRow(t.language, t.languageValue, glyph(), [] {}));
  narrowRow->setFixedWidth(320);
  column->addWidget(narrowRow);

  column->addWidget(new MovaroSegment<Mode>({{Mode::smart, t.smart}, {Mode::global, t.global}}, Mode::smart,
                                            [](Mode) {}));
  auto* segments = new QHBoxLayout;
  // At 200 pixels this segment also receives rulesShort as a second text for the system choice,
  // next to the full rules text.
  auto* shortSegment = new MovaroSegment<Source>({{Source::system, t.rules}, {Source::custom, t.custom}},
                                                 Source::custom, [](Source) {}, true, {{Source::system, t.rulesShort}});
  shortSegment->setFixedWidth(200);
  segments->addWidget(shortSegment);
  auto* stacked = new MovaroSegment<Source>({{Source::system, t.system}, {Source::custom, t.custom}}, Source::system,
                                            [](Source) {});
  // Pinned to 140 pixels, so that longer translations have to cope with very little width.
  stacked->setFixedWidth(140);
  segments->addWidget(stacked);
  segments->addStretch();
  column->addLayout(segments);

  // Two rows, so that the longer labels of some languages have their room.
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(new MovaroButton(t.connect, [] {}, glyph(), false, true));
  buttons->addWidget(new MovaroButton(t.cancel, [] {}));
  buttons->addWidget(new MovaroButton(t.disabled, {}, {}, true, true));
  buttons->addStretch();
  column->addLayout(buttons);
  auto* destructive = new QHBoxLayout;
  // These two buttons differ only in their final flag, so both forms appear side by side.
  destructive->addWidget(new MovaroButton(t.removeButton, [] {}, {}, true, true));
  destructive->addWidget(new MovaroButton(t.removeButton, [] {}, {}, true, false));
  destructive->addStretch();
  column->addLayout(destructive);

  auto* misc = new QHBoxLayout;
  misc->addWidget(new MovaroSwitch(true, [](bool) {}));
  misc->addWidget(new MovaroSwitch(false, [](bool) {}));
  // Puts the short text and the long text each into a fixed 72 by 44 box, to show how the fit
  // label handles both within the same space.
  for (const QString& text : {t.fitWords, t.fitLong}) {
    auto* fit = new MovaroFitLabel(text, std::nullopt, Qt::AlignHCenter);
    fit->setFixedSize(72, 44);
    misc->addWidget(new MovaroCard(fit, QMargins(6, 4, 6, 4)));
  }
  auto* field = new QLineEdit(t.field);
  field->setMinimumWidth(200);
  misc->addWidget(field);
  misc->addStretch();
  column->addLayout(misc);

  // The glass over a coloured backdrop, once normal and once strong.
  auto* backdrop = new QWidget;
  backdrop->setFixedHeight(110);
  backdrop->setAutoFillBackground(true);
  // A horizontal gradient across the first 600 pixels. Beyond that the end colour continues.
  QPalette palette;
  QLinearGradient gradient(0, 0, 600, 0);
  gradient.setColorAt(0, QColor("#F28C28"));
  gradient.setColorAt(1, QColor("#297BC8"));
  palette.setBrush(QPalette::Window, gradient);
  backdrop->setPalette(palette);
  auto* stripes = new QWidget(backdrop);
  // A dark band at heights 40 to 54. It crosses both glass panels, which span heights 15 to 95, so
  // the blur and tint show against a sharp edge.
  stripes->setGeometry(0, 40, 640, 14);
  stripes->setStyleSheet("background: #202126;");
  auto* glassA = new MovaroGlass(new MovaroFitLabel(t.glass, std::nullopt, Qt::AlignCenter), std::nullopt, 8, false,
                                 backdrop);
  // The panels sit at x 20 to 280 and x 320 to 580, inside the backdrop's fixed height of 110.
  glassA->setGeometry(20, 15, 260, 80);
  auto* glassB = new MovaroGlass(new MovaroFitLabel(t.glass, std::nullopt, Qt::AlignCenter), CornerRadii::all(14), 8,
                                 true, backdrop);
  glassB->setGeometry(320, 15, 260, 80);
  column->addWidget(backdrop);
  column->addStretch();
  return page;
}

// Writes the picture only when MOVARO_SCREENSHOT_DIR is set and not empty. Otherwise the test just
// makes its checks. mkpath creates any missing parent directories, and a failed save stops the
// calling test.
void save(const QPixmap& picture, const QString& name) {
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  ASSERT_TRUE(picture.save(QDir(dir).filePath(name + ".png")));
}

class GalleryTest : public testing::TestWithParam<Variant> {};

// Lays the page into the window with zero margins and grabs it at 720 by 900.
TEST_P(GalleryTest, Widgets) {
  const Variant& v = GetParam();
  Gallery gallery(v);
  auto* layout = new QVBoxLayout(&gallery.window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(widgetsPage(v.texts()));
  gallery.window.resize(720, 900);
  gallery.window.show();
  // Lets the pending layout and paint events run, so the grab captures a finished picture.
  QApplication::processEvents();
  const QPixmap picture = gallery.window.grab();
  const QImage image = picture.toImage();
  // The pixel 2 pixels in from the left and bottom edges falls in the page's 24-pixel margin below
  // the final stretch. It must therefore equal the theme's plain background colour.
  EXPECT_EQ(image.pixelColor(2, image.height() - 2), (v.dark ? MovaroColors::dark() : MovaroColors::light()).background);
  save(picture, QStringLiteral("widgets-%1").arg(QString::fromLatin1(v.name)));
}

// Opens a sheet over the full page in two forms, a 900 by 640 macOS dialog and a 412 by 700
// Android bottom sheet.
TEST_P(GalleryTest, Sheets) {
  const Variant& v = GetParam();
  struct Form {
    const char* name;
    LayoutProfile profile;
    QSize window;
  };
  for (const Form& form : {Form{"dialog", {MovaroPlatform::macos, 900, 640}, {900, 640}},
                           Form{"bottom-sheet", {MovaroPlatform::android, 412, 700}, {412, 700}}}) {
    // Each form gets a fresh gallery, which is destroyed when its iteration ends. The layout here
    // keeps its default margins.
    Gallery gallery(v);
    auto* layout = new QVBoxLayout(&gallery.window);
    layout->addWidget(widgetsPage(v.texts()));
    gallery.window.resize(form.window);
    gallery.window.show();
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(12);
    // The sheet content is a text field and a single button.
    const Texts texts = v.texts();
    contentLayout->addWidget(new QLineEdit(texts.field));
    contentLayout->addWidget(new MovaroButton(texts.connect, [] {}, {}, false, true));
    MovaroSheetOptions options;
    options.description = texts.sheetDescription;
    MovaroSheet* sheet = MovaroSheet::open(&gallery.window, content, form.profile, texts.sheetTitle, options);
    QApplication::processEvents();
    const QPixmap picture = gallery.window.grab();
    EXPECT_TRUE(sheet->surface()->isVisible());
    // The barrier darkens the page behind the surface.
    const QColor corner = picture.toImage().pixelColor(1, 1);
    const QColor background = (v.dark ? MovaroColors::dark() : MovaroColors::light()).background;
    EXPECT_LT(corner.lightness(), background.lightness());
    save(picture, QStringLiteral("sheet-%1-%2").arg(QString::fromLatin1(form.name), QString::fromLatin1(v.name)));
  }
}

// gtest only accepts letters, digits and underscores in parameter names, so each '-' becomes '_'.
// For example, zh_Hant-light becomes zh_Hant_light. Names must still be unique after this
// replacement.
INSTANTIATE_TEST_SUITE_P(Variants, GalleryTest, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) {
                           QString name = QString::fromLatin1(info.param.name);
                           return name.replace('-', '_').toStdString();
                         });

}  // namespace
}  // namespace movaro
