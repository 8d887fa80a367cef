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
class FocusFollower final : public QObject {
 public:
  explicit FocusFollower(QScrollArea* scroll);

  // The keyboard moved within `control`: the scroll areas around it show the new part.
  static void focusedPartMoved(QWidget* control);

  // Scrolls the control the keyboard is on into sight now, if the keyboard leads and the user
  // has not scrolled away since the keyboard last moved.
  void reveal();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* focusInside() const;
  // Once the layouts and scrolls under way are done.
  void revealSoon();

  QScrollArea* scroll_;
  QPointer<QWidget> content_;
  bool follow_ = false;
  bool queued_ = false;
};

}  // namespace movaro
