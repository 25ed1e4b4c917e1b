#pragma once
// Who may be a session of the relay and which MAC and address each one
// holds: the bounds on sessions, Register, and what a session gives back
// when it ends. Decided on the switchboard's tables under its one lock;
// the registrar neither logs nor sends, the relay acts on its answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "relay/addresses.h"
#include "relay/switchboard.h"

namespace tolvane::relay {

// A session's side of registration, kept by the thread that serves it.
struct Registrant {
  std::uint64_t id = 0;
  std::string address;          // the peer's IP address, for the per-address bound
  bool registered = false;
  MacAddress mac{};             // valid once registered
  bool holdsAddress = false;    // one hold on the pool for `mac`
};

struct RegistrarLimits {
  std::size_t maxSessions = 256;
  std::size_t maxSessionsPerAddress = 0;  // 0: no bound of its own
  // The MAC of the relay's own station (its DHCP server), which no session may take.
  std::optional<MacAddress> relayMac{};
};

struct Admission {
  enum class Outcome : std::uint8_t { Admitted, RelayFull, AddressFull } outcome = Outcome::Admitted;
  std::uint64_t id = 0;        // Admitted: the session's port id
  std::size_t sessions = 0;    // Admitted: sessions of the whole relay, this one included
  std::size_t fromAddress = 0;  // sessions from the peer's address before this one
};

struct RegisterDecision {
  enum class Outcome : std::uint8_t {
    Registered,  // the MAC is the session's now (its first, or another one)
    Repeated,    // the session registered this MAC before: only the answer again
    Refused,     // a live session from another address holds the MAC
    RelayMac,    // the MAC is the relay's own
  };
  struct Place {
    std::uint64_t id;
    std::size_t thread;
  };
  Outcome outcome = Outcome::Registered;
  bool first = false;                  // Registered: the session had not registered before
  std::uint64_t holder = 0;            // Refused: the session holding the MAC
  // The same client's previous session (same peer address), whose MAC it
  // takes over: that one is to be closed, on its own thread.
  std::optional<Place> replaced{};
};

struct AddressAnswer {
  std::optional<Ipv4Address> address;  // nullopt: the pool is exhausted
  bool again = false;                  // the same address as answered before
  std::uint32_t poolSize = 0;
};

class Registrar {
 public:
  Registrar(Switchboard& board, RegistrarLimits limits) : board_(board), limits_(std::move(limits)) {}

  // A new session on `thread`, within both bounds of the whole relay or not.
  Admission admit(std::size_t thread, const std::string& address, std::chrono::steady_clock::time_point now);
  // Register of `mac` by `who`; updates `who` to what was decided.
  RegisterDecision registerMac(Registrant& who, const MacAddress& mac);
  // The address answering `who`'s Register: the one it holds, else one from
  // the pool (also for a repeat whose first Register found the pool full).
  // Precondition: `who` is registered.
  AddressAnswer assignAddress(Registrant& who);
  // The address `who` holds, if any.
  std::optional<Ipv4Address> heldAddress(const Registrant& who) const;
  // Gives back all `who` holds; returns the sessions left.
  std::size_t leave(Registrant& who);

 private:
  Switchboard& board_;
  RegistrarLimits limits_;
};

}  // namespace tolvane::relay
