/*
 * Keeps learned and held MACs in one hash index. A learned entry also has a node in aged_, ordered
 * by last refresh, and counts towards its session in learnedCount_; a held one is in the index
 * alone. Removing a learned entry therefore touches all three: learn and hold do it through
 * dropLearned, and forgetSession does it in bulk.
 */
#include "relay/mac_table.h"

#include <algorithm>

namespace tolvane::relay {

MacTable::MacTable(std::size_t capacity, std::size_t perSession)
    : capacity_(std::max<std::size_t>(capacity, 1)), perSession_(std::max<std::size_t>(perSession, 1)) {
  index_.reserve(capacity_);
}

// Takes learned entries only: a held one has no node in aged_ to erase. The index entry goes last
// because the steps before it read from it.
void MacTable::dropLearned(std::unordered_map<std::uint64_t, Entry>::iterator entry) {
  aged_.erase(entry->second.age);
  if (auto count = learnedCount_.find(entry->second.session); count != learnedCount_.end() && --count->second == 0) {
    learnedCount_.erase(count);
  }
  index_.erase(entry);
}

MacTable::Learned MacTable::learn(std::uint64_t mac, std::uint64_t session, bool bounded) {
  if (auto found = index_.find(mac); found != index_.end()) {
    Entry& entry = found->second;
    if (entry.held) return entry.session == session ? Learned::Yes : Learned::HeldByOther;
    if (entry.session == session) {
      // Splicing moves the node to the fresh end and keeps entry.age valid.
      aged_.splice(aged_.end(), aged_, entry.age);
      return Learned::Yes;
    }
    // Tested before the drop, so a refusal leaves the other session's entry in place.
    if (bounded && learnedBy(session) >= perSession_) return Learned::SessionFull;
    dropLearned(found);  // the station moved; counted afresh below
  } else if (bounded && learnedBy(session) >= perSession_) {
    return Learned::SessionFull;
  }
  if (index_.size() >= capacity_ && !aged_.empty()) dropLearned(index_.find(aged_.front()));
  if (index_.size() >= capacity_) return Learned::SessionFull;  // every entry is a registration
  aged_.push_back(mac);
  index_.emplace(mac, Entry{session, false, std::prev(aged_.end())});
  ++learnedCount_[session];
  return Learned::Yes;
}

bool MacTable::hold(std::uint64_t mac, std::uint64_t session) {
  if (auto found = index_.find(mac); found != index_.end()) {
    if (found->second.held) return found->second.session == session;
    dropLearned(found);
  }
  // Registrations are one per session, so they may go past the capacity.
  index_.emplace(mac, Entry{session, true, {}});
  return true;
}

// The entry goes altogether and does not turn into a learned one, so lookup finds nothing until
// the MAC is learned or held again.
void MacTable::release(std::uint64_t mac, std::uint64_t session) {
  if (auto found = index_.find(mac);
      found != index_.end() && found->second.held && found->second.session == session) {
    index_.erase(found);
  }
}

std::optional<std::uint64_t> MacTable::lookup(std::uint64_t mac) const {
  auto found = index_.find(mac);
  if (found == index_.end()) return std::nullopt;
  return found->second.session;
}

std::optional<std::uint64_t> MacTable::holder(std::uint64_t mac) const {
  auto found = index_.find(mac);
  if (found == index_.end() || !found->second.held) return std::nullopt;
  return found->second.session;
}

std::size_t MacTable::learnedBy(std::uint64_t session) const {
  auto found = learnedCount_.find(session);
  return found == learnedCount_.end() ? 0 : found->second;
}

void MacTable::forgetSession(std::uint64_t session) {
  for (auto it = index_.begin(); it != index_.end();) {
    if (it->second.session != session) {
      ++it;
    } else if (it->second.held) {
      it = index_.erase(it);
    } else {
      aged_.erase(it->second.age);
      it = index_.erase(it);
    }
  }
  // The count goes as a whole, so the loop need not lower it entry by entry.
  learnedCount_.erase(session);
}

}  // namespace tolvane::relay
