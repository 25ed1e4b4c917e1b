#pragma once
// Which port of the switch holds which IPv4 address, so that no port can
// speak (ARP or IPv4) from an address another one holds.
//
// An address the relay assigned to a session is that session's while it
// lives. Any other address a port sends from becomes its claim if nobody
// holds it: the first user of a static address keeps it. A claim passes to
// another port only once its holder has gone silent (the caller decides
// that) or has ended; an assignment always takes the address over.
//
// Bounded: each bounded port (a session) keeps at most `perPort` claims,
// its least recently used giving way to a new one; beyond `capacity`
// claims in all, a new one is refused.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "common/addresses.h"
#include "common/bytes.h"

namespace tolvane::relay {

// The IPv4 address a frame says it comes from: an ARP packet's sender
// address, or an IPv4 packet's source, behind at most two VLAN tags;
// nullopt for every other frame and for 0.0.0.0 (a station that has no
// address yet: a DHCP client, an ARP probe).
std::optional<Ipv4Address> claimedAddress(ByteView frame);

class AddressGuard {
 public:
  struct Holder {
    std::uint64_t port;
    bool assigned;  // by the relay; otherwise a claim
  };
  enum class Claimed { Yes, Full };

  AddressGuard(std::size_t capacity, std::size_t perPort);

  std::optional<Holder> holder(const Ipv4Address& address) const;
  // Records (or refreshes) `port`'s claim on `address`, taking it from a
  // claimant the caller has found silent; never from an assignment.
  Claimed claim(const Ipv4Address& address, std::uint64_t port, bool bounded);
  // The relay handed `address` to `port`: it is that port's, whoever claimed it.
  void assign(const Ipv4Address& address, std::uint64_t port);
  void unassign(const Ipv4Address& address, std::uint64_t port);
  void forgetPort(std::uint64_t port);

  std::size_t claims() const { return claimCount_; }
  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::uint64_t port;
    bool assigned;
    std::list<std::uint32_t>::iterator age;  // in the port's claims, for claims only
  };

  void dropClaim(std::unordered_map<std::uint32_t, Entry>::iterator entry);

  std::size_t capacity_;
  std::size_t perPort_;
  std::size_t claimCount_ = 0;
  std::unordered_map<std::uint32_t, Entry> index_;
  std::unordered_map<std::uint64_t, std::list<std::uint32_t>> claimsOf_;  // per port, least recently used first
};

}  // namespace tolvane::relay
