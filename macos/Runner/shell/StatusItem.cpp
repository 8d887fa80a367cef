/*
 * Implements the status item as a Qt tray icon that owns a context menu. Every change of image,
 * title or disabled state goes through showIcon(), which picks the normal or disabled pixmaps and
 * shows the tray once a system tray exists. Menu entries are rebuilt from StatusMenuItem values on
 * each setMenuItems call. The needsUpdate callback runs just before the menu shows, so the caller
 * can refresh the entries first.
 */
#include "StatusItem.h"

#include "MenuBarIcon.h"

#include <QCursor>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace movaro::runner {

namespace {

// A tray cannot show a title, so a text stands in as a drawn icon of the same 18-point square.
QIcon textIcon(const QString& text) {
  QIcon icon;
  // Pixmaps are drawn at 18 and 36 pixels for the normal and doubled resolution; the font is 7/9
  // of the edge, so 14 px and 28 px.
  for (const int edge : {18, 36}) {
    QPixmap pixmap(edge, edge);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font = painter.font();
    font.setPixelSize(edge * 7 / 9);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, text);
    painter.end();
    icon.addPixmap(pixmap);
    // Each size also gets its dimmed template as the Disabled mode, which showIcon reads when the
    // disabled look is on.
    icon.addPixmap(dimmedTemplate(pixmap), QIcon::Disabled);
  }
  // Marked as a mask, so the platform may tint the icon like a template image.
  icon.setIsMask(true);
  return icon;
}

}  // namespace

TrayStatusItem::TrayStatusItem() : menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
  tray_->setContextMenu(menu_.get());
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
    if (needsUpdate_) needsUpdate_();
  });
  // The menu bar opens the menu on a click; a tray does so on a right click unless told.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(), [this](QSystemTrayIcon::ActivationReason r) {
    // Trigger is the plain click; other activation reasons keep the tray's default context-menu
    // handling.
    if (r == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
}

TrayStatusItem::~TrayStatusItem() {
  tray_->setContextMenu(nullptr);
}

bool TrayStatusItem::hasImage() const {
  return hasImage_;
}

void TrayStatusItem::setImage(const QIcon& image) {
  image_ = image;
  hasImage_ = true;
  showIcon();
}

// The title replaces image_ but leaves hasImage_ untouched, so hasImage tells only whether
// setImage was ever called.
void TrayStatusItem::setTitle(const QString& title) {
  image_ = textIcon(title);
  showIcon();
}

void TrayStatusItem::setImageDescription(const QString& description) {
  description_ = description;
  menu_->setAccessibleDescription(description);
}

void TrayStatusItem::setToolTip(const QString& toolTip) {
  tray_->setToolTip(toolTip);
}

void TrayStatusItem::setDisabledLook(bool disabled) {
  // An unchanged state returns early and skips rebuilding the icon.
  if (disabled_ == disabled) return;
  disabled_ = disabled;
  showIcon();
}

void TrayStatusItem::showIcon() {
  if (disabled_) {
    QIcon dimmed;
    // Reads the Disabled pixmaps at both sizes: the dimmed templates for a text icon, or ones Qt
    // derives for an image that has none.
    for (const int edge : {18, 36}) dimmed.addPixmap(image_.pixmap(QSize(edge, edge), QIcon::Disabled));
    tray_->setIcon(dimmed);
  } else {
    tray_->setIcon(image_);
  }
  // The tray is first shown once an icon exists, and never where there is no system tray.
  if (!tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

void TrayStatusItem::setMenuItems(QList<StatusMenuItem> items) {
  // clear() deletes the old actions and, with them, their triggered connections.
  menu_->clear();
  for (auto& item : items) {
    if (item.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(item.title);
    action->setEnabled(item.enabled);
    // The represented object is stored on the action and read back when it is triggered, so the
    // callback receives it.
    action->setData(item.representedObject);
    if (item.action) {
      // An entry without an action stays enabled as given but does nothing when chosen.
      QObject::connect(action, &QAction::triggered, action,
                       [run = std::move(item.action), action] { run(action->data()); });
    }
  }
}

void TrayStatusItem::setMenuNeedsUpdate(std::function<void()> needsUpdate) {
  needsUpdate_ = std::move(needsUpdate);
}

}  // namespace movaro::runner
