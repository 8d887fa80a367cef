#pragma once

#include <functional>
#include <memory>

#include <QIcon>
#include <QList>
#include <QString>
#include <QVariant>

class QMenu;
class QSystemTrayIcon;

namespace movaro::runner {

// One entry of the status item's menu.
struct StatusMenuItem {
  bool separator = false;
  QString title;
  bool enabled = true;
  QVariant representedObject;
  std::function<void(const QVariant& representedObject)> action;

  static StatusMenuItem separatorItem() { return {true, {}, true, {}, {}}; }
};

// The application's item in the menu bar (macOS NSStatusItem with its button and menu).
class StatusItem {
 public:
  virtual ~StatusItem() = default;

  virtual bool hasImage() const = 0;
  // A template image, shown without a title.
  virtual void setImage(const QIcon& image) = 0;
  // A text instead of the image.
  virtual void setTitle(const QString& title) = 0;
  virtual void setImageDescription(const QString& description) = 0;
  virtual void setToolTip(const QString& toolTip) = 0;
  // The dimmed look of a disabled button.
  virtual void setDisabledLook(bool disabled) = 0;
  // Replaces every item of the menu.
  virtual void setMenuItems(QList<StatusMenuItem> items) = 0;
  // Called each time the menu is about to open.
  virtual void setMenuNeedsUpdate(std::function<void()> needsUpdate) = 0;
};

// The status item of this desktop: a tray icon with a context menu. The disabled look is the
// icon's disabled pixmap. Where the desktop has no tray nothing is shown.
class TrayStatusItem final : public StatusItem {
 public:
  TrayStatusItem();
  ~TrayStatusItem() override;

  bool hasImage() const override;
  void setImage(const QIcon& image) override;
  void setTitle(const QString& title) override;
  void setImageDescription(const QString& description) override;
  void setToolTip(const QString& toolTip) override;
  void setDisabledLook(bool disabled) override;
  void setMenuItems(QList<StatusMenuItem> items) override;
  void setMenuNeedsUpdate(std::function<void()> needsUpdate) override;

  QMenu& menu() { return *menu_; }
  QSystemTrayIcon& icon() { return *tray_; }
  const QString& imageDescription() const { return description_; }

 private:
  void showIcon();

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QIcon image_;
  bool hasImage_ = false;
  bool disabled_ = false;
  QString description_;
  std::function<void()> needsUpdate_;
};

}  // namespace movaro::runner
