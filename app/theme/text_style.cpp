/*
 * Implements text styles with optional fields and a text theme of fifteen styles. merge() layers
 * one style over another, and defaults() supplies the base type scale. apply() sets colour and
 * withFontFallback() sets the fallback on groups of styles. font() and lineHeight() turn a style
 * into a QFont and a pixel line height.
 */
#include "theme/text_style.h"

#include <QFontInfo>
#include <QGuiApplication>

namespace movaro {

namespace {

template <typename T>
void over(std::optional<T>& base, const std::optional<T>& top) {
  // An unset field on top keeps the base's value; a set one replaces it.
  if (top) base = top;
}

constexpr double kDefaultSize = 14.0;

// The default font's family as the font system resolves it. The requested name may be a generic
// one ("Sans Serif") that a family list cannot match, which would put the first fallback (a CJK
// font, with full-width quotes and apostrophes) in front of every script.
QString platformFamily(const QFont& appFont) {
  static QString requested;
  static QString resolved;
  // The resolution is cached and QFontInfo runs again only when the application font's family
  // changes or nothing has been resolved yet.
  if (resolved.isEmpty() || appFont.family() != requested) {
    requested = appFont.family();
    resolved = QFontInfo(appFont).family();
  }
  return resolved;
}

}  // namespace

MovaroTextStyle MovaroTextStyle::merge(const MovaroTextStyle& other) const {
  MovaroTextStyle s = *this;
  over(s.fontSize, other.fontSize);
  over(s.height, other.height);
  over(s.weight, other.weight);
  over(s.color, other.color);
  over(s.letterSpacing, other.letterSpacing);
  over(s.fontFamilyFallback, other.fontFamilyFallback);
  return s;
}

QFont MovaroTextStyle::font(double textScale) const {
  QFont f = QGuiApplication::font();
  // The resolved system family comes first, so the fallbacks only cover characters it lacks.
  QStringList families{platformFamily(f)};
  if (fontFamilyFallback) families += *fontFamilyFallback;
  f.setFamilies(families);
  // Size 12 at text scale 1.5 gives 18 px; a result that rounds below 1 is raised to 1.
  f.setPixelSize(qMax(1, qRound(fontSize.value_or(kDefaultSize) * textScale)));
  // An unset weight means 400, the normal weight.
  f.setWeight(static_cast<QFont::Weight>(weight.value_or(400)));
  if (letterSpacing) f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
  return f;
}

double MovaroTextStyle::lineHeight(double textScale) const {
  // Size 14 at scale 1 with height 1.45 gives 20.3 px; an unset height means 1.2.
  return fontSize.value_or(kDefaultSize) * textScale * height.value_or(1.2);
}

MovaroTextTheme MovaroTextTheme::defaults() {
  const auto style = [](double size, double lineHeight, int weight, double spacing) {
    // Line heights are given in pixels and stored as ratios: 14 px text on 20 px lines has a
    // height of about 1.43.
    return MovaroTextStyle{size, lineHeight / size, weight, std::nullopt, spacing, std::nullopt};
  };
  MovaroTextTheme t;
  t.displayLarge = style(57, 64, 400, -0.25);
  t.displayMedium = style(45, 52, 400, 0);
  t.displaySmall = style(36, 44, 400, 0);
  t.headlineLarge = style(32, 40, 400, 0);
  t.headlineMedium = style(28, 36, 400, 0);
  t.headlineSmall = style(24, 32, 400, 0);
  t.titleLarge = style(22, 28, 400, 0);
  t.titleMedium = style(16, 24, 500, 0.15);
  t.titleSmall = style(14, 20, 500, 0.1);
  t.bodyLarge = style(16, 24, 400, 0.5);
  t.bodyMedium = style(14, 20, 400, 0.25);
  t.bodySmall = style(12, 16, 400, 0.4);
  t.labelLarge = style(14, 20, 500, 0.1);
  t.labelMedium = style(12, 16, 500, 0.5);
  t.labelSmall = style(11, 16, 500, 0.5);
  return t;
}

MovaroTextTheme MovaroTextTheme::apply(const QColor& bodyColor, const QColor& displayColor) const {
  MovaroTextTheme t = *this;
  // The six display and headline styles take displayColor; the nine title, body and label styles
  // take bodyColor below.
  for (MovaroTextStyle* s : {&t.displayLarge, &t.displayMedium, &t.displaySmall, &t.headlineLarge,
                             &t.headlineMedium, &t.headlineSmall}) {
    s->color = displayColor;
  }
  for (MovaroTextStyle* s : {&t.titleLarge, &t.titleMedium, &t.titleSmall, &t.bodyLarge, &t.bodyMedium,
                             &t.bodySmall, &t.labelLarge, &t.labelMedium, &t.labelSmall}) {
    s->color = bodyColor;
  }
  return t;
}

MovaroTextTheme MovaroTextTheme::withFontFallback(const QStringList& fallback) const {
  MovaroTextTheme t = *this;
  for (MovaroTextStyle* s :
       {&t.displayLarge, &t.displayMedium, &t.displaySmall, &t.headlineLarge, &t.headlineMedium,
        &t.headlineSmall, &t.titleLarge, &t.titleMedium, &t.titleSmall, &t.bodyLarge, &t.bodyMedium,
        &t.bodySmall, &t.labelLarge, &t.labelMedium, &t.labelSmall}) {
    // Each of the fifteen styles gets its own copy of the fallback list, replacing any earlier
    // one.
    s->fontFamilyFallback = fallback;
  }
  return t;
}

}  // namespace movaro
