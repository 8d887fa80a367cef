/*
 * Names the update enums for text output and builds each new UpdateState by copying the current
 * Fields and applying only the engaged entries of a Change.
 */
#include "core/update/update_state.h"

#include "core/model/enum_names.h"

namespace movaro {

namespace {
constexpr std::array<const char*, 5> kPhaseNames{"idle", "available", "downloading", "ready", "installing"};
constexpr std::array<const char*, 2> kPromptNames{"available", "ready"};
constexpr std::array<const char*, 2> kManualNames{"failed", "upToDate"};

template <typename T>
void apply(T& field, const std::optional<T>& change) {
  if (change) field = *change;
}
}  // namespace

QString toName(UpdatePhase value) { return enum_names::nameOf(kPhaseNames, value); }
QString toName(UpdatePrompt value) { return enum_names::nameOf(kPromptNames, value); }
QString toName(ManualCheckResult value) { return enum_names::nameOf(kManualNames, value); }

// Each default-constructed state gets its own Fields, so two of them compare unequal.
UpdateState::UpdateState() : fields_(std::make_shared<const Fields>()) {}

UpdateState::UpdateState(Fields fields) : fields_(std::make_shared<const Fields>(std::move(fields))) {}

UpdateState UpdateState::copyWith(const Change& change) const {
  Fields next = *fields_;
  apply(next.phase, change.phase);
  apply(next.offer, change.offer);
  apply(next.checking, change.checking);
  apply(next.received, change.received);
  apply(next.prompt, change.prompt);
  apply(next.engaged, change.engaged);
  apply(next.needsMeteredConsent, change.needsMeteredConsent);
  apply(next.needsPermission, change.needsPermission);
  apply(next.error, change.error);
  apply(next.manualResult, change.manualResult);
  apply(next.handedOff, change.handedOff);
  // Each call allocates new Fields, so the result never equals its source, even for an empty
  // Change; listeners therefore see every publication as new.
  return UpdateState(std::move(next));
}

}  // namespace movaro
