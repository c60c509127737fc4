// QuicConnection::describe(): the state report of one connection, for the
// engine snapshot (tests) and the programs' SIGUSR1 dump.
#include <cstdio>
#include <string>

#include "tunnel/quic_connection.h"

namespace velorift {

namespace {

// A point in ngtcp2's time as milliseconds from now ("none" when unset).
std::string fromNow(ngtcp2_tstamp t, ngtcp2_tstamp now) {
  // Both 0 and UINT64_MAX count as unset here; without this check they would print as absurd
  // offsets.
  if (t == UINT64_MAX || t == 0) return "none";
  char buf[32];
  // Each value becomes a double before the subtraction, since unsigned timestamps would wrap for a
  // time already past. A deadline 2,500,000 ns ago prints as "-2.5 ms", one as far ahead as "+2.5
  // ms".
  std::snprintf(buf, sizeof(buf), "%+.1f ms", (static_cast<double>(t) - static_cast<double>(now)) / 1e6);
  return buf;
}

std::string millis(ngtcp2_duration d) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(d) / 1e6);
  return buf;
}

}  // namespace

// Every return path ends its text with a newline, so QuicServer::snapshot() can append the reports
// of several connections one after another.
std::string QuicConnection::describe() const {
  // Must come before server(), which hands conn_ to ngtcp2.
  if (conn_ == nullptr) return "connection: not started\n";
  std::string out = server() ? "server connection" : "client connection";
  if (closed_) return out + ": closed (" + closeReason_ + ")\n";
  // Read once, so that all the relative times in one report share the same origin and can be
  // compared.
  const ngtcp2_tstamp now = quicNow();
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto num = [](uint64_t v) { return std::to_string(v); };
  out += handshakeDone_ ? ": established" : ": in handshake";
  out += " | rtt " + millis(st.smoothed_rtt) + " ms (min " + millis(st.min_rtt) + ", latest " +
         millis(st.latest_rtt) + ", var " + millis(st.rttvar) + ")";
  char rates[96];
  // The two rates differ in unit: delivery is in bytes per second, pacing in bytes per nanosecond.
  // 12,500,000 B/s and 0.0125 B/ns both print as 100.0 Mbit/s.
  std::snprintf(rates, sizeof(rates), ", delivery %.1f Mbit/s, pacing %.1f Mbit/s",
                static_cast<double>(st.delivery_rate_sec) * 8 / 1e6, st.pacing_rate * 8e9 / 1e6);
  out += " | cc " + std::string(congestionControlName(ccAlgo_)) + ", cwnd " + num(st.cwnd) + " B, ssthresh " +
         (st.ssthresh == UINT64_MAX ? "none" : num(st.ssthresh)) + ", in flight " + num(st.bytes_in_flight) + " B" +
         rates;
  // The client keeps no qlog, so no count.
  if (packets_.sent > 0) out += " | packets sent " + num(packets_.sent) + ", lost " + num(packets_.lost);
  out += " | pto count " + num(st.pto_count) + ", pto " + millis(ngtcp2_conn_get_pto(conn_)) +
         " ms, loss timer " + fromNow(st.loss_detection_timer, now) + outage_.describe();
  // The deadline ngtcp2 wants stands beside the one the timer is armed for, so a stalled transfer
  // shows whether the two have drifted apart.
  out += " | expiry " + fromNow(ngtcp2_conn_get_expiry(conn_), now) + ", timer " +
         (expiry_.armed() ? "armed " + fromNow(expiry_.armedAt(), now) : std::string("idle")) +
         (expiry_.posted() ? ", expiry posted" : "") + (writeScheduled_ ? ", write posted" : "");
  // creditHeld_ skips num(), whose uint64_t parameter would turn -1 into 18446744073709551615 and
  // hide a double credit.
  out += " | send credit " + num(ngtcp2_conn_get_max_data_left(conn_)) + " B, receive credit held " +
         std::to_string(creditHeld_) + " B";
  const uint64_t cap = scheduler_.bulkCap(st.min_rtt);
  char capRate[48];
  std::snprintf(capRate, sizeof(capRate), " (delivered %.1f Mbit/s)", static_cast<double>(scheduler_.capRate()) * 8 / 1e6);
  out += " | bulk cap " + (cap == UINT64_MAX ? std::string("off") : num(cap) + " B") + capRate + ", unsent bound " +
         num(backlog_.high()) + " B";
  out += copies_.describe(repair_.paritySeen() == 0 ? std::string()
                                                    : ", rebuilt " + num(repair_.rebuilt()) + " of the peer's (" +
                                                          num(repair_.paritySeen()) + " parity received, " +
                                                          num(repair_.beyondRepair()) + " groups beyond repair)");
  out += " | streams " + std::to_string(streams_.size()) + ", queued to send " +
         std::to_string(scheduler_.queuedCount());
  if (port_->blocked()) out += ", socket full";
  out += "\n";
  for (const auto& [id, s] : streams_) {
    const bool blocked = scheduler_.flowBlocked(id);
    std::string state = s->describe();
    // A flow-blocked stream is listed even with nothing outstanding. Idle ones are left out, so
    // fewer lines may follow than the stream count above says.
    if (state.empty() && !blocked) continue;
    out += "  stream " + std::to_string(id) + ": " + (state.empty() ? "nothing outstanding" : state) +
           ", stream credit " + num(ngtcp2_conn_get_max_stream_data_left(conn_, id)) + " B" +
           (blocked ? ", flow blocked" : "") + (scheduler_.queued(id) ? ", queued" : "") + "\n";
  }
  return out;
}

}  // namespace velorift
