#pragma once

#include <optional>

#include "channels/value.h"
#include "core/model/physical_probe.h"
#include "core/model/tunnel.h"

namespace movaro::tunnel_wire {

// The maps of bridge/vpn and bridge/events as App writes and reads them. Readers are lenient: a
// missing key or one of another type takes the neutral value, never an exception.

// The physical probe's request map ("dnsHost", "httpUrl", ... "maxBodyBytes").
channels::Value toChannelArguments(const PhysicalProbeRequest& request);
// None when the value is no map, "dns" is no known step, or "http" is missing or no map.
std::optional<PhysicalProbeResult> physicalProbeResultFromChannel(const channels::Value& value);

NetworkSnapshot decodeNetwork(const channels::Value& map);
std::optional<PlatformEvent> decodeEvent(const channels::Value& value);

std::optional<HelperVerdict> decodeHelperVerdict(const channels::Value& value);
// From the "detectNetworkConflicts" and "helperProbe" answers (none when not answered).
TunnelPreflight decodePreflight(const std::optional<channels::Value>& conflicts,
                                const std::optional<channels::Value>& helper, bool tunnelActive);

// A map's text under `key`, or none.
std::optional<QString> textAt(const channels::Value& map, const char* key);
// The texts of a list that are not empty; a non-list gives none.
QStringList nonEmptyTexts(const channels::Value& list);

// A map of the one key. Made in a function of its own: g++ 12 cannot keep an initializer list's
// array in a coroutine frame.
channels::Value entry(const char* key, channels::Value value);

}  // namespace movaro::tunnel_wire
