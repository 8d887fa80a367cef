// The tunnel platform over a scripted native side, on virtual time, and the names its tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "adapter_fixture.h"
#include "platform/macos/mac_tunnel_platform.h"

namespace movaro {

using channels::Value;
using test_support::launch;
using test_support::PeerAnswer;
using test_support::runUntilDone;

// The helper is inline because this header can be included by several test files.
inline QString t(const char* text) {
  return QString::fromUtf8(text);
}

class VpnTest : public ::testing::Test {
 protected:
  // Every test starts with the peer answering each vpnWireTable row, so tests only rescript the
  // methods they exercise.
  VpnTest() { test_support::scriptGood(peer, test_support::vpnWireTable()); }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return runUntilDone(std::move(task), fake);
  }
  void answer(const std::string& method, PeerAnswer a) { peer.script("bridge/vpn", method, std::move(a)); }
  // Returns the arguments of the latest call to method. If there was no call, it returns the text
  // <not called>, so a comparison fails with a readable value instead of reading an empty list.
  Value lastArguments(const std::string& method) {
    const auto calls = peer.callsOf(method);
    return calls.empty() ? Value("<not called>") : calls.back().call.arguments;
  }

  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(), {"bridge/vpn"}};
  MacTunnelPlatform platform{pair.app(), fake};
};

}  // namespace movaro
