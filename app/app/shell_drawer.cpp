/*
 * An overlay that dims the shell and holds a sidebar kWidth wide at its left. A click outside the
 * sidebar, or Escape, calls onClose, which the shell uses to delete the drawer.
 */
#include "app/shell_drawer.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "theme/movaro_colors.h"

namespace movaro {

// --- drawer ---

ShellDrawer::ShellDrawer(MovaroController& controller, ShellSidebar::Actions actions,
                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), onClose_(std::move(onClose)) {
  // Strong focus lets Escape reach keyPressEvent.
  setFocusPolicy(Qt::StrongFocus);
  sidebar_ = new ShellSidebar(controller, std::move(actions), true, this);
}

void ShellDrawer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The dimming alpha is 120 on dark themes and 70 on light ones.
  p.fillRect(rect(), QColor(0, 0, 0, MovaroColors::of(this).isDark ? 120 : 70));
}

void ShellDrawer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  sidebar_->setGeometry(0, 0, kWidth, height());
}

void ShellDrawer::mousePressEvent(QMouseEvent* event) {
  if (!sidebar_->geometry().contains(event->position().toPoint()) && onClose_) onClose_();
  // Accepted in every case, so clicks never fall through to the page below.
  event->accept();
}

void ShellDrawer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && onClose_) {
    onClose_();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace movaro
