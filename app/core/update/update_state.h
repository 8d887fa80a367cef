#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QtGlobal>

#include "core/update/update_policy.h"

namespace movaro {

enum class UpdatePhase { idle, available, downloading, ready, installing };
enum class UpdatePrompt { available, ready };
enum class ManualCheckResult { failed, upToDate };
// An install that an earlier run of this copy's version handed off: still running, or ended with
// the new version in place while this older copy runs on.
enum class HandedOffInstall { none, underWay, installed };

QString toName(UpdatePhase value);
QString toName(UpdatePrompt value);
QString toName(ManualCheckResult value);

// What the update centre publishes. Immutable; two states are equal only when they are the same
// state, so a listener can tell every publication apart.
class UpdateState {
 public:
  struct Fields {
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<UpdateOffer> offer{};
    bool checking = false;
    qint64 received = 0;  // bytes received so far; the full size once verified
    std::optional<UpdatePrompt> prompt{};
    bool engaged = false;  // the user waits for this download and wants it installed
    bool needsMeteredConsent = false;
    bool needsPermission = false;
    std::optional<QString> error{};  // Simplified Chinese source text
    std::optional<ManualCheckResult> manualResult{};
    HandedOffInstall handedOff = HandedOffInstall::none;
  };

  // Fields left empty keep their value; for the four that may be none, an engaged outer optional
  // holding none clears the field.
  struct Change {
    std::optional<UpdatePhase> phase{};
    std::optional<std::optional<UpdateOffer>> offer{};
    std::optional<bool> checking{};
    std::optional<qint64> received{};
    std::optional<std::optional<UpdatePrompt>> prompt{};
    std::optional<bool> engaged{};
    std::optional<bool> needsMeteredConsent{};
    std::optional<bool> needsPermission{};
    std::optional<std::optional<QString>> error{};
    std::optional<std::optional<ManualCheckResult>> manualResult{};
    std::optional<HandedOffInstall> handedOff{};
  };

  UpdateState();
  explicit UpdateState(Fields fields);

  UpdatePhase phase() const { return fields_->phase; }
  const std::optional<UpdateOffer>& offer() const { return fields_->offer; }
  bool checking() const { return fields_->checking; }
  qint64 received() const { return fields_->received; }
  const std::optional<UpdatePrompt>& prompt() const { return fields_->prompt; }
  bool engaged() const { return fields_->engaged; }
  bool needsMeteredConsent() const { return fields_->needsMeteredConsent; }
  bool needsPermission() const { return fields_->needsPermission; }
  const std::optional<QString>& error() const { return fields_->error; }
  const std::optional<ManualCheckResult>& manualResult() const { return fields_->manualResult; }
  HandedOffInstall handedOff() const { return fields_->handedOff; }
  const Fields& fields() const { return *fields_; }

  UpdateState copyWith(const Change& change) const;

  friend bool operator==(const UpdateState& a, const UpdateState& b) { return a.fields_ == b.fields_; }

 private:
  std::shared_ptr<const Fields> fields_;
};

}  // namespace movaro
