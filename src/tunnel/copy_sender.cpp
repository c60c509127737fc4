/*
 * Feeds the packets of each write to two planners, one for timed copies and one for parity, and
 * sends what they hand back. A run goes beginWrite, packetWritten for each packet, then endWrite,
 * which arms the timer when copies are due; sendDue sends them and arms it again for the rest. The
 * planners depend on each other: parity gets the loss rate measured on the copy side and reports
 * back how many packets it covered. After stop, parityReady, endWrite and sendDue do nothing.
 */
#include "tunnel/copy_sender.h"

#include <cstdio>

#include "tunnel/quic_types.h"
#include "tunnel/udp_port.h"

namespace velorift {

void CopySender::attach(ngtcp2_conn* conn, std::shared_ptr<UdpPort> port, bool server, std::weak_ptr<void> lifetime) {
  conn_ = conn;
  port_ = std::move(port);
  server_ = server;
  lifetime_ = std::move(lifetime);
}

void CopySender::moveTo(std::shared_ptr<UdpPort> port) {
  plan_.clear();
  port_ = std::move(port);
}

void CopySender::stop() {
  timer_.cancel();
  plan_.clear();
  conn_ = nullptr;
}

void CopySender::beginWrite(bool handshakeDone) {
  plan_.beginWrite();
  // False without a connection matters: packetWritten uses conn_ unchecked once parity is
  // protecting.
  if (enabled()) parity_.beginWrite(plan_.lossRate(quicNow()), handshakeDone && conn_ != nullptr);
}

void CopySender::packetWritten(const uint8_t* data, size_t len, const platform::SockAddr& local,
                               const platform::SockAddr& remote, uint8_t ecn) {
  if (plan_.staging()) plan_.packetWritten(data, len, local, remote, ecn);
  if (parity_.protecting()) parity_.packetWritten(data, len, ngtcp2_conn_get_dcid(conn_)->datalen, local, remote, ecn);
}

std::vector<ParitySend::Datagram> CopySender::parityReady(ngtcp2_tstamp now) {
  if (!enabled() || conn_ == nullptr || !parity_.protecting() || (parity_.firstWriteOfRun() && plan_.staging())) {
    return {};
  }
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto out = parity_.takeReady(now, ngtcp2_conn_get_cwnd_left(conn_), st.cwnd);
  // Counts the packets protected, not the parity datagrams: two groups of 4 and 3 members report
  // 7.
  uint64_t covered = 0;
  for (const auto& p : out) covered += p.members;
  if (covered > 0) plan_.parityCovered(covered, now);
  return out;
}

void CopySender::endWrite(const WriteSummary& w) {
  if (!enabled() || conn_ == nullptr) return;
  // Read before plan_.endWrite, which may raise it: 5 before and 6 after tells the parity side
  // that copies already repeat this write.
  const uint64_t repeatedBefore = plan_.writesRepeated();
  const ngtcp2_tstamp due = plan_.endWrite(w);
  uint64_t covered = 0;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  for (auto& p : parity_.endWrite(w, plan_.writesRepeated() > repeatedBefore, st.cwnd)) {
    // After the group's own packets (already sent); a full socket drops it.
    if (port_->blocked()) break;
    send(p);
    // Only datagrams handed to the port count, so those skipped by the break are not reported as
    // covered.
    covered += p.members;
  }
  if (covered > 0) plan_.parityCovered(covered, w.now);
  if (due) arm(due);
}

void CopySender::arm(ngtcp2_tstamp due) {
  // An earlier wake-up also serves a later copy, since sendDue arms again. With the timer at 500,
  // a due time of 900 changes nothing, while 300 moves it and cancels the pending wait.
  if (timerAt_ != 0 && timerAt_ <= due) return;
  timerAt_ = due;
  // The value is taken as nanoseconds of steady_clock, so due must come from that clock.
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
  // The handler carries its own weak pointer and touches no member before locking it, as this
  // object may be gone by then.
  timer_.async_wait([this, lifetime = lifetime_](const asio::error_code& ec) {
    if (ec) return;  // replaced by an earlier one, or stopped
    if (auto keep = lifetime.lock()) {
      // Cleared before sendDue, or its call to arm would be turned away by the time that has just
      // passed.
      timerAt_ = 0;
      sendDue();
    }
  });
}

void CopySender::sendDue() {
  if (conn_ == nullptr) return;
  ngtcp2_tstamp next = 0;
  auto copies = plan_.takeDue(quicNow(), next);
  const platform::SockAddr current = fromNgAddr(ngtcp2_conn_get_path(conn_)->remote);
  for (auto& c : copies) {
    // Not into a full socket, a window bulk data has filled meanwhile, or a
    // path the connection has left.
    if (port_->blocked() || ngtcp2_conn_get_cwnd_left(conn_) < c.data.size() || !(c.remote == current)) {
      plan_.dropped(c);
      continue;
    }
    send(c);
  }
  if (next != 0) arm(next);
}

void CopySender::send(const StoredDatagram& d) {
  // The server's socket listens on every local address and answers from the
  // one it was reached on; the client's is connected.
  size_t sent = 0;
  // The outcome is not looked at: a refused datagram was only redundancy and is not retried.
  port_->send(d.remote, server_ ? &d.local : nullptr, d.ecn, d.data.data(), d.data.size(), d.data.size(), sent);
}

std::string CopySender::describe(const std::string& repair) const {
  if (!enabled()) return {};
  auto num = [](uint64_t v) { return std::to_string(v); };
  const ngtcp2_tstamp now = quicNow();
  char loss[32];
  std::snprintf(loss, sizeof(loss), "%.2f", plan_.lossRate(now) * 100);
  return " | small writes sent " + num(static_cast<uint64_t>(plan_.transmissionsNow(now))) + "x (loss estimate " + loss +
         " %) | repeated writes " + num(plan_.writesRepeated()) + " (" + num(plan_.copiesQueued()) + " copies, " +
         num(plan_.bytesQueued()) + " B; not sent " + num(plan_.copiesDropped()) + "; over budget " +
         num(plan_.writesOverBudget()) + ") | parity sent " + num(parity_.sent()) + " (" + num(parity_.bytesSent()) +
         " B for " + num(parity_.packetsCovered()) + " packets; not sent: window " + num(parity_.refusedWindow()) +
         ", budget " + num(parity_.refusedBudget()) + "; runs past " +
         num(ParityLimits::kMaxRunPackets) + " packets " + num(parity_.bulkRuns()) + ")" + repair;
}

}  // namespace velorift
