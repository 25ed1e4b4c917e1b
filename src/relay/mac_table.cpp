#include "relay/mac_table.h"

#include <algorithm>

namespace tolvane::relay {

MacTable::MacTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  index_.reserve(capacity_);
}

void MacTable::learn(std::uint64_t mac, std::uint64_t session) {
  if (auto found = index_.find(mac); found != index_.end()) {
    found->second->session = session;
    entries_.splice(entries_.end(), entries_, found->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    index_.erase(entries_.front().mac);
    entries_.pop_front();
  }
  entries_.push_back(Entry{mac, session});
  index_.emplace(mac, std::prev(entries_.end()));
}

std::optional<std::uint64_t> MacTable::lookup(std::uint64_t mac) const {
  auto found = index_.find(mac);
  if (found == index_.end()) return std::nullopt;
  return found->second->session;
}

void MacTable::forgetSession(std::uint64_t session) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->session == session) {
      index_.erase(it->mac);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tolvane::relay
