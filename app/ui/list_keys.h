#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

namespace movaro {

// Makes the controls inside `list` one list for the keyboard: Up and Down move the focus to the
// row above or below, Home and End to the first and last row, Page Up and Page Down by the rows
// that fill the view around the list. The rows are the controls Tab stops at, in their order down
// the list; what a row does with Space and Return stays its own. The keys never fall through to
// a scroll area around, which would move the view and leave the focus behind: at either end they
// change nothing. The scroll areas bring the focused row into view (FocusFollower).
class ListKeys final : public QObject {
 public:
  static void install(QWidget* list);

  // Whether `widget` is a row of a list made by install: the list's keys are its own.
  static bool governs(const QWidget* widget);

  // The rows of `list` that take the keyboard now, top to bottom.
  static QList<QWidget*> rowsOf(const QWidget* list);

  // How tall a page is for the keys inside `widget`: the view of the nearest scroll area around
  // it, else its window.
  static int pageHeightFor(const QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit ListKeys(QWidget* list);
  // The row the keyboard is on gets the keys before the row itself does: a button in a list
  // would take Up and Down as Tab and Shift+Tab.
  void watch(QWidget* focus);

  QWidget* list_;
  QPointer<QWidget> watched_;
};

}  // namespace movaro
