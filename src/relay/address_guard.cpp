#include "relay/address_guard.h"

#include <algorithm>

#include "relay/addresses.h"

namespace tolvane::relay {

namespace {

constexpr std::size_t kEthernetHeaderSize = 14;
constexpr std::uint16_t kIpv4 = 0x0800;
constexpr std::uint16_t kArp = 0x0806;

std::uint16_t readU16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

}  // namespace

std::optional<Ipv4Address> claimedAddress(ByteView frame) {
  if (frame.size() < kEthernetHeaderSize) return std::nullopt;
  std::size_t offset = 12;
  std::uint16_t type = readU16(frame.data() + offset);
  // A tagged frame carries the same packet: the tag must not hide its source.
  for (int tags = 0; tags < 2 && (type == 0x8100 || type == 0x88a8); ++tags) {
    offset += 4;
    if (frame.size() < offset + 2) return std::nullopt;
    type = readU16(frame.data() + offset);
  }
  const std::size_t payload = offset + 2;
  std::size_t at = 0;
  if (type == kArp) {
    // htype 1, ptype IPv4, hlen 6, plen 4; the sender address follows the sender MAC.
    if (frame.size() < payload + 28) return std::nullopt;
    const std::uint8_t* arp = frame.data() + payload;
    if (readU16(arp) != 1 || readU16(arp + 2) != kIpv4 || arp[4] != 6 || arp[5] != 4) return std::nullopt;
    at = payload + 14;
  } else if (type == kIpv4) {
    if (frame.size() < payload + 20 || (frame[payload] >> 4) != 4) return std::nullopt;
    at = payload + 12;
  } else {
    return std::nullopt;
  }
  Ipv4Address address;
  std::copy_n(frame.data() + at, 4, address.begin());
  if (address == Ipv4Address{}) return std::nullopt;
  return address;
}

AddressGuard::AddressGuard(std::size_t capacity, std::size_t perPort)
    : capacity_(std::max<std::size_t>(capacity, 1)), perPort_(std::max<std::size_t>(perPort, 1)) {}

std::optional<AddressGuard::Holder> AddressGuard::holder(const Ipv4Address& address) const {
  auto found = index_.find(toUint32(address));
  if (found == index_.end()) return std::nullopt;
  return Holder{found->second.port, found->second.assigned};
}

void AddressGuard::dropClaim(std::unordered_map<std::uint32_t, Entry>::iterator entry) {
  if (auto claims = claimsOf_.find(entry->second.port); claims != claimsOf_.end()) {
    claims->second.erase(entry->second.age);
    if (claims->second.empty()) claimsOf_.erase(claims);
  }
  --claimCount_;
  index_.erase(entry);
}

AddressGuard::Claimed AddressGuard::claim(const Ipv4Address& address, std::uint64_t port, bool bounded) {
  const std::uint32_t key = toUint32(address);
  if (auto found = index_.find(key); found != index_.end()) {
    Entry& entry = found->second;
    if (entry.assigned) return entry.port == port ? Claimed::Yes : Claimed::Full;
    if (entry.port == port) {
      auto& claims = claimsOf_[port];
      claims.splice(claims.end(), claims, entry.age);
      return Claimed::Yes;
    }
    dropClaim(found);  // its holder went silent: the address moved
  }
  auto& claims = claimsOf_[port];
  if (bounded && claims.size() >= perPort_) {
    // The port's own oldest claim gives way: a guest that changes its
    // address keeps working, and nobody else loses one.
    dropClaim(index_.find(claims.front()));
  }
  if (claimCount_ >= capacity_) {
    if (auto own = claimsOf_.find(port); own != claimsOf_.end() && own->second.empty()) claimsOf_.erase(own);
    return Claimed::Full;
  }
  auto& mine = claimsOf_[port];  // dropClaim may have erased the port's list
  mine.push_back(key);
  index_.emplace(key, Entry{port, false, std::prev(mine.end())});
  ++claimCount_;
  return Claimed::Yes;
}

void AddressGuard::assign(const Ipv4Address& address, std::uint64_t port) {
  const std::uint32_t key = toUint32(address);
  if (auto found = index_.find(key); found != index_.end()) {
    if (!found->second.assigned) {
      dropClaim(found);
    } else {
      found->second.port = port;
      return;
    }
  }
  index_.emplace(key, Entry{port, true, {}});
}

void AddressGuard::unassign(const Ipv4Address& address, std::uint64_t port) {
  if (auto found = index_.find(toUint32(address));
      found != index_.end() && found->second.assigned && found->second.port == port) {
    index_.erase(found);
  }
}

void AddressGuard::forgetPort(std::uint64_t port) {
  for (auto it = index_.begin(); it != index_.end();) {
    if (it->second.port != port) {
      ++it;
      continue;
    }
    if (!it->second.assigned) --claimCount_;
    it = index_.erase(it);
  }
  claimsOf_.erase(port);
}

}  // namespace tolvane::relay
