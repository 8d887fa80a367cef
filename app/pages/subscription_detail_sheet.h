#pragma once

#include <QWidget>
#include <memory>

#include <QCoro/QCoroTask>

#include "ui/coalesced_call.h"
#include "pages/subscription_flow.h"
#include "ui/layout_profile.h"

namespace movaro {

class MovaroController;
class MovaroRow;
class MovaroSwitch;
class MovaroText;
class SaveNotice;
class Subscription;

// The body of a subscription's detail sheet: plan, update settings, identity and actions. It
// follows the controller: a notification refreshes it on the next turn of the event loop.
class SubscriptionDetail : public QWidget {
  Q_OBJECT

 public:
  SubscriptionDetail(MovaroController& controller, LayoutProfile profile, std::shared_ptr<Subscription> subscription,
                     SubscriptionFlowPlatform platform, QWidget* parent = nullptr);

  void refresh();
  // The frequency sheet, stacked over this one.
  QCoro::Task<> chooseFrequency();
  // The confirmation; removes and closes on yes.
  QCoro::Task<> confirmRemoval();

  MovaroRow* usageRow() const { return usage_; }
  MovaroRow* expiryRow() const { return expiry_; }
  MovaroSwitch* autoUpdateSwitch() const { return auto_; }
  // None while auto update is off.
  MovaroRow* frequencyRow() const { return frequencyShown_ ? frequency_ : nullptr; }
  MovaroRow* lastSuccessRow() const { return lastSuccess_; }
  MovaroText* autoNote() const { return autoNote_; }
  MovaroRow* serverRow() const { return servers_; }
  MovaroRow* editRow() const { return edit_; }
  MovaroRow* hostRow() const { return host_; }
  MovaroRow* updateRow() const { return update_; }
  MovaroRow* removeRow() const { return remove_; }
  // None without an error.
  MovaroText* errorLine() const { return errorShown_ ? error_ : nullptr; }
  SaveNotice* saveNotice() const { return saveNotice_; }

 private:
  void scheduleRefresh();

  MovaroController& controller_;
  LayoutProfile profile_;
  std::shared_ptr<Subscription> subscription_;
  SubscriptionFlowPlatform platform_;
  CoalescedCall refreshCall_;
  MovaroRow* usage_;
  MovaroRow* expiry_;
  MovaroSwitch* auto_;
  MovaroRow* frequency_;
  QWidget* frequencyDivider_;
  bool frequencyShown_ = true;
  MovaroRow* lastSuccess_;
  MovaroText* autoNote_;
  MovaroRow* servers_;
  MovaroRow* edit_;
  MovaroRow* host_;
  MovaroRow* update_;
  MovaroRow* remove_;
  MovaroText* error_;
  SaveNotice* saveNotice_;
  bool errorShown_ = false;
};

// Opens the detail sheet; its title follows a rename. Completes when it closes.
QCoro::Task<> showSubscriptionDetail(QWidget* context, MovaroController& controller, LayoutProfile profile,
                                     std::shared_ptr<Subscription> subscription,
                                     SubscriptionFlowPlatform platform = SubscriptionFlowPlatform::system());

}  // namespace movaro
