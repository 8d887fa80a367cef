#include "theme/theme_scope.h"

#include <QVariant>
#include <QWidget>

#include "theme/movaro_theme.h"
#include "theme/theme_style_sheet.h"

namespace movaro {

namespace {

constexpr char kScopeProperty[] = "movaroThemeScope";

// Owned by the scope widget, so the theme lives exactly as long as the scope.
class ThemeHolder final : public QObject {
 public:
  explicit ThemeHolder(QObject* parent) : QObject(parent) {}
  MovaroThemeData theme;
};

// Looked up on every widget up the tree for each text measured: reading the property by name
// first searches every declared property of the widget's classes, so look at the few dynamic
// ones first.
ThemeHolder* holderOf(const QWidget* w) {
  if (!w->dynamicPropertyNames().contains(QByteArrayView(kScopeProperty))) return nullptr;
  return static_cast<ThemeHolder*>(w->property(kScopeProperty).value<QObject*>());
}

}  // namespace

void MovaroThemeScope::apply(QWidget* scope, const MovaroThemeData& theme, bool styleSheet) {
  auto* holder = holderOf(scope);
  if (!holder) {
    holder = new ThemeHolder(scope);
    scope->setProperty(kScopeProperty, QVariant::fromValue<QObject*>(holder));
  }
  holder->theme = theme;
  scope->setPalette(themePalette(theme));
  scope->setFont(theme.defaultTextStyle().font());
  if (styleSheet) scope->setStyleSheet(themeStyleSheet(theme));
  scope->update();
  for (QWidget* child : scope->findChildren<QWidget*>()) child->update();
}

const MovaroThemeData& MovaroThemeScope::of(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* holder = holderOf(w)) return holder->theme;
  }
  return MovaroTheme::fallback();
}

bool MovaroThemeScope::hasTheme(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (holderOf(w)) return true;
  }
  return false;
}

}  // namespace movaro
