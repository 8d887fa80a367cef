/*
 * Gives the shared components accessible interfaces of their own. componentFactory, installed with
 * Qt once, matches an object's class name and wraps it. Each interface reports a role, name,
 * checked or selected state and actions read from the widget at query time, and forwards actions
 * to the widget's click or tap. Any other class gets nullptr, so Qt's other factories and defaults
 * apply.
 */
#include "ui/components_accessibility.h"

#include <mutex>

#include <QAccessibleWidget>

#include "ui/movaro_fit_label.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"

namespace movaro {

namespace {

class TextAccessible final : public QAccessibleWidget {
 public:
  explicit TextAccessible(MovaroText* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
  QAccessible::Role role() const override {
    // The role is read on every query, so a text that becomes a header is announced as a heading.
    return static_cast<MovaroText*>(widget())->isHeader() ? QAccessible::Heading : QAccessible::StaticText;
  }
  QString text(QAccessible::Text t) const override {
    // Only the name is replaced; the other texts keep Qt's defaults.
    if (t == QAccessible::Name) return static_cast<MovaroText*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

class ToggleAccessible final : public QAccessibleWidget {
 public:
  explicit ToggleAccessible(MovaroSwitch* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // Checkable, with the checked flag taken from value(), so the switch is announced as on or
    // off.
    s.checkable = true;
    s.checked = static_cast<MovaroSwitch*>(widget())->value();
    return s;
  }
  QStringList actionNames() const override { return {toggleAction(), pressAction()}; }
  void doAction(const QString& name) override {
    // Both action names lead to one click(); any other name does nothing.
    if (name == toggleAction() || name == pressAction()) static_cast<MovaroSwitch*>(widget())->click();
  }
};

class SegmentCellAccessible final : public QAccessibleWidget {
 public:
  explicit SegmentCellAccessible(MovaroSegmentCell* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    // The name is the label's text, not the cell's own accessible name.
    if (t == QAccessible::Name) return static_cast<MovaroSegmentCell*>(widget())->label()->text();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = static_cast<MovaroSegmentCell*>(widget())->isSelected();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<MovaroSegmentCell*>(widget())->click();
  }
};

class LogoAccessible final : public QAccessibleWidget {
 public:
  explicit LogoAccessible(MovaroLogo* w) : QAccessibleWidget(w, QAccessible::Graphic) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<MovaroLogo*>(widget())->label();
    return QAccessibleWidget::text(t);
  }
};

// A tappable row is one button; a row whose trailing widget is a switch is announced as that
// switch, labelled with the row's texts.
class RowAccessible final : public QAccessibleWidget {
 public:
  explicit RowAccessible(MovaroRow* w) : QAccessibleWidget(w, QAccessible::Grouping) {}
  MovaroRow* row() const { return static_cast<MovaroRow*>(widget()); }
  // A tappable row never merges with its switch, because the row's tap is its action then.
  // Otherwise the row merges only when the trailing widget is a MovaroSwitch.
  MovaroSwitch* mergedSwitch() const {
    return row()->isTappable() ? nullptr : qobject_cast<MovaroSwitch*>(row()->trailing());
  }
  bool merged() const { return row()->isTappable() || mergedSwitch(); }
  QAccessible::Role role() const override { return merged() ? QAccessible::Button : QAccessible::Grouping; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      QString name = row()->title();
      // A non-empty value follows a comma, e.g. title "Language" and value "English" read
      // "Language, English".
      if (const auto value = row()->value(); value && !value->isEmpty()) name += QStringLiteral(", ") + *value;
      return name;
    }
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (MovaroSwitch* sw = mergedSwitch()) {
      s.checkable = true;
      s.checked = sw->value();
    } else if (const QWidget* trailing = row()->trailing()) {
      // A choice mark at the end (a list of options) gives the row its selected state.
      if (const QVariant selected = trailing->property("selected"); selected.isValid()) {
        s.checkable = true;
        s.checked = selected.toBool();
      }
    }
    return s;
  }
  // A merged row hides its children, so the row, its texts and its switch form one item. The three
  // child methods agree on this.
  int childCount() const override { return merged() ? 0 : QAccessibleWidget::childCount(); }
  QAccessibleInterface* child(int index) const override {
    return merged() ? nullptr : QAccessibleWidget::child(index);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return merged() ? -1 : QAccessibleWidget::indexOfChild(child);
  }
  QStringList actionNames() const override {
    if (mergedSwitch()) return {toggleAction(), pressAction()};
    if (row()->isTappable()) return {pressAction()};
    return {};
  }
  // A merged switch takes both actions, a tappable row takes only press, and any other row ignores
  // all of them.
  void doAction(const QString& name) override {
    if (MovaroSwitch* sw = mergedSwitch()) {
      if (name == toggleAction() || name == pressAction()) sw->click();
    } else if (row()->isTappable() && name == pressAction()) {
      row()->tap();
    }
  }
};

class SheetAccessible final : public QAccessibleWidget {
 public:
  explicit SheetAccessible(MovaroSheet* w) : QAccessibleWidget(w, QAccessible::Dialog) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<MovaroSheet*>(widget())->title();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* componentFactory(const QString& className, QObject* object) {
  // Only widgets are wrapped, since every interface casts the object to a widget type.
  if (!object || !object->isWidgetType()) return nullptr;
  // Class names include the namespace. A fit label is presented through the same text interface.
  if (className == QLatin1String("movaro::MovaroText") || className == QLatin1String("movaro::MovaroFitLabel")) {
    return new TextAccessible(static_cast<MovaroText*>(object));
  }
  if (className == QLatin1String("movaro::MovaroSwitch")) return new ToggleAccessible(static_cast<MovaroSwitch*>(object));
  if (className == QLatin1String("movaro::MovaroSegmentCell")) {
    return new SegmentCellAccessible(static_cast<MovaroSegmentCell*>(object));
  }
  if (className == QLatin1String("movaro::MovaroLogo")) return new LogoAccessible(static_cast<MovaroLogo*>(object));
  if (className == QLatin1String("movaro::MovaroRow")) return new RowAccessible(static_cast<MovaroRow*>(object));
  if (className == QLatin1String("movaro::MovaroSheet")) return new SheetAccessible(static_cast<MovaroSheet*>(object));
  return nullptr;
}

}  // namespace

void ensureComponentAccessibility() {
  // call_once installs the factory at most once, however often or from however many threads this
  // is called.
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(componentFactory); });
}

}  // namespace movaro
