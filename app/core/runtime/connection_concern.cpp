/*
 * Each borrowed reference is bound at construction to the matching member of the owning service,
 * so a concern must not outlive that service, and its info and warn logging goes through the
 * service's own.
 */
#include "core/runtime/connection_concern.h"

#include "core/runtime/default_connection_service.h"

namespace movaro {

ConnectionConcern::ConnectionConcern(DefaultConnectionService& service)
    : service_(service),
      calibrator_(service.calibrator_),
      configSource_(service.configSource_),
      log_(service.log_),
      clock_(service.clock_),
      platform_(service.platform_),
      scheduler_(service.scheduler_),
      capabilities_(service.capabilities_),
      timings_(service.timings_),
      alive_(service.alive_) {}

void ConnectionConcern::info(const QString& message) const { service_.info(message); }

void ConnectionConcern::warn(const QString& message) const { service_.warn(message); }

}  // namespace movaro
