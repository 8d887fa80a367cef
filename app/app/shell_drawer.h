#pragma once

#include <functional>

#include <QWidget>

#include "app/shell_sidebar.h"

namespace movaro {

class MovaroController;

// The drawer over the window below 680 px, under the title bar: a barrier and the sidebar at
// the left edge.
class ShellDrawer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 208;
  ShellDrawer(MovaroController& controller, ShellSidebar::Actions actions, std::function<void()> onClose,
              QWidget* parent);
  ShellSidebar* sidebar() const { return sidebar_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  ShellSidebar* sidebar_;
  std::function<void()> onClose_;
};

}  // namespace movaro
