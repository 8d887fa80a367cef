#pragma once

#include <QAbstractButton>
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/coalesced_call.h"
#include "theme/frame_animation.h"
#include "ui/empty_state_card.h"
#include "ui/layout_profile.h"

class QBoxLayout;
class QGridLayout;
class QVBoxLayout;

namespace movaro {

class MovaroButton;
class MovaroCard;
class MovaroController;
class MovaroText;
class SaveNotice;
class SmallGlyph;
class Subscription;

// The thin usage bar of a card, announced with its label and percentage.
class UsageBar : public QWidget {
  Q_OBJECT

 public:
  explicit UsageBar(QWidget* parent = nullptr);
  void set(double fraction, bool danger, const QString& label);
  double fraction() const { return fraction_; }
  bool isDanger() const { return danger_; }
  // "95%".
  QString percentText() const;
  QSize sizeHint() const override { return {40, 3}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fraction_ = 0;
  bool danger_ = false;
};

// One subscription: a single button named after it that opens its detail.
class SubscriptionCard : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SubscriptionCard(QWidget* parent = nullptr);
  void set(const std::shared_ptr<Subscription>& subscription, const MovaroController& controller);
  const std::shared_ptr<Subscription>& subscription() const { return subscription_; }

  MovaroText* title() const { return title_; }
  // The small icon at the end of the title line.
  SmallGlyph* titleIcon() const { return titleIcon_; }
  bool metricsShown() const { return metricsShown_; }
  MovaroText* usedValue() const { return used_; }
  MovaroText* totalValue() const { return total_; }
  MovaroText* remainingValue() const { return remaining_; }
  MovaroText* expiryValue() const { return expiry_; }
  // None without a fraction.
  UsageBar* bar() const { return barShown_ ? bar_ : nullptr; }
  MovaroText* noTrafficLine() const { return noTraffic_; }
  MovaroText* noExpiryLine() const { return noExpiry_; }
  // None without warnings.
  MovaroText* warningLine() const { return warningShown_ ? warning_ : nullptr; }
  bool warningIsDanger() const { return warningDanger_; }
  MovaroText* serverLine() const { return servers_; }
  MovaroText* updatedLine() const { return updated_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

  // The ink of a press: 0 at rest, 1 fully spread; it spreads on a press and fades on the
  // release, each over 200 ms on the environment's animation clock.
  double ink() const { return ink_; }
  QPointF inkOrigin() const { return inkOrigin_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void animateInk(double to);

  std::shared_ptr<Subscription> subscription_;
  double ink_ = 0;
  QPointF inkOrigin_;
  FrameAnimation inkAnimation_;
  QVBoxLayout* layout_;
  MovaroText* title_;
  SmallGlyph* titleIcon_;
  QWidget* metrics_;
  MovaroText* usedLabel_;
  MovaroText* used_;
  MovaroText* totalLabel_;
  MovaroText* total_;
  UsageBar* bar_;
  QWidget* gap_;
  MovaroText* remainingLabel_;
  MovaroText* remaining_;
  MovaroText* expiryLabel_;
  MovaroText* expiry_;
  QWidget* noInfo_;
  MovaroText* noTraffic_;
  MovaroText* noExpiry_;
  MovaroText* warning_;
  MovaroText* servers_;
  MovaroText* updated_;
  bool metricsShown_ = false;
  bool barShown_ = false;
  bool warningShown_ = false;
  bool warningDanger_ = false;
};

// Every subscription as a card, in the controller's order; the add flow and the detail sheet
// start from here. Like the home page it keeps no state: a controller notification schedules
// one rebuild on the next turn of the event loop.
class SubscriptionsPage : public QWidget {
  Q_OBJECT

 public:
  SubscriptionsPage(MovaroController& controller, LayoutProfile profile, std::function<void()> onAdd,
                    std::function<void(std::shared_ptr<Subscription>)> onOpen, QWidget* parent = nullptr);
  ~SubscriptionsPage() override;

  void setProfile(const LayoutProfile& profile);
  void rebuild();
  int rebuildCount() const { return rebuilds_; }

  // Columns for the width the page receives.
  static int columnsFor(const LayoutProfile& profile, double width, double textScale);

  MovaroText* title() const { return title_; }
  MovaroButton* addButton() const { return add_; }
  MovaroText* importedLine() const { return imported_; }
  // Says why the subscriptions shown are not saved; hidden while all is saved.
  SaveNotice* saveNotice() const { return saveNotice_; }
  // None with subscriptions.
  MovaroCard* emptyCard() const { return emptyShown_ ? empty_ : nullptr; }
  MovaroButton* emptyAddButton() const { return empty_->addButton(); }
  const QList<SubscriptionCard*>& cards() const { return cards_; }
  int columns() const { return columns_; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void scheduleRebuild();
  void placeCards();

  MovaroController& controller_;
  LayoutProfile profile_;
  std::function<void()> onAdd_;
  std::function<void(std::shared_ptr<Subscription>)> onOpen_;
  CoalescedCall rebuildCall_;
  int rebuilds_ = 0;
  int columns_ = 1;

  QBoxLayout* outer_;
  QWidget* column_;
  MovaroText* title_;
  MovaroButton* add_;
  MovaroText* imported_;
  SaveNotice* saveNotice_;
  EmptyStateCard* empty_;
  bool emptyShown_ = false;
  QWidget* grid_;
  QGridLayout* gridLayout_;
  QList<SubscriptionCard*> cards_;
};

}  // namespace movaro
