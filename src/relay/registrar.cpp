#include "relay/registrar.h"

#include <mutex>

namespace tolvane::relay {

Admission Registrar::admit(std::size_t thread, const std::string& address, std::chrono::steady_clock::time_point now) {
  Admission admission;
  const std::lock_guard lock(board_.mutex);
  auto found = board_.sessionsPerAddress.find(address);
  admission.fromAddress = found == board_.sessionsPerAddress.end() ? 0 : found->second;
  if (board_.ports.size() >= limits_.maxSessions) {
    admission.outcome = Admission::Outcome::RelayFull;
  } else if (limits_.maxSessionsPerAddress > 0 && admission.fromAddress >= limits_.maxSessionsPerAddress) {
    admission.outcome = Admission::Outcome::AddressFull;
  } else {
    admission.id = board_.nextPortId++;
    board_.ports.emplace(admission.id, Switchboard::PortEntry{thread, address, false, now});
    ++board_.sessionsPerAddress[address];
    admission.sessions = board_.ports.size();
  }
  return admission;
}

RegisterDecision Registrar::registerMac(Registrant& who, const MacAddress& mac) {
  RegisterDecision decision;
  // Clients repeat Register until they hear from the relay; a repeat only
  // gets the answer again and changes nothing here.
  if (who.registered && who.mac == mac) {
    decision.outcome = RegisterDecision::Outcome::Repeated;
    return decision;
  }
  // A session holding the relay's own MAC would draw the frames meant for the relay's station.
  if (limits_.relayMac && mac == *limits_.relayMac) {
    decision.outcome = RegisterDecision::Outcome::RelayMac;
    return decision;
  }
  // A live session's MAC stays its own: taking it over would divert its
  // traffic. Only a session from the same address may: that is the client
  // coming back on a new session (its old one has gone dead, and the relay
  // has not noticed yet), and the old session is to be closed. Others are
  // refused; a client repeats Register, so it gets through once the holder
  // has ended. The holder may live on another thread: its MAC is handed
  // over at once, and its own thread closes it.
  const std::lock_guard lock(board_.mutex);
  if (!isGroupAddress(mac.data()) && !board_.macs.hold(macKey(mac), who.id)) {
    const std::uint64_t holderId = board_.macs.holder(macKey(mac)).value_or(0);
    auto holder = board_.ports.find(holderId);
    if (holder == board_.ports.end() || holder->second.address != who.address) {
      decision.holder = holderId;
    } else {
      decision.replaced = RegisterDecision::Place{holderId, holder->second.thread};
      board_.macs.forgetSession(holderId);
      if (!board_.macs.hold(macKey(mac), who.id)) decision.holder = holderId;
    }
  }
  if (decision.holder != 0) {
    decision.outcome = RegisterDecision::Outcome::Refused;
    return decision;
  }
  if (who.registered) {
    // Another MAC than before: the old one and its address are given back.
    board_.macs.release(macKey(who.mac), who.id);
    if (who.holdsAddress) {
      if (auto old = board_.pool.addressOf(who.mac)) board_.addresses.unassign(*old, who.id);
      board_.pool.release(who.mac);
      who.holdsAddress = false;
    }
  } else {
    decision.first = true;
    if (auto entry = board_.ports.find(who.id); entry != board_.ports.end()) {
      entry->second.registered = true;
      ++board_.registered;
    }
  }
  who.registered = true;
  who.mac = mac;
  return decision;
}

AddressAnswer Registrar::assignAddress(Registrant& who) {
  AddressAnswer answer;
  const std::lock_guard lock(board_.mutex);
  answer.poolSize = board_.pool.size();
  answer.again = who.holdsAddress;
  if (who.holdsAddress) {
    answer.address = board_.pool.addressOf(who.mac);
  } else {
    answer.address = board_.pool.acquire(who.mac);
    who.holdsAddress = answer.address.has_value();
    if (answer.address) board_.addresses.assign(*answer.address, who.id);
  }
  return answer;
}

std::optional<Ipv4Address> Registrar::heldAddress(const Registrant& who) const {
  if (!who.holdsAddress) return std::nullopt;
  const std::lock_guard lock(board_.mutex);
  return board_.pool.addressOf(who.mac);
}

std::size_t Registrar::leave(Registrant& who) {
  const std::lock_guard lock(board_.mutex);
  if (auto entry = board_.ports.find(who.id); entry != board_.ports.end()) {
    if (entry->second.registered) --board_.registered;
    board_.ports.erase(entry);
  }
  board_.macs.forgetSession(who.id);
  board_.addresses.forgetPort(who.id);
  if (auto count = board_.sessionsPerAddress.find(who.address);
      count != board_.sessionsPerAddress.end() && --count->second == 0) {
    board_.sessionsPerAddress.erase(count);
  }
  if (who.holdsAddress) {
    board_.pool.release(who.mac);
    who.holdsAddress = false;
  }
  return board_.ports.size();
}

}  // namespace tolvane::relay
