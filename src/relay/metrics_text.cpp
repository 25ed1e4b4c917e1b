#include "relay/metrics_text.h"

#include <fmt/format.h>
#include <time.h>

namespace tolvane::relay {

namespace {

// Nothing is escaped on the way in: help texts must hold no line break, and label values no quote,
// backslash or line break, or the output stops being parseable.
class Writer {
 public:
  // Call it once per name, before that name's samples; the format allows a single TYPE line for
  // each metric, ahead of its values.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // labels is the finished inside of the braces. The tripled braces are an escaped literal brace
  // around a placeholder: name "a", value 2.5 and labels reason="x" give a{reason="x"} 2.5.
  void sample(std::string_view name, double value, std::string_view labels = "") {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  void single(std::string_view name, std::string_view type, std::string_view help, double value) {
    family(name, type, help);
    sample(name, value);
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string renderMetrics(const MetricsSnapshot& m) {
  Writer w;
  w.single("tolvane_relay_sessions", "gauge", "Sessions up now.", double(m.sessions));
  w.single("tolvane_relay_registered_sessions", "gauge", "Sessions up now that have registered a MAC.",
           double(m.registeredSessions));
  w.single("tolvane_relay_learned_macs", "gauge", "MAC addresses in the switch table.", double(m.learnedMacs));
  w.single("tolvane_relay_registrations_total", "counter", "Sessions that registered (repeats not counted).",
           double(m.relay.registrations));
  w.single("tolvane_relay_registrations_refused_total", "counter",
           "Register messages for a MAC another live session has registered.", double(m.relay.registrationsRefused));
  w.single("tolvane_relay_frames_forwarded_total", "counter", "Frames handed to a receiving session, once per receiver.",
           double(m.relay.framesForwarded));
  w.single("tolvane_relay_bytes_forwarded_total", "counter", "Ethernet bytes of the forwarded frames.",
           double(m.relay.bytesForwarded));

  w.family("tolvane_relay_frames_dropped_total", "counter", "Frames dropped, by reason.");
  for (std::size_t i = 0; i < kDropReasonNames.size(); ++i) {
    w.sample("tolvane_relay_frames_dropped_total", double(m.relay.dropped[i]),
             fmt::format("reason=\"{}\"", kDropReasonNames[i]));
  }
  w.sample("tolvane_relay_frames_dropped_total", double(m.oversizedDropped), "reason=\"too_large_for_path\"");

  w.family("tolvane_relay_order_gaps_passed_total", "counter",
           "Gaps in a flow's order given up on (the frames after them went on without the missing ones), by reason.");
  w.sample("tolvane_relay_order_gaps_passed_total", double(m.relay.orderGapsPassedAfterHold), "reason=\"hold_expired\"");
  w.sample("tolvane_relay_order_gaps_passed_total", double(m.relay.orderGapsPassedForBound), "reason=\"held_bound\"");
  w.single("tolvane_relay_order_duplicates_dropped_total", "counter",
           "Frames of a flow dropped because their sequence had been handed on, passed or held already.",
           double(m.relay.orderDuplicatesDropped));
  w.single("tolvane_relay_order_held_frames", "gauge", "Frames waiting for a gap in their flow's order to fill.",
           double(m.relay.orderHeldFrames));
  const SendQueueGauges& q = m.sendQueues;
  w.single("tolvane_relay_send_queue_frames", "gauge",
           "Frames waiting in the per-receiver queues for their receiver's link, over all sessions.", double(q.frames));
  w.single("tolvane_relay_send_queue_bytes", "gauge", "Bytes of the frames waiting in the per-receiver queues.",
           double(q.bytes));
  w.single("tolvane_relay_send_queue_head_sojourn_seconds", "gauge",
           "How long the oldest frame at the head of a per-receiver queue has waited (sampled every sweep).",
           double(q.headSojournNs) / 1e9);
  w.family("tolvane_relay_send_queue_dropped_total", "counter",
           "Frames the per-receiver queues dropped, by cause (all are also counted as backed_up).");
  const std::pair<const char*, std::uint64_t> queueDrops[] = {
      {"trimmed", q.trimmed}, {"stale", q.stale}, {"overflow", q.overflow}};
  for (const auto& [cause, value] : queueDrops) {
    w.sample("tolvane_relay_send_queue_dropped_total", double(value), fmt::format("cause=\"{}\"", cause));
  }
  w.single("tolvane_relay_transport_queue_datagrams", "gauge",
           "Datagrams waiting in the sessions' QUIC send queues (sampled every sweep).", double(q.transportDatagrams));

  w.family("tolvane_relay_sessions_refused_total", "counter", "Sessions refused, by reason.");
  const std::pair<const char*, std::uint64_t> refused[] = {
      {"relay_full", m.relay.sessionsRefusedFull},
      {"address_limit", m.relay.sessionsRefusedPerAddress},
      {"no_token", m.access.missingToken},
      {"wrong_token", m.access.wrongToken},
      {"origin", m.access.badOrigin},
  };
  for (const auto& [reason, value] : refused) {
    w.sample("tolvane_relay_sessions_refused_total", double(value), fmt::format("reason=\"{}\"", reason));
  }

  if (m.nat) {
    w.single("tolvane_relay_nat_bytes_out_total", "counter",
             "Ethernet bytes guests sent out through the NAT port (after the egress policy).", double(m.nat->bytesOut));
    w.single("tolvane_relay_nat_bytes_in_total", "counter", "Ethernet bytes the NAT port sent to guests.",
             double(m.nat->bytesIn));
    w.single("tolvane_relay_nat_connections_out_total", "counter", "TCP connections guests opened through the NAT port.",
             double(m.nat->connectionsOut));
    w.family("tolvane_relay_nat_refused_total", "counter",
             "Guests' packets the NAT port's egress policy refused, by rule (TCP: connection attempts).");
    for (const auto& [rule, count] : m.nat->refusedByRule) {
      w.sample("tolvane_relay_nat_refused_total", double(count), fmt::format("rule=\"{}\"", rule));
    }
  }

  if (!m.admittedByToken.empty()) {
    w.family("tolvane_relay_sessions_admitted_total", "counter",
             "Sessions admitted with a named token, by the token's name (never the token).");
    for (const auto& [name, count] : m.admittedByToken) {
      w.sample("tolvane_relay_sessions_admitted_total", double(count), fmt::format("token=\"{}\"", name));
    }
  }

  w.single("tolvane_relay_handshakes_started_total", "counter", "QUIC handshakes begun.",
           double(m.server.handshakesStarted));
  w.family("tolvane_relay_handshakes_failed_total", "counter", "QUIC handshakes that did not complete, by reason.");
  const std::pair<const char*, std::uint64_t> failed[] = {
      {"timeout", m.server.handshakesTimedOut},
      {"failed", m.server.handshakesFailed},
      {"server_busy", m.server.handshakesRefusedFull},
      {"rate_limited", m.server.handshakesRateLimited},
      {"invalid_token", m.server.invalidRetryTokens},
  };
  for (const auto& [reason, value] : failed) {
    w.sample("tolvane_relay_handshakes_failed_total", double(value), fmt::format("reason=\"{}\"", reason));
  }
  w.single("tolvane_relay_retries_sent_total", "counter", "QUIC Retry packets sent to validate client addresses.",
           double(m.server.retriesSent));
  w.single("tolvane_relay_connects_refused_total", "counter",
           "WebTransport CONNECT requests answered with an error status.", double(m.server.connectsRefused));
  w.single("tolvane_relay_stateless_resets_sent_total", "counter", "QUIC stateless resets sent.",
           double(m.server.statelessResetsSent));
  w.single("tolvane_relay_socket_receive_drops_total", "counter",
           "Datagrams the kernel dropped because a forwarding thread's receive buffer was full (it fell behind).",
           double(m.server.datagramsDroppedByKernel));

  w.single("tolvane_relay_datagrams_repaired_total", "counter",
           "Datagrams the path lost that were sent again while young enough to be worth it.",
           double(m.server.repair.repaired));
  w.single("tolvane_relay_datagram_repairs_given_up_total", "counter",
           "Datagrams the path lost that were not sent again (too old, sent again too often, their frame lost "
           "anyway, or no copy left).",
           double(m.server.repair.givenUp));
  w.single("tolvane_relay_datagram_repair_copies_dropped_total", "counter",
           "Copies kept for repair dropped, oldest first, to stay within the byte budget.",
           double(m.server.repair.copiesDropped));
  w.single("tolvane_relay_datagram_repair_duplicates_total", "counter",
           "Repairs whose first copy turned out to have arrived: the receiver got the datagram twice.",
           double(m.server.repair.duplicates));

  w.family("tolvane_relay_thread_busy_seconds_total", "counter", "CPU time used by each relay thread.");
  for (const auto& thread : m.threads) {
    w.sample("tolvane_relay_thread_busy_seconds_total", thread.seconds, fmt::format("thread=\"{}\"", thread.thread));
  }

  w.family("tolvane_relay_build_info", "gauge", "Always 1; the relay's version as a label.");
  w.sample("tolvane_relay_build_info", 1, fmt::format("version=\"{}\"", m.version));
  if (m.certificateNotAfter) {
    w.single("tolvane_relay_certificate_expiry_timestamp_seconds", "gauge",
             "When the certificate served to new connections expires, in seconds since the Unix epoch.",
             *m.certificateNotAfter);
  }
  if (m.certificateSwitchAt) {
    w.single("tolvane_relay_certificate_switch_timestamp_seconds", "gauge",
             "When the next certificate takes the served one's place, in seconds since the Unix epoch.",
             *m.certificateSwitchAt);
  }
  if (m.nextCertificateSha256) {
    w.family("tolvane_relay_certificate_next_info", "gauge",
             "Always 1; the SHA-256 of the certificate served after the switch, for clients to pin ahead.");
    w.sample("tolvane_relay_certificate_next_info", 1, fmt::format("sha256=\"{}\"", *m.nextCertificateSha256));
  }
  if (m.process) {
    const ProcessStats& p = *m.process;
    w.single("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.", p.cpuSeconds);
    w.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", double(p.residentBytes));
    w.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", double(p.virtualBytes));
    w.single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             p.startTimeSeconds);
    w.single("process_open_fds", "gauge", "Number of open file descriptors.", double(p.openFds));
    if (p.maxFds) w.single("process_max_fds", "gauge", "Maximum number of open file descriptors.", double(*p.maxFds));
  }
  return w.take();
}

// Has to be called on the thread being measured, as the clock belongs to the caller. 2 s and
// 500000000 ns give 2.5; a failed clock read gives 0, which a counter's reader takes for a
// restart.
double callingThreadBusySeconds() {
  timespec used{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) return 0;
  return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

}  // namespace tolvane::relay
