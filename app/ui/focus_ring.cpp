/*
 * Tracks whether the keyboard or the pointer last led, in one flag shared by the whole
 * application, and draws the ring that controls show while the keyboard leads. An event filter on
 * the application object sets the flag on key presses, clears it on mouse and touch presses, and
 * reads the reason of each focus change. Controls call ensureWatching when they are made and ask
 * shows while painting. A change of the flag repaints only the widget with the focus.
 */
#include "ui/focus_ring.h"

#include <algorithm>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QWidget>

namespace movaro::focus_ring {

namespace {

// Shared by every control; false until the first key that is not a modifier, or the first Tab or
// shortcut focus change.
bool leads = false;

void setLeads(bool now) {
  // Repaints only on a change, and only the focused widget, the one that can draw a ring.
  if (now == leads) return;
  leads = now;
  if (QWidget* focus = QApplication::focusWidget()) focus->update();
}

// Pressing one of these alone does not make the keyboard lead.
bool isModifier(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
      return true;
    default:
      return false;
  }
}

class Watcher final : public QObject {
 public:
  explicit Watcher(QObject* parent) : QObject(parent) {}

 protected:
  // Sees the events of every object in the application before their receiver, and never consumes
  // one.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        if (!isModifier(static_cast<QKeyEvent*>(event)->key())) setLeads(true);
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin:
        setLeads(false);
        break;
      case QEvent::FocusOut:
        // A control that was disabled or hidden while it had the focus hands it on: the next
        // one keeps the look the focus had.
        if (auto* w = qobject_cast<QWidget*>(watched)) handedOn_ = !w->isEnabled() || !w->isVisible();
        break;
      case QEvent::FocusIn: {
        // The style and other objects get copies of a widget's focus events.
        if (!watched->isWidgetType()) break;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // A click that moved the focus hides the ring, and a shortcut or Tab shows it. Any other
        // reason leaves the flag as it is.
        if (reason == Qt::MouseFocusReason) {
          setLeads(false);
        } else if (reason == Qt::ShortcutFocusReason ||
                   ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && !handedOn_)) {
          setLeads(true);
        }
        // Reset on every focus-in, so a hand-on affects only the focus change that follows it.
        handedOn_ = false;
        break;
      }
      default:
        break;
    }
    return false;
  }

 private:
  // Set by a FocusOut on a widget that was disabled or hidden, then read and cleared by the next
  // FocusIn on a widget.
  bool handedOn_ = false;
};

}  // namespace

bool keyboardLeads() { return leads; }

void ensureWatching() {
  // Through the QPointer, a new watcher is made if the old one went with its application; nothing
  // is installed before a QApplication exists.
  static QPointer<QObject> watcher;
  if (watcher || !qApp) return;
  watcher = new Watcher(qApp);
  qApp->installEventFilter(watcher);
}


bool shows(const QWidget* widget) {
  ensureWatching();
  // Each query installs the watcher first, so a control painted before any ensureWatching call
  // still gets it.
  return widget && widget->hasFocus() && leads;
}


void paint(QPainter& painter, const QRectF& box, double radius, const QColor& colour, double width) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(colour, width));
  // The pen is centred on its path. Insetting by half the width keeps the whole stroke inside box,
  // and shrinking the radius by the same keeps the curve concentric: a 2 px ring with radius 8 is
  // drawn with radius 7 on a box 1 px smaller on each side.
  const double half = width / 2;
  const double r = std::max(0.0, radius - half);
  painter.drawRoundedRect(box.adjusted(half, half, -half, -half), r, r);
  painter.restore();
}

}  // namespace movaro::focus_ring
