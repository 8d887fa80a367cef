// The tunnel platform over a scripted native side, on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "adapter_fixture.h"
#include "platform/macos/mac_tunnel_platform.h"

namespace movaro {

class VpnTest : public ::testing::Test {
 protected:
  VpnTest() { test_support::scriptGood(peer, test_support::vpnWireTable()); }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return test_support::runUntilDone(std::move(task), fake);
  }
  void answer(const std::string& method, test_support::PeerAnswer a) { peer.script("bridge/vpn", method, std::move(a)); }
  channels::Value lastArguments(const std::string& method) {
    const auto calls = peer.callsOf(method);
    return calls.empty() ? channels::Value("<not called>") : calls.back().call.arguments;
  }

  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(), {"bridge/vpn"}};
  MacTunnelPlatform platform{pair.app(), fake};
};

}  // namespace movaro
