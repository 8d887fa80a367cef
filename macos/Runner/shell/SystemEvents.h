#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "SystemEventSource.h"
#include "channels/value.h"

namespace movaro::channels {
class BinaryMessenger;
class EventChannel;
class EventSink;
}  // namespace movaro::channels

namespace movaro::runner {

class NetworkWatch;

// The native side of bridge/events: while App listens it sends {"type": "wake"},
// {"type": "clockChanged"} and {"type": "network"} with the network snapshot. Main thread only;
// the messenger, the watch and the source outlive it.
class SystemEvents {
 public:
  SystemEvents(NetworkWatch& watch, SystemEventSource& source);
  ~SystemEvents();
  SystemEvents(const SystemEvents&) = delete;
  SystemEvents& operator=(const SystemEvents&) = delete;

  // Serves the channel and starts the network watch, listened to or not.
  void install(channels::BinaryMessenger& messenger);

 private:
  void onListen(channels::EventSink sink);
  void onCancel();
  void send(channels::Value event);

  NetworkWatch& watch_;
  SystemEventSource& source_;
  std::unique_ptr<channels::EventChannel> channel_;
  std::unique_ptr<channels::EventSink> sink_;
  std::vector<SystemEventSource::Token> observers_;
  // What the observers and the watch's listener hold: gone with this object.
  std::shared_ptr<SystemEvents*> self_;
};

}  // namespace movaro::runner
