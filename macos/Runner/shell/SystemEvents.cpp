/*
 * Serves the bridge/events channel. install registers a stream handler; while App listens, network
 * changes from the watch and wake and clock-change notices from the system source become event
 * values sent through one sink. Every callback holds a weak pointer to self_, so one that fires
 * after destruction does nothing. onCancel, which the destructor also runs, removes what onListen
 * set up.
 */
#include "SystemEvents.h"

#include "NetworkWatch.h"
#include "channels/event_channel.h"

namespace movaro::runner {

SystemEvents::SystemEvents(NetworkWatch& watch, SystemEventSource& source)
    : watch_(watch), source_(source), self_(std::make_shared<SystemEvents*>(this)) {}

SystemEvents::~SystemEvents() {
  if (channel_) channel_->setStreamHandler({});
  onCancel();
}

void SystemEvents::install(channels::BinaryMessenger& messenger) {
  channel_ = std::make_unique<channels::EventChannel>(messenger, "bridge/events");
  std::weak_ptr<SystemEvents*> weak = self_;
  channels::StreamHandler handler;
  handler.onListen = [weak](const channels::Value&, channels::EventSink sink) {
    if (auto self = weak.lock()) (*self)->onListen(std::move(sink));
  };
  handler.onCancel = [weak](const channels::Value&) {
    if (auto self = weak.lock()) (*self)->onCancel();
  };
  channel_->setStreamHandler(std::move(handler));
  watch_.startIfNeeded();
}

void SystemEvents::send(channels::Value event) {
  if (sink_) sink_->success(std::move(event));
}

void SystemEvents::onListen(channels::EventSink sink) {
  sink_ = std::make_unique<channels::EventSink>(std::move(sink));
  std::weak_ptr<SystemEvents*> weak = self_;
  watch_.setOnChange([weak](const NetworkWatch::Snapshot& snapshot) {
    auto self = weak.lock();
    if (!self) return;
    channels::Value event{{"type", "network"}};
    // Each snapshot field is copied beside "type", e.g. a snapshot {k: v} becomes {"type":
    // "network", "k": v}.
    for (const auto& [key, value] : snapshot.items()) event[key] = value;
    (*self)->send(std::move(event));
  });
  // observer(type) builds a callback that sends {"type": type}; type points to a string literal,
  // so capturing the pointer is enough.
  const auto observer = [weak](const char* type) {
    return [weak, type] {
      if (auto self = weak.lock()) (*self)->send(channels::Value{{"type", type}});
    };
  };
  observers_.push_back(source_.addObserver(SystemEventSource::Kind::wake, observer("wake")));
  observers_.push_back(source_.addObserver(SystemEventSource::Kind::clockChanged, observer("clockChanged")));
}

void SystemEvents::onCancel() {
  watch_.setOnChange({});
  // Tokens go back to the source so it stops calling, and clearing the list lets a later listen
  // start empty.
  for (const auto token : observers_) source_.removeObserver(token);
  observers_.clear();
  sink_.reset();
}

}  // namespace movaro::runner
