/*
 * Stands in for the update controls in screen tests. Every operation appends its name to calls_.
 * Awaitable ones go through record, which also runs the reaction registered with onCall under that
 * exact name, while plain ones only append. setState stores the state and publishes it to
 * listeners at once, so a reaction can change what the screen shows in the middle of a tap.
 */
#pragma once

#include <functional>

#include <QHash>
#include <QString>
#include <QStringList>

#include "core/async/sync_broadcast.h"
#include "core/update/update_controls.h"

namespace movaro {

// A scripted update centre: setState publishes at once, every operation is recorded by name
// ("checkNow(true)", "postpone()", …) and completes at once.
class FakeUpdateCenter final : public UpdateControls {
 public:
  explicit FakeUpdateCenter(bool supported = true) : supported_(supported) {}

  // Listeners are called synchronously inside publish, so a screen sees the new state before
  // setState returns.
  void setState(UpdateState state) {
    state_ = std::move(state);
    changes_.publish(state_);
  }
  // Shorthand for a state built from fields.
  void setFields(UpdateState::Fields fields) { setState(UpdateState(std::move(fields))); }
  void setSupported(bool supported) { supported_ = supported; }
  const QStringList& calls() const { return calls_; }
  // Runs inside the named operation ("ignore()"), after it was recorded.
  void onCall(const QString& call, std::function<void()> reaction) { reactions_.insert(call, std::move(reaction)); }
  int listenerCount() const { return changes_.listenerCount(); }

  QCoro::Task<> start() override { return record(QStringLiteral("start()")); }
  void onForeground() override { calls_ << QStringLiteral("onForeground()"); }
  // The argument becomes part of the recorded name, so tests and onCall keys must spell out
  // "checkNow(true)" or "checkNow(false)" exactly.
  QCoro::Task<> checkNow(bool manual) override {
    return record(manual ? QStringLiteral("checkNow(true)") : QStringLiteral("checkNow(false)"));
  }
  QCoro::Task<> startUpdate() override { return record(QStringLiteral("startUpdate()")); }
  QCoro::Task<> ignore() override { return record(QStringLiteral("ignore()")); }
  // Non-task operations append directly and skip record, so a reaction registered under one of
  // their names never runs.
  void postpone() override { calls_ << QStringLiteral("postpone()"); }
  void promptShown() override { calls_ << QStringLiteral("promptShown()"); }
  void backgroundDownload() override { calls_ << QStringLiteral("backgroundDownload()"); }
  QCoro::Task<> confirmMeteredDownload() override { return record(QStringLiteral("confirmMeteredDownload()")); }
  void cancelMeteredDownload() override { calls_ << QStringLiteral("cancelMeteredDownload()"); }
  QCoro::Task<> requestInstallPermission() override { return record(QStringLiteral("requestInstallPermission()")); }
  void clearManualResult() override { calls_ << QStringLiteral("clearManualResult()"); }

  bool supported() const override { return supported_; }
  const UpdateState& state() const override { return state_; }
  Registration listenChanges(std::function<void(const UpdateState&)> listener) override {
    return changes_.listen(std::move(listener));
  }

 private:
  // For an unknown name, reactions_.value returns an empty std::function, which tests false, so an
  // unscripted call is only recorded. The call is appended before the reaction runs, so a reaction
  // that checks calls() already finds its own entry.
  QCoro::Task<> record(QString call) {
    calls_ << call;
    if (const auto reaction = reactions_.value(call)) reaction();
    co_return;
  }

  bool supported_;
  UpdateState state_;
  SyncBroadcast<UpdateState> changes_;
  QStringList calls_;
  QHash<QString, std::function<void()>> reactions_;
};

}  // namespace movaro
