/*
 * Each poster owns a private QObject used as the context of queued calls, so deleting it discards
 * calls not yet run.
 */
#include "core/async/async_broadcast.h"

#include <QMetaObject>
#include <QObject>

namespace movaro::detail {

EventLoopPoster::EventLoopPoster() : context_(std::make_unique<QObject>()) {}
EventLoopPoster::~EventLoopPoster() = default;

void EventLoopPoster::post(std::function<void()> call) {
  QMetaObject::invokeMethod(context_.get(), std::move(call), Qt::QueuedConnection);
}

}  // namespace movaro::detail
