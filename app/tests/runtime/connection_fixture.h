/*
 * Gives each test a RuntimeHarness whose NTP probe answers 1.5, plus build(), which creates the
 * service and records every published snapshot and incident. The two Registrations are kept as
 * members, so recording lasts as long as the fixture. Tests that call h.buildService() directly
 * get no recording. phases() and cameUp() read the recorded lists.
 */
#pragma once

#include <gtest/gtest.h>

#include <QList>

#include "core/runtime/default_clock_calibrator.h"
#include "core/runtime/default_connection_service.h"
#include "runtime_harness.h"

namespace movaro::test_support {

// The connection service over the real runtime components and the scripted tunnel, with every
// published snapshot and incident kept.
class ConnectionFixture : public ::testing::Test {
 protected:
  // The service test later expects a 1500 ms clock offset from this answer.
  ConnectionFixture() { h.answerNtpWith(1.5); }

  DefaultConnectionService& build(RoutingMode mode = RoutingMode::rule) {
    auto& service = h.buildService(mode);
    // The registration is kept in a member; the listener appends every published snapshot in
    // order.
    snapshotsSeen = service.changes([this](const ConnectionSnapshot& s) { snapshots.append(s); });
    incidentsSeen = service.incidents([this](const ConnectionIncident& i) { incidents.append(i); });
    return service;
  }
  // Dereferences the harness's service, so it is valid only after build() and before h.service is
  // reset.
  DefaultConnectionService& service() { return *h.service; }

  QList<ConnectionLayerPhase> phases() const {
    QList<ConnectionLayerPhase> out;
    for (const auto& s : snapshots) {
      // Collapses runs of equal phases, so snapshots on, on, off give on, off.
      if (out.isEmpty() || out.last() != s.phase) out.append(s.phase);
    }
    return out;
  }
  int cameUp() const {
    int count = 0;
    for (const auto& i : incidents) count += std::holds_alternative<TunnelCameUpIncident>(i) ? 1 : 0;
    return count;
  }
  static QString text(const char* utf8) { return QString::fromUtf8(utf8); }

  RuntimeHarness h;
  QList<ConnectionSnapshot> snapshots;
  QList<ConnectionIncident> incidents;
  Registration snapshotsSeen;
  Registration incidentsSeen;
};

}  // namespace movaro::test_support
