#pragma once
// Where the switch last saw each source MAC: MAC -> session id.
//
// Bounded; when full, the learned entry refreshed longest ago makes room.
// Losing a learned entry only turns unicast to that MAC into flooding until
// it is seen again. A session's registered MAC is held apart: it is never
// evicted, and no other session can move it while it is held, so one client
// cannot divert another's traffic by sending frames from its MAC. Each
// session may have at most `perSession` learned MACs, so one session cannot
// push everyone else's out. Whether a learned MAC may move to another
// session at all the relay decides first (it waits for the old port's
// silence); the table moves it when asked.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

namespace tolvane::relay {

class MacTable {
 public:
  enum class Learned {
    Yes,              // new, refreshed, or moved from another session's learned entries
    HeldByOther,      // another session registered this MAC
    SessionFull,      // the session already has `perSession` learned MACs
  };

  MacTable(std::size_t capacity, std::size_t perSession = 1024);

  // `bounded` false: a port that stands for a whole network (the TAP
  // device, perhaps bridged to other relays) is held only by the capacity.
  Learned learn(std::uint64_t mac, std::uint64_t session, bool bounded = true);
  // Holds `mac` for `session` (its registration); false when another
  // session holds it. A learned entry of any session gives way.
  bool hold(std::uint64_t mac, std::uint64_t session);
  // Gives up the hold, if `session` has it.
  void release(std::uint64_t mac, std::uint64_t session);
  std::optional<std::uint64_t> lookup(std::uint64_t mac) const;
  // The session holding `mac` as its registration, if any.
  std::optional<std::uint64_t> holder(std::uint64_t mac) const;
  // Drops every entry that points at `session`, held ones included.
  void forgetSession(std::uint64_t session);

  std::size_t size() const { return index_.size(); }
  std::size_t learnedBy(std::uint64_t session) const;

 private:
  struct Entry {
    std::uint64_t session;
    bool held;
    std::list<std::uint64_t>::iterator age;  // in aged_, for learned entries only
  };

  void dropLearned(std::unordered_map<std::uint64_t, Entry>::iterator entry);

  std::size_t capacity_;
  std::size_t perSession_;
  std::unordered_map<std::uint64_t, Entry> index_;
  std::list<std::uint64_t> aged_;  // learned MACs, least recently refreshed first
  std::unordered_map<std::uint64_t, std::size_t> learnedCount_;  // per session
};

}  // namespace tolvane::relay
