#pragma once

#include "channels/value.h"
#include "core/model/notification.h"
#include "core/model/tray.h"

namespace movaro::desktop_wire {

// {"connStatus", "canConnect", "node"}
channels::Value trayModelToWire(const TrayModel& model);
// The labels' wire map, keys in their order.
channels::Value trayLabelsToWire(const TrayLabels& labels);
// {"id", "title", "body", "group", "fireAtMs", "expireAtMs"}; times in milliseconds since 1970,
// rounded toward the past, null when there is none.
channels::Value localNoticeToWire(const LocalNotice& notice);

}  // namespace movaro::desktop_wire
