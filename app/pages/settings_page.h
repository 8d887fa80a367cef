#pragma once

#include <functional>

#include <QWidget>

#include "pages/save_notice.h"
#include "ui/coalesced_call.h"
#include "ui/layout_profile.h"

class QVBoxLayout;

namespace movaro {

class MovaroCard;
class MovaroController;
class MovaroRow;
class MovaroSheet;
class MovaroSwitch;
class MovaroText;
class SectionLabel;

// A fixed box, empty or holding a check mark in the accent colour.
class ChoiceCheck : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool selected READ isSelected)

 public:
  explicit ChoiceCheck(bool selected, QWidget* parent = nullptr);
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  QSize sizeHint() const override { return {22, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool selected_;
};

// A row tappable over its whole area: the title over the hint, then a check.
class PreferenceChoice : public QWidget {
  Q_OBJECT

 public:
  PreferenceChoice(QString title, QString hint, bool selected, std::function<void()> onTap, QWidget* parent = nullptr);
  MovaroText* titleText() const { return title_; }
  MovaroText* hintText() const { return hint_; }
  ChoiceCheck* check() const { return check_; }
  void tap();
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void place();
  std::function<void()> onTap_;
  MovaroText* title_;
  MovaroText* hint_;
  ChoiceCheck* check_;
};

// The settings page: product card, desktop preferences (macOS and Windows), general
// preferences, network tools and about. It keeps no state: every controller notification
// schedules one rebuild on the next turn of the event loop, which updates the rows in place.
class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(MovaroController& controller, LayoutProfile profile, std::function<void()> onOpenRules,
               std::function<void()> onOpenCheck, std::function<void()> onOpenAbout, QWidget* parent = nullptr);
  ~SettingsPage() override;

  void setProfile(const LayoutProfile& profile);
  void rebuild();
  int rebuildCount() const { return rebuilds_; }

  // The four sheets; each returns the sheet it opened, or none (the method sheet off Windows).
  MovaroSheet* showLanguage();
  MovaroSheet* showAppearance();
  MovaroSheet* showCloseBehavior();
  MovaroSheet* showConnectionMethod();

  MovaroText* title() const { return title_; }
  // Why the settings shown are not saved; hidden while they are.
  SaveNotice* saveNotice() const { return saveNotice_; }
  // None off the desktop.
  MovaroCard* desktopGroup() const { return desktopVisible() ? desktopGroup_ : nullptr; }
  // The rows of the desktop group, in order; empty off the desktop.
  QList<MovaroRow*> desktopRows() const;
  MovaroRow* methodRow() const { return method_; }
  MovaroRow* launchRow() const { return launch_; }
  MovaroRow* autoConnectRow() const { return autoConnect_; }
  MovaroRow* closeRow() const { return close_; }
  MovaroSwitch* launchSwitch() const { return launchSwitch_; }
  MovaroSwitch* autoConnectSwitch() const { return autoConnectSwitch_; }
  MovaroRow* appearanceRow() const { return appearance_; }
  MovaroRow* languageRow() const { return language_; }
  MovaroRow* rulesRow() const { return rules_; }
  MovaroRow* notificationsRow() const { return notifications_; }
  MovaroSwitch* notificationsSwitch() const { return notificationsSwitch_; }
  // None unless the system blocks notifications.
  MovaroRow* deniedRow() const;
  MovaroText* footnote() const { return footnote_; }
  MovaroRow* checkRow() const { return check_; }
  MovaroRow* aboutRow() const { return about_; }

 protected:
  bool event(QEvent* event) override;

 private:
  bool desktopPlatform() const;
  bool desktopVisible() const { return desktopPlatform(); }
  void scheduleRebuild();
  void applyProfile();

  MovaroController& controller_;
  LayoutProfile profile_;
  std::function<void()> onOpenRules_;
  std::function<void()> onOpenCheck_;
  std::function<void()> onOpenAbout_;
  CoalescedCall rebuildCall_;
  int rebuilds_ = 0;

  QWidget* columnBox_;
  QVBoxLayout* column_;
  MovaroText* title_;
  MovaroText* subtitle_;
  SaveNotice* saveNotice_;
  MovaroText* appName_;
  MovaroText* tagline_;
  QList<MovaroCard*> cards_;
  SectionLabel* desktopLabel_;
  MovaroCard* desktopGroup_;
  MovaroRow* method_;
  QWidget* methodDivider_;
  MovaroRow* launch_;
  MovaroSwitch* launchSwitch_;
  MovaroRow* autoConnect_;
  MovaroSwitch* autoConnectSwitch_;
  MovaroRow* close_;
  SectionLabel* commonLabel_;
  MovaroRow* appearance_;
  MovaroRow* language_;
  MovaroRow* rules_;
  MovaroRow* notifications_;
  MovaroSwitch* notificationsSwitch_;
  QWidget* deniedDivider_;
  MovaroRow* denied_;
  MovaroText* footnote_;
  SectionLabel* toolsLabel_;
  MovaroRow* check_;
  MovaroRow* about_;
};

}  // namespace movaro
