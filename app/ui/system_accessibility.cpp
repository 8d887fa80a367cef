/*
 * Keeps a static registry of widget roots, each with its accessibility object and animation clock.
 * install adds a root or updates an existing one, and lookups walk up the parents to the nearest
 * registered root. A change signal from the accessibility object resends the custom change event
 * to the root's whole tree, then asks for relayout and repaint. A root's entry is dropped when
 * that root is destroyed.
 */
#include "ui/system_accessibility.h"

#include <algorithm>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace movaro {

namespace {

// What one install gave a widget tree.
struct Environment {
  const QWidget* root;
  // QPointer makes a deleted accessibility object read as null, so lookups fall back to the
  // defaults.
  QPointer<SystemAccessibility> accessibility;
  Scheduler* clock;
};

// Every widget the environment was installed on: a handful, so looking a widget up here is
// cheaper than reading a property of every widget up the tree for each text measured.
QList<Environment>& environments() {
  static QList<Environment> all;
  return all;
}

const Environment* environmentOf(const QWidget* context) {
  const QList<Environment>& all = environments();
  if (all.isEmpty()) return nullptr;
  // The nearest registered ancestor wins, so an inner root shadows an outer one. The cost is the
  // tree depth times the number of roots.
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    for (const Environment& e : all) {
      if (e.root == w) return &e;
    }
  }
  return nullptr;
}

void notifyTree(QWidget* root) {
  const auto type = static_cast<QEvent::Type>(UiEnvironment::changeEventType());
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  // findChildren is recursive, so every descendant is reached. The root goes first, and each
  // widget also gets updateGeometry and update, so sizes and paint that depend on the text scale
  // are recomputed.
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    QEvent event(type);
    QCoreApplication::sendEvent(w, &event);
    w->updateGeometry();
    w->update();
  }
}

}  // namespace

void SystemAccessibility::setHighContrast(bool on) {
  if (std::exchange(highContrast_, on) != on) emit changed();
}

void SystemAccessibility::setAccessibleNavigation(bool on) {
  if (std::exchange(accessibleNavigation_, on) != on) emit changed();
}

void SystemAccessibility::setReduceMotion(bool on) {
  if (std::exchange(reduceMotion_, on) != on) emit changed();
}

void SystemAccessibility::setTextScale(double scale) {
  // Zero, negative and NaN all fall back to 1.0: NaN fails `> 0`, so the negated test catches it
  // too.
  if (!(scale > 0)) scale = 1.0;
  if (std::exchange(textScale_, scale) != scale) emit changed();
}

void UiEnvironment::install(QWidget* root, SystemAccessibility* accessibility, Scheduler* animationClock) {
  QList<Environment>& all = environments();
  const auto known = std::find_if(all.begin(), all.end(), [root](const Environment& e) { return e.root == root; });
  if (known != all.end()) {
    known->accessibility = accessibility;
    known->clock = animationClock;
  } else {
    all.append({root, accessibility, animationClock});
    // The removal handler is connected only when a root is first added, not when an existing entry
    // is updated.
    QObject::connect(root, &QObject::destroyed, [root] {
      environments().removeIf([root](const Environment& e) { return e.root == root; });
    });
  }
  if (accessibility) {
    QPointer<QWidget> guard(root);
    // Passing root as the context ends the connection when the root is destroyed. The guard skips
    // the call if the pointer is already null.
    QObject::connect(accessibility, &SystemAccessibility::changed, root, [guard] {
      if (guard) notifyTree(guard);
    });
  }
  notifyTree(root);
}

const SystemAccessibility& UiEnvironment::accessibilityOf(const QWidget* context) {
  // Default-constructed values (no high contrast, no reduced motion, scale 1) serve widgets
  // outside any environment or whose object is gone.
  static const SystemAccessibility defaults;
  if (const Environment* e = environmentOf(context); e && e->accessibility) return *e->accessibility;
  return defaults;
}

Scheduler* UiEnvironment::animationClockOf(const QWidget* context, bool honourReducedMotion) {
  const Environment* e = environmentOf(context);
  if (!e) return nullptr;
  if (honourReducedMotion && e->accessibility && e->accessibility->reduceMotion()) return nullptr;
  return e->clock;
}

int UiEnvironment::changeEventType() {
  // The function-local static registers the type once, so every caller compares against the same
  // id.
  static const int type = QEvent::registerEventType();
  return type;
}

}  // namespace movaro
