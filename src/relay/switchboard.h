#pragma once
// What the forwarding threads of one relay share: the switch's tables and
// the bounds of the whole relay. One mutex guards the tables; a frame takes
// it once (learning its source and looking up its destination together),
// and it is never held while sending.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/address_guard.h"
#include "relay/address_pool.h"
#include "relay/mac_table.h"
#include "relay/refusal_log.h"

namespace tolvane::relay {

class Relay;

struct Switchboard {
  struct PortEntry {
    std::size_t thread;
    std::string address;  // the peer's IP address, for the per-address bound and re-registration
    bool registered = false;
    // When the session was last heard from, to about a second: while it is
    // heard, its learned MACs and claimed addresses stay its own.
    std::chrono::steady_clock::time_point lastHeard{};
  };

  Switchboard(Ipv4Address poolStart, std::uint32_t poolSize, std::size_t maxLearnedMacs, std::size_t maxMacsPerSession)
      : pool(poolStart, poolSize), macs(maxLearnedMacs, maxMacsPerSession), addresses(maxLearnedMacs, maxMacsPerSession) {}

  std::mutex mutex;  // guards everything up to `members`
  AddressPool pool;
  MacTable macs;
  AddressGuard addresses;
  std::chrono::steady_clock::time_point tapLastHeard{};  // the last frame from the TAP port
  std::unordered_map<std::uint64_t, PortEntry> ports;  // every live session, by port id
  std::unordered_map<std::string, std::size_t> sessionsPerAddress;
  std::size_t registered = 0;
  std::uint64_t nextPortId = 1;
  // The MAC of the last station that said (by ARP) it holds the DHCP
  // server's address; while it is on the segment the relay leaves ARP for
  // that address to it.
  std::optional<std::uint64_t> serverAddressClaimant;
  bool serverAddressClaimLogged = false;

  // Set up before any thread runs; read-only after.
  std::vector<std::weak_ptr<Relay>> members;
  std::vector<asio::any_io_executor> executors;

  // Sessions refused at the relay's bounds, from any thread (its own lock).
  RefusalLog refusals;
};

}  // namespace tolvane::relay
