#pragma once

#include <QObject>

class QWidget;

namespace movaro {

class Scheduler;

// What the system asks of the interface: high contrast, accessible navigation, reduced motion
// and larger text. One object is given to the window (UiEnvironment::install); the platform
// binding or a test sets it, and the widgets below re-lay and repaint when it changes.
class SystemAccessibility : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  bool highContrast() const { return highContrast_; }
  bool accessibleNavigation() const { return accessibleNavigation_; }
  bool reduceMotion() const { return reduceMotion_; }
  // The factor by which text is drawn larger than its style's size (1 by default).
  double textScale() const { return textScale_; }

  void setHighContrast(bool on);
  void setAccessibleNavigation(bool on);
  void setReduceMotion(bool on);
  void setTextScale(double scale);

 signals:
  void changed();

 private:
  bool highContrast_ = false;
  bool accessibleNavigation_ = false;
  bool reduceMotion_ = false;
  double textScale_ = 1.0;
};

// The environment of a widget tree: the system's accessibility requests and the clock that
// drives the widgets' animations. Widgets outside any environment see the defaults and do not
// animate.
class UiEnvironment {
 public:
  UiEnvironment() = delete;

  static void install(QWidget* root, SystemAccessibility* accessibility, Scheduler* animationClock);

  static const SystemAccessibility& accessibilityOf(const QWidget* context);
  static double textScaleOf(const QWidget* context) { return accessibilityOf(context).textScale(); }
  // The animation clock, or none when animations should jump to their end (also under reduced
  // motion when `honourReducedMotion`).
  static Scheduler* animationClockOf(const QWidget* context, bool honourReducedMotion = true);

  // Posted to every widget of the tree when the environment changes.
  static int changeEventType();
};

}  // namespace movaro
