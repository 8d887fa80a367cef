#include "theme/theme_scope.h"

#include <QVariant>
#include <QWidget>

#include "theme/movaro_theme.h"
#include "theme/theme_style_sheet.h"

namespace movaro {

namespace {

class ThemeHolder;

// Every holder alive: a handful (one per window), so looking a widget up here is cheaper than
// reading a property of every widget up the tree for each text measured.
QList<ThemeHolder*>& holders() {
  static QList<ThemeHolder*> all;
  return all;
}

// Owned by the scope widget, so the theme lives exactly as long as the scope.
class ThemeHolder final : public QObject {
 public:
  explicit ThemeHolder(QWidget* scope) : QObject(scope), scope_(scope) { holders().append(this); }
  ~ThemeHolder() override { holders().removeOne(this); }
  const QWidget* scope() const { return scope_; }
  MovaroThemeData theme;

 private:
  const QWidget* scope_;
};

ThemeHolder* holderOf(const QWidget* w) {
  for (ThemeHolder* holder : holders()) {
    if (holder->scope() == w) return holder;
  }
  return nullptr;
}

}  // namespace

void MovaroThemeScope::apply(QWidget* scope, const MovaroThemeData& theme, bool styleSheet) {
  auto* holder = holderOf(scope);
  if (!holder) {
    holder = new ThemeHolder(scope);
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
