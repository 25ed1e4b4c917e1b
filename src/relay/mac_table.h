#pragma once
// Where the switch last saw each source MAC: MAC -> session id.
//
// Bounded; when full, the entry refreshed longest ago makes room. Losing an
// entry only turns unicast to that MAC into flooding until it is seen again.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

namespace tolvane::relay {

class MacTable {
 public:
  explicit MacTable(std::size_t capacity);

  void learn(std::uint64_t mac, std::uint64_t session);
  std::optional<std::uint64_t> lookup(std::uint64_t mac) const;
  // Drops every entry that points at `session`.
  void forgetSession(std::uint64_t session);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t mac;
    std::uint64_t session;
  };

  std::size_t capacity_;
  std::list<Entry> entries_;  // least recently refreshed first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace tolvane::relay
