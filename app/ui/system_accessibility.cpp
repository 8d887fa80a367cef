#include "ui/system_accessibility.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace movaro {

namespace {

constexpr char kAccessibilityProperty[] = "movaroSystemAccessibility";
constexpr char kClockProperty[] = "movaroAnimationClock";

// Every widget the environment was installed on: a handful, so looking a widget up here is
// cheaper than reading a property of every widget up the tree for each text measured.
QList<const QWidget*>& roots() {
  static QList<const QWidget*> all;
  return all;
}

const QWidget* environmentRoot(const QWidget* context) {
  const QList<const QWidget*>& all = roots();
  if (all.isEmpty()) return nullptr;
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (all.contains(w)) return w;
  }
  return nullptr;
}

void notifyTree(QWidget* root) {
  const auto type = static_cast<QEvent::Type>(UiEnvironment::changeEventType());
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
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
  if (!(scale > 0)) scale = 1.0;
  if (std::exchange(textScale_, scale) != scale) emit changed();
}

void UiEnvironment::install(QWidget* root, SystemAccessibility* accessibility, Scheduler* animationClock) {
  root->setProperty(kAccessibilityProperty, QVariant::fromValue<QObject*>(accessibility));
  root->setProperty(kClockProperty, QVariant::fromValue(reinterpret_cast<quintptr>(animationClock)));
  if (!roots().contains(root)) {
    roots().append(root);
    QObject::connect(root, &QObject::destroyed, [root] { roots().removeOne(root); });
  }
  if (accessibility) {
    QPointer<QWidget> guard(root);
    QObject::connect(accessibility, &SystemAccessibility::changed, root, [guard] {
      if (guard) notifyTree(guard);
    });
  }
  notifyTree(root);
}

const SystemAccessibility& UiEnvironment::accessibilityOf(const QWidget* context) {
  static const SystemAccessibility defaults;
  if (const QWidget* root = environmentRoot(context)) {
    if (auto* a = qobject_cast<SystemAccessibility*>(root->property(kAccessibilityProperty).value<QObject*>())) {
      return *a;
    }
  }
  return defaults;
}

Scheduler* UiEnvironment::animationClockOf(const QWidget* context, bool honourReducedMotion) {
  const QWidget* root = environmentRoot(context);
  if (!root) return nullptr;
  if (honourReducedMotion && accessibilityOf(context).reduceMotion()) return nullptr;
  return reinterpret_cast<Scheduler*>(root->property(kClockProperty).value<quintptr>());
}

int UiEnvironment::changeEventType() {
  static const int type = QEvent::registerEventType();
  return type;
}

}  // namespace movaro
