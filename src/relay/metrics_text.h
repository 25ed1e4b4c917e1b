#pragma once
// The relay's metrics in the Prometheus text exposition format (0.0.4).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/access_policy.h"
#include "relay/process_stats.h"
#include "relay/relay_counters.h"
#include "transport/webtransport.h"

namespace tolvane::relay {

struct ThreadBusyTime {
  std::string thread;
  double seconds = 0;
};

// The NAT port's counts (see NatPort), with --nat only.
struct NatMetrics {
  std::uint64_t bytesOut = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t connectionsOut = 0;
  std::vector<std::pair<std::string, std::uint64_t>> refusedByRule;
};

struct MetricsSnapshot {
  std::size_t sessions = 0;
  std::size_t registeredSessions = 0;
  std::size_t learnedMacs = 0;
  RelayCounters relay;
  std::uint64_t oversizedDropped = 0;  // datagrams too large for the receiver's path
  SendQueueGauges sendQueues;         // the per-receiver queues of every thread
  AccessCounters access;
  transport::ServerCounters server;
  std::vector<ThreadBusyTime> threads;
  std::map<std::string, std::uint64_t> admittedByToken;  // named tokens only
  std::string version;
  std::optional<ProcessStats> process;
  // When the certificate served to new connections expires, Unix seconds.
  std::optional<double> certificateNotAfter;
  // A kept certificate's planned switch: when its successor takes its place
  // (Unix seconds) and, once made, that successor's hash in hex.
  std::optional<double> certificateSwitchAt;
  std::optional<std::string> nextCertificateSha256;
  std::optional<NatMetrics> nat;
};

std::string renderMetrics(const MetricsSnapshot& snapshot);

// CPU time the calling thread has used: the time it was busy, since an idle
// relay thread sleeps in the kernel.
double callingThreadBusySeconds();

}  // namespace tolvane::relay
