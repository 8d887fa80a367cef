#pragma once

#include <chrono>
#include <functional>

#include <QAbstractButton>
#include <QHash>
#include <QWidget>

#include "ui/coalesced_call.h"
#include "core/async/registration.h"
#include "ui/empty_state_card.h"
#include "ui/layout_profile.h"

class QBoxLayout;
class QVBoxLayout;

namespace movaro {

class MovaroButton;
class MovaroCard;
class MovaroController;
class MovaroRow;
class MovaroSegmentBase;
class MovaroSwitch;
class MovaroText;
class SaveNotice;
class NodeGroup;
class SectionLabel;
class TrafficCard;

// The status line of the header: a dot in the status colour and the status text; a button
// that shows the current group when there is a current node.
class HomeStatusLine : public QAbstractButton {
  Q_OBJECT

 public:
  explicit HomeStatusLine(QWidget* parent = nullptr);
  MovaroText* text() const { return text_; }
  void setDotColour(const QColor& colour);
  bool isTappable() const { return tappable_; }
  void setTappable(bool tappable);
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  MovaroText* text_;
  QColor dot_;
  bool tappable_ = false;
};

// A label beside its control when both fit, else above it.
class AdaptiveControl : public QWidget {
  Q_OBJECT

 public:
  AdaptiveControl(double controlWidth, QWidget* parent = nullptr);
  void set(const QString& label, QWidget* control);
  MovaroText* label() const { return label_; }
  QWidget* control() const { return control_; }
  bool isRow() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  double controlWidth_;
  MovaroText* label_;
  QWidget* control_ = nullptr;
  QBoxLayout* layout_;
};

// The page of the connection: header with the switch, failure card, routing mode, one group
// per subscription and the live traffic. It keeps no state: every controller notification
// schedules one rebuild on the next turn of the event loop, which updates the widgets in place.
class HomePage : public QWidget {
  Q_OBJECT

 public:
  HomePage(MovaroController& controller, LayoutProfile profile, std::function<void()> onOpenRules,
           std::function<void()> onAddSubscription, QWidget* parent = nullptr);
  ~HomePage() override;

  void setProfile(const LayoutProfile& profile);
  // Rebuilds now (the shell's first build, a theme or language change).
  void rebuild();
  int rebuildCount() const { return rebuilds_; }

  // "0 s", "1 min 01 s", "1 h 2 min".
  static QString durationText(const QWidget* context, std::chrono::microseconds duration);

  MovaroText* title() const { return title_; }
  HomeStatusLine* statusLine() const { return status_; }
  MovaroText* hintLine() const { return hint_; }
  MovaroSwitch* connectionSwitch() const { return switch_; }
  // None while not failed / without subscriptions.
  MovaroCard* failureCard() const { return failureVisible_ ? failureCard_ : nullptr; }
  MovaroText* failureText() const { return failureText_; }
  MovaroButton* reconnectButton() const { return reconnect_; }
  MovaroButton* switchServerButton() const { return switchServer_; }
  MovaroSegmentBase* modeSegment() const { return modeSegment_; }
  MovaroSegmentBase* methodSegment() const { return methodSegment_; }
  MovaroRow* rulesLink() const { return rulesVisible_ ? rulesLink_ : nullptr; }
  MovaroCard* emptyCard() const { return emptyVisible_ ? emptyCard_ : nullptr; }
  MovaroButton* emptyAddButton() const { return emptyCard_->addButton(); }
  QList<NodeGroup*> groups() const;
  NodeGroup* group(const QString& subscriptionId) const { return groups_.value(subscriptionId); }
  TrafficCard* trafficCard() const { return traffic_; }
  // Says why the selection, subscriptions or settings shown are not saved; hidden while all is saved.
  SaveNotice* saveNotice() const { return saveNotice_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void scheduleRebuild();
  void rebuildHint();
  void resizeEvent(QResizeEvent* event) override;
  void buildHeader(QVBoxLayout* column);
  void buildFailure(QVBoxLayout* column);
  void buildMode(QVBoxLayout* column);
  void buildProviders(QVBoxLayout* column);
  void updateHeader();
  void updateFailure();
  void updateMode();
  void updateProviders();
  void updateTraffic();
  void showCurrentGroup();
  void onSwitch(bool on);

  MovaroController& controller_;
  LayoutProfile profile_;
  std::function<void()> onOpenRules_;
  std::function<void()> onAddSubscription_;
  CoalescedCall rebuildCall_;
  int rebuilds_ = 0;
  Registration trafficHold_;

  QVBoxLayout* column_;
  QBoxLayout* middle_;
  QWidget* modeBox_;
  MovaroText* title_;
  HomeStatusLine* status_;
  MovaroText* hint_;
  MovaroSwitch* switch_;
  MovaroCard* failureCard_;
  MovaroText* failureText_;
  MovaroButton* reconnect_;
  MovaroButton* switchServer_;
  bool failureVisible_ = false;
  SectionLabel* modeLabel_;
  MovaroCard* modeCard_;
  QVBoxLayout* modeLayout_;
  AdaptiveControl* routing_ = nullptr;
  MovaroSegmentBase* modeSegment_ = nullptr;
  MovaroText* modeHint_;
  QWidget* rulesDivider_;
  MovaroRow* rulesLink_;
  bool rulesVisible_ = false;
  QWidget* methodDivider_ = nullptr;
  AdaptiveControl* method_ = nullptr;
  MovaroSegmentBase* methodSegment_ = nullptr;
  QStringList modeLabels_;
  QStringList methodLabels_;
  SectionLabel* providersLabel_;
  EmptyStateCard* emptyCard_;
  bool emptyVisible_ = false;
  QWidget* groupsBox_;
  QVBoxLayout* groupsLayout_;
  QHash<QString, NodeGroup*> groups_;
  QList<QWidget*> dividers_;
  TrafficCard* traffic_ = nullptr;
  SaveNotice* saveNotice_ = nullptr;
};

}  // namespace movaro
