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
  } else if (!unbound_.empty()) {
    index = *unbound_.begin();
    unbound_.erase(unbound_.begin());
    slots_[index].owner = key;
    slots_[index].bound = true;
    byMac_.emplace(key, index);
    ++changes_;
  } else if (slots_.size() < size_) {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot{key, true, 0, idle_.end()});
    byMac_.emplace(key, index);
    ++changes_;
  } else if (!idle_.empty()) {
    index = idle_.front();
    byMac_.erase(slots_[index].owner);
    slots_[index].owner = key;
    byMac_.emplace(key, index);
    ++changes_;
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

bool AddressPool::restore(const MacAddress& mac, Ipv4Address address) {
  const std::uint64_t key = macKey(mac);
  const std::uint32_t value = toUint32(address);
  if (value < first_ || value - first_ >= size_ || byMac_.contains(key)) return false;
  const std::uint32_t index = value - first_;
  if (index < slots_.size()) {
    if (slots_[index].bound) return false;
    unbound_.erase(index);
  } else {
    // The slots in between stay free for acquire(), lowest first.
    while (slots_.size() < index) {
      unbound_.insert(static_cast<std::uint32_t>(slots_.size()));
      slots_.push_back(Slot{0, false, 0, idle_.end()});
    }
    slots_.push_back(Slot{0, false, 0, idle_.end()});
  }
  Slot& slot = slots_[index];
  slot.owner = key;
  slot.bound = true;
  slot.idlePosition = idle_.insert(idle_.end(), index);
  byMac_.emplace(key, index);
  ++changes_;
  return true;
}

std::vector<AddressPool::Binding> AddressPool::bindings() const {
  std::vector<Binding> out;
  out.reserve(byMac_.size());
  auto add = [&](std::uint32_t index) {
    const std::uint64_t owner = slots_[index].owner;
    MacAddress mac{};
    for (int i = 5; i >= 0; --i) mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(owner >> (8 * (5 - i)));
    out.push_back({mac, fromUint32(first_ + index)});
  };
  for (const std::uint32_t index : idle_) add(index);
  for (std::uint32_t index = 0; index < slots_.size(); ++index) {
    if (slots_[index].bound && slots_[index].holds > 0) add(index);
  }
  return out;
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
