#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>

#include "core/runtime/connection_checker.h"
#include "ui/layout_profile.h"

namespace movaro {

class MovaroButton;
class MovaroCard;
class MovaroController;
class MovaroRow;
class MovaroText;

// The content of the connection check sheet: runs the check when the user asks and shows the
// latest report. It holds the subscription to the running check, so replacing or dropping it
// (a new run, the sheet closing) stops that check. It does not follow the controller.
class ConnectionCheckView : public QWidget {
  Q_OBJECT

 public:
  explicit ConnectionCheckView(MovaroController& controller, QWidget* parent = nullptr);
  ~ConnectionCheckView() override;

  void run();
  bool running() const { return report_ && !report_->finished(); }
  bool done() const { return report_ && report_->finished(); }
  const CheckReportPtr& report() const { return report_; }

  MovaroText* headline() const { return headline_; }
  MovaroText* promise() const { return promise_; }
  MovaroCard* card() const { return card_; }
  MovaroRow* networkRow() const { return network_; }
  MovaroRow* subscriptionRow() const { return subscription_; }
  MovaroRow* serverRow() const { return server_; }
  // None until the report is finished.
  MovaroRow* proxyRow() const { return done() ? proxy_ : nullptr; }
  MovaroButton* button() const { return button_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void onReport(const CheckReportPtr& report);
  void refresh();
  QString detail(const CheckRow* row) const;

  MovaroController& controller_;
  CheckReportPtr report_;
  ConnectionCheckSubscription hold_;
  MovaroText* headline_;
  MovaroText* promise_;
  MovaroCard* card_;
  MovaroRow* network_;
  MovaroRow* subscription_;
  MovaroRow* server_;
  MovaroRow* proxy_;
  MovaroButton* button_;
};

// Opens the connection check sheet; completes when it has closed.
QCoro::Task<> showConnectionCheck(QWidget* context, MovaroController& controller, LayoutProfile profile);

}  // namespace movaro
