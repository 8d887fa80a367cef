/*
 * Turns tray and notice models into the channel's maps, with strings as UTF-8.
 */
#include "platform/desktop/desktop_wire.h"

namespace movaro::desktop_wire {

namespace {

using channels::Value;

// An absent time becomes null rather than a missing key, so every notice map has all six keys.
Value millisOrNull(const std::optional<Instant>& instant) {
  if (!instant) return nullptr;
  return instant->toMillisSinceEpoch();
}

}  // namespace

Value trayModelToWire(const TrayModel& model) {
  Value map = Value::object();
  map["connStatus"] = toName(model.connStatus).toStdString();
  map["canConnect"] = model.canConnect;
  map["node"] = model.node.toStdString();
  return map;
}

Value trayLabelsToWire(const TrayLabels& labels) {
  Value map = Value::object();
  // Keys and labels are copied from the labels' own wire map, in its order.
  for (const auto& [key, label] : labels.toWire()) map[key.toStdString()] = label.toStdString();
  return map;
}

Value localNoticeToWire(const LocalNotice& notice) {
  Value map = Value::object();
  map["id"] = notice.id.toStdString();
  map["title"] = notice.title.toStdString();
  map["body"] = notice.body.toStdString();
  map["group"] = notice.group.toStdString();
  map["fireAtMs"] = millisOrNull(notice.fireAt);
  map["expireAtMs"] = millisOrNull(notice.expireAt);
  return map;
}

}  // namespace movaro::desktop_wire
