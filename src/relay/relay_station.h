#pragma once
// The relay's own station on the segment: its DHCP server, which answers
// a session's DHCP with that session's address and ARP for the server's
// address, and takes in whatever else is sent to its MAC.
//
// A function of the frame (and the time): it says whether the frame is the
// station's and which Ethernet frame answers it. It neither logs nor sends;
// the relay does both with the answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/bytes.h"
#include "relay/addresses.h"
#include "relay/dhcp_responder.h"
#include "relay/switchboard.h"

namespace tolvane::relay {

struct StationAnswer {
  enum class Outcome : std::uint8_t {
    PassOn,           // not the station's: the frame goes on through the switch
    ArpAnswered,      // `reply` says where the server's address is
    DhcpAnswered,     // `reply` answers a DHCP message of type `dhcpType` with `address`
    DhcpUnanswered,   // DHCP for the station it cannot answer (`sessionHasNoAddress`, or malformed); goes no further
    Taken,            // the station's, needing no answer; goes no further
    Absorbed,         // sent to the station's MAC, serving nothing; goes no further
  };
  Outcome outcome = Outcome::PassOn;
  Bytes reply;  // the Ethernet frame back to the sender
  DhcpMessageType dhcpType = DhcpMessageType::Discover;
  Ipv4Address address{};
  bool sessionHasNoAddress = false;
  // A station that said (by ARP) it holds the server's address, when it is
  // a new one: `firstClaim` the first time any did.
  std::optional<MacAddress> claimant{};
  bool firstClaim = false;

  bool goesOn() const { return outcome == Outcome::PassOn; }
};

class RelayStation {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `hostHoldsAddress`: whether the host behind the TAP port holds an
  // address (then its own stack answers ARP for it); empty without one.
  RelayStation(Switchboard& board, DhcpSettings settings, std::function<bool(const Ipv4Address&)> hostHoldsAddress)
      : board_(board), settings_(std::move(settings)), hostHoldsAddress_(std::move(hostHoldsAddress)) {}

  // A frame from a session assigned `assigned` (nullopt: it holds none).
  StationAnswer fromSession(ByteView frame, std::optional<Ipv4Address> assigned, TimePoint now);
  // A frame from the host behind the TAP port, which gets no DHCP service
  // (it has no session and so no address of the pool): its DHCP goes on as
  // any frame does.
  StationAnswer fromTap(ByteView frame, TimePoint now);
  // Whether the frame's source is the station's MAC, which no port may send from.
  bool fromStationMac(ByteView frame) const;

  const DhcpSettings& settings() const { return settings_; }

 private:
  void noteAddressClaim(ByteView frame, StationAnswer& answer);
  bool answerArp(ByteView frame, TimePoint now, StationAnswer& answer);
  bool serverAddressFree(TimePoint now);

  Switchboard& board_;
  DhcpSettings settings_;
  std::function<bool(const Ipv4Address&)> hostHoldsAddress_;
  // The last look at the host's addresses, at most one a second.
  std::optional<TimePoint> hostCheckedAt_;
  bool hostHoldsServerAddress_ = false;
};

}  // namespace tolvane::relay
