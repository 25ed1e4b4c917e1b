#pragma once
// IPv4 addresses handed to registering clients.
//
// An address stays bound to the MAC that first received it, so a client
// that reconnects gets the same address back. Bindings with no session
// holding them are reclaimed only once every address has been handed out,
// the one released longest ago first. Bindings can be listed and given
// back after a restart, so each client keeps its address across one.
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "relay/addresses.h"

namespace tolvane::relay {

class AddressPool {
 public:
  // Largest pool accepted; keeps the binding table small.
  static constexpr std::uint32_t kMaxSize = 65536;

  // Precondition: 1 <= size <= kMaxSize and first + size - 1 does not pass 255.255.255.255.
  AddressPool(Ipv4Address first, std::uint32_t size);

  // Takes one hold on the MAC's address, binding one first if needed;
  // nullopt when every address is held by some session.
  std::optional<Ipv4Address> acquire(const MacAddress& mac);

  // Gives back one hold taken by acquire().
  void release(const MacAddress& mac);

  // The address bound to the MAC, if any; takes no hold.
  std::optional<Ipv4Address> addressOf(const MacAddress& mac) const;

  // Binds `address` to the MAC without a hold, as a binding kept from before
  // a restart; false (and nothing changes) when the address lies outside the
  // pool or either of them is bound already.
  bool restore(const MacAddress& mac, Ipv4Address address);

  struct Binding {
    MacAddress mac;
    Ipv4Address address;
  };
  // Every binding, idle ones first in the order they would be reclaimed,
  // so that restoring them in this order keeps that order.
  std::vector<Binding> bindings() const;
  // Grows whenever a binding is made, moved or restored: whoever keeps the
  // bindings on disk writes them again when this changed.
  std::uint64_t changes() const { return changes_; }

  std::uint32_t size() const { return size_; }
  // Addresses with at least one hold.
  std::uint32_t held() const { return held_; }

 private:
  struct Slot {
    std::uint64_t owner = 0;
    bool bound = false;
    std::uint32_t holds = 0;
    std::list<std::uint32_t>::iterator idlePosition;
  };

  std::uint32_t first_;
  std::uint32_t size_;
  std::uint32_t held_ = 0;
  std::uint64_t changes_ = 0;
  std::vector<Slot> slots_;  // grows as addresses are first handed out
  std::unordered_map<std::uint64_t, std::uint32_t> byMac_;
  std::list<std::uint32_t> idle_;  // bound slots without holds, oldest release first
  std::set<std::uint32_t> unbound_;  // slots below slots_.size() left free by restore()
};

}  // namespace tolvane::relay
