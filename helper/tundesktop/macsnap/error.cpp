/*
 * Builds macsnap errors. Each sentinel maps to a fixed message, with its enum value cast to
 * unsigned as its class. wrap adds text around a non-empty error and keeps its classes. join and
 * add merge errors, newline-joining their texts and OR-ing their classes, so one value can carry
 * several sentinels.
 */
#include "tundesktop/macsnap/error.h"

namespace movaro::helper::macsnap {

const char* const kErrSnapshotLocked = "macsnap: 残留快照锁被另一个内核持有";
const char* const kErrSnapshotUntrusted = "macsnap: 残留快照的来路不可信";
const char* const kErrSnapshotCorrupt = "macsnap: 残留快照损坏或不是本内核写的";
const char* const kErrSnapshotNewer = "macsnap: 残留快照来自更新的内核";

Error Error::of(Sentinel s) {
  switch (s) {
    case Sentinel::Locked:
      return Error(kErrSnapshotLocked, static_cast<unsigned>(s));
    case Sentinel::Untrusted:
      return Error(kErrSnapshotUntrusted, static_cast<unsigned>(s));
    case Sentinel::Corrupt:
      return Error(kErrSnapshotCorrupt, static_cast<unsigned>(s));
    case Sentinel::Newer:
      return Error(kErrSnapshotNewer, static_cast<unsigned>(s));
    case Sentinel::NotExist:
      break;
  }
  // NotExist, and any value outside the enum, falls through to the generic text.
  return Error("file does not exist", static_cast<unsigned>(Sentinel::NotExist));
}

Error Error::wrap(const std::string& prefix, const std::string& suffix) const {
  if (!*this) return {};
  return Error(prefix + text_ + suffix, classes_);
}

Error Error::join(std::initializer_list<Error> errors) {
  Error out;
  for (const auto& e : errors) out.add(e);
  return out;
}

void Error::add(const Error& other) {
  if (!other) return;
  // An empty receiver takes the other text as it is, without a leading newline.
  text_ = text_.empty() ? other.text_ : text_ + "\n" + other.text_;
  classes_ |= other.classes_;
}

}  // namespace movaro::helper::macsnap
