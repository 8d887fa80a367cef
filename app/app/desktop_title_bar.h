#pragma once

#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QWidget>

#include "ui/layout_profile.h"

namespace movaro {

namespace l10n {
class AppLocalizations;
}

class MovaroText;
class WindowControl;

// One of the three round stand-ins for the system's window buttons in the frameless window.
class WindowButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Kind { close, minimize, zoom };
  WindowButton(Kind kind, QWidget* parent = nullptr);
  Kind kind() const { return kind_; }
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Kind kind_;
};

// The 44 px bar at the top of the frameless window: room for the window buttons on both sides,
// the menu button when there is no persistent sidebar, the application name centred. Dragging
// it moves the window.
class DesktopTitleBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 44;
  // Room for the three window buttons, kept on both sides so that the name stays centred.
  static constexpr int kButtonRoom = 78;

  DesktopTitleBar(WindowControl& window, std::function<void()> openDrawer, QWidget* parent = nullptr);
  // Always a native desktop window in this program.
  static bool nativeDesktop() { return true; }

  void setProfile(const LayoutProfile& profile);
  // The application name, the menu button's tooltip and the buttons' accessible names.
  void setTexts(const l10n::AppLocalizations& texts);
  QAbstractButton* menuButton() const { return menu_; }
  WindowButton* windowButton(WindowButton::Kind kind) const;
  MovaroText* titleText() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void place();
  void zoom();

  WindowControl& window_;
  LayoutProfile profile_;
  QAbstractButton* menu_;
  WindowButton* close_;
  WindowButton* minimize_;
  WindowButton* zoom_;
  MovaroText* title_;
  std::optional<QPoint> pressGlobal_;
  QPoint pressWindow_;
  bool dragging_ = false;
  bool movingByHand_ = false;
};

}  // namespace movaro
