// The decisions that bring a connection back quickly after an outage.
#include "tunnel/outage_recovery.h"

#include <gtest/gtest.h>

namespace velorift {
namespace {

constexpr ngtcp2_duration kMs = NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp kNow = 100000 * kMs;

// Backed off after an outage: the peer was just heard, our next probe is 4 s
// out, the idle timeout 45 s.
OutageView backedOff() {
  OutageView v;
  v.handshakeDone = true;
  v.now = kNow;
  v.ptoCount = 4;
  v.lossTimer = kNow + 4000 * kMs;
  v.idleExpiry = kNow + 45000 * kMs;
  v.smoothedRtt = 50 * kMs;
  v.latestRtt = 52 * kMs;
  return v;
}

TEST(OutageRecovery, ProbesWhenThePeerIsHeardAgainOnlyWhenThatIsSafeAndUseful) {
  struct Case {
    const char* name;
    void (*change)(OutageView&, bool& acked, ngtcp2_tstamp& lastKick, bool& enabled);
    bool fires;
  };
  const Case cases[] = {
      {"backed off, nothing acked", [](OutageView&, bool&, ngtcp2_tstamp&, bool&) {}, true},
      {"turned off", [](OutageView&, bool&, ngtcp2_tstamp&, bool& on) { on = false; }, false},
      {"in the handshake", [](OutageView& v, bool&, ngtcp2_tstamp&, bool&) { v.handshakeDone = false; }, false},
      {"not backed off", [](OutageView& v, bool&, ngtcp2_tstamp&, bool&) { v.ptoCount = 0; }, false},
      {"the packet acked our data", [](OutageView&, bool& acked, ngtcp2_tstamp&, bool&) { acked = true; }, false},
      {"no loss timer", [](OutageView& v, bool&, ngtcp2_tstamp&, bool&) { v.lossTimer = UINT64_MAX; }, false},
      // ngtcp2 would close the connection for idleness at that time.
      {"probe time at the idle expiry",
       [](OutageView& v, bool&, ngtcp2_tstamp&, bool&) { v.lossTimer = v.idleExpiry; }, false},
      {"probe time after the idle expiry",
       [](OutageView& v, bool&, ngtcp2_tstamp&, bool&) { v.lossTimer = v.idleExpiry + kMs; }, false},
      // Within two round trips it may be a time-threshold loss: not brought forward.
      {"timer due within two round trips",
       [](OutageView& v, bool&, ngtcp2_tstamp&, bool&) { v.lossTimer = v.now + 100 * kMs; }, false},
      {"latest RTT counts too",
       [](OutageView& v, bool&, ngtcp2_tstamp&, bool&) {
         v.latestRtt = 300 * kMs;
         v.lossTimer = v.now + 500 * kMs;
       },
       false},
      {"fired less than a round trip ago",
       [](OutageView& v, bool&, ngtcp2_tstamp& last, bool&) { last = v.now - 40 * kMs; }, false},
      {"fired a round trip ago", [](OutageView& v, bool&, ngtcp2_tstamp& last, bool&) { last = v.now - 50 * kMs; },
       true},
  };
  for (const Case& c : cases) {
    OutageView v = backedOff();
    bool acked = false, enabled = true;
    ngtcp2_tstamp lastKick = 0;
    c.change(v, acked, lastKick, enabled);
    const ngtcp2_tstamp at = probeOnPeerReturn(v, acked, lastKick, enabled);
    if (c.fires) {
      // The time handed to ngtcp2 is the probe timeout itself: exactly what
      // it would see then, no later.
      EXPECT_EQ(at, v.lossTimer) << c.name;
    } else {
      EXPECT_EQ(at, 0u) << c.name;
    }
  }
}

TEST(OutageRecovery, KeepAliveShortensOnlyWhileBackedOff) {
  const ngtcp2_duration usual = 15000 * kMs, outage = 400 * kMs;
  OutageView v = backedOff();
  EXPECT_EQ(keepAliveInterval(v, usual, outage), outage);
  EXPECT_EQ(keepAliveInterval(v, usual, 0), usual) << "turned off";
  EXPECT_EQ(keepAliveInterval(v, 200 * kMs, outage), 200 * kMs) << "never longer than the usual one";
  EXPECT_EQ(keepAliveInterval(v, 0, outage), outage) << "no usual keep-alive";
  v.ptoCount = 0;
  EXPECT_EQ(keepAliveInterval(v, usual, outage), usual) << "peer answering";
  v.lastPeerData = v.now - 700 * kMs;
  EXPECT_EQ(keepAliveInterval(v, usual, outage), outage) << "the peer's data stopped a moment ago";
  v.lastPeerData = v.now - 800 * kMs;
  EXPECT_EQ(keepAliveInterval(v, usual, outage), usual) << "idle for two intervals";
  v = backedOff();
  v.handshakeDone = false;
  EXPECT_EQ(keepAliveInterval(v, usual, outage), usual) << "handshake";
}

}  // namespace
}  // namespace velorift
