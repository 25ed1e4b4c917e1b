/*
 * Leases addresses from one contiguous range, a slot's index being its offset from the first
 * address. A released slot keeps its owner and joins the back of the idle list, so a returning MAC
 * gets its old address back unless a newcomer has taken it over. Takeovers start only once every
 * slot has been handed out.
 */
#include "relay/address_pool.h"

#include <cassert>

namespace tolvane::relay {

AddressPool::AddressPool(Ipv4Address first, std::uint32_t size) : first_(toUint32(first)), size_(size) {
  assert(size >= 1 && size <= kMaxSize);
  assert(std::uint64_t{first_} + size - 1 <= 0xFFFFFFFFu);
}

std::optional<Ipv4Address> AddressPool::acquire(const MacAddress& mac) {
  const std::uint64_t key = macKey(mac);
  std::uint32_t index = 0;
  if (auto found = byMac_.find(key); found != byMac_.end()) {
    index = found->second;
  } else if (slots_.size() < size_) {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot{key, 0, idle_.end()});
    byMac_.emplace(key, index);
  } else if (!idle_.empty()) {
    // The front has been idle longest. Its old owner's mapping must go, or two MACs would resolve
    // to one address.
    index = idle_.front();
    byMac_.erase(slots_[index].owner);
    slots_[index].owner = key;
    byMac_.emplace(key, index);
  } else {
    return std::nullopt;
  }
  Slot& slot = slots_[index];
  if (slot.holds == 0) {
    if (slot.idlePosition != idle_.end()) {
      idle_.erase(slot.idlePosition);
      slot.idlePosition = idle_.end();
    }
    ++held_;
  }
  ++slot.holds;
  return fromUint32(first_ + index);
}

std::optional<Ipv4Address> AddressPool::addressOf(const MacAddress& mac) const {
  auto found = byMac_.find(macKey(mac));
  if (found == byMac_.end()) return std::nullopt;
  return fromUint32(first_ + found->second);
}

void AddressPool::release(const MacAddress& mac) {
  auto found = byMac_.find(macKey(mac));
  if (found == byMac_.end()) return;
  Slot& slot = slots_[found->second];
  if (slot.holds == 0) return;
  // Holds are counted: after two acquires, the first release leaves the address held.
  if (--slot.holds == 0) {
    --held_;
    slot.idlePosition = idle_.insert(idle_.end(), found->second);
  }
}

}  // namespace tolvane::relay
