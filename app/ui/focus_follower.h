#pragma once

#include <QObject>
#include <QPointer>

class QScrollArea;
class QWidget;

namespace movaro {

// Keeps the control the keyboard is on in sight inside a scroll area: when the focus lands in
// it, when the focused part of a control moves (a row of a list), and when the content moves
// under it, until the user scrolls by hand. A control whose focused part is smaller than itself
// gives that part as its micro focus (Qt::ImCursorRectangle) and calls focusedPartMoved.
//
// The arrow, page, Home and End keys never move the view away from the keyboard: a control that
// has no use for them (a row, a button, a switch outside a list) passes the keyboard to the
// control above or below, the page keys to the control about a view's height away, Home and End
// to the first and the last control. Where there is none that way the page keys, Home and End
// bring the rest of the content into view only as far as the control stays in it. Lists
// (ListKeys, a node list) and texts keep the keys they use.
class FocusFollower final : public QObject {
 public:
  explicit FocusFollower(QScrollArea* scroll);

  // The keyboard moved within `control`: the scroll areas around it show the new part.
  static void focusedPartMoved(QWidget* control);

  // Scrolls the control the keyboard is on into sight now, if the keyboard leads and the user
  // has not scrolled away since the keyboard last moved. The first control is shown with the
  // content's top (a sheet's title), the last with its end, where both fit the view.
  void reveal();

  // The control that `key` (Up, Down, Page Up, Page Down, Home, End) moves the keyboard to from
  // `from` among the controls inside `content`; `from` when there is none that way.
  static QWidget* controlAfterKey(const QWidget* content, QWidget* from, int key, int page);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* focusInside() const;
  // Once the layouts and scrolls under way are done.
  void revealSoon();
  // A button takes Up and Down as Tab; the keys go to this follower first.
  void watchKeys(QWidget* focus);
  // Moves the keyboard for a navigation key pressed on `focus`; true when it was one.
  bool navigate(QWidget* focus, int key);

  QScrollArea* scroll_;
  QPointer<QWidget> content_;
  QPointer<QWidget> watched_;
  bool follow_ = false;
  bool queued_ = false;
};

}  // namespace movaro
