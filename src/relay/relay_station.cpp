#include "relay/relay_station.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "relay/arp_packet.h"
#include "relay/dhcp_server_port.h"

namespace tolvane::relay {

bool RelayStation::fromStationMac(ByteView frame) const {
  return std::equal(settings_.serverMac.begin(), settings_.serverMac.end(), frame.data() + 6);
}

StationAnswer RelayStation::fromSession(ByteView frame, std::optional<Ipv4Address> assigned, TimePoint now) {
  StationAnswer answer;
  noteAddressClaim(frame, answer);
  switch (serverTraffic(frame, settings_)) {
    case ServerTraffic::None: break;
    case ServerTraffic::Dhcp: {
      // The station is the segment's DHCP server: a client's request is
      // answered with the address of the session it came from.
      answer.outcome = StationAnswer::Outcome::DhcpUnanswered;
      const auto request = parseDhcpRequest(frame);
      if (!request || !assigned) {
        answer.sessionHasNoAddress = request.has_value();
        break;
      }
      auto reply = answerDhcp(*request, *assigned, settings_);
      answer.outcome = StationAnswer::Outcome::Taken;  // one that needs no answer (RELEASE, another server's)
      if (!reply) break;
      answer.outcome = StationAnswer::Outcome::DhcpAnswered;
      answer.reply = std::move(*reply);
      answer.dhcpType = request->type;
      answer.address = *assigned;
      break;
    }
    case ServerTraffic::ArpRequest:
      // A broadcast one the station does not answer goes on to the holder.
      if (!answerArp(frame, now, answer) && !isGroupAddress(frame.data())) answer.outcome = StationAnswer::Outcome::Taken;
      break;
    case ServerTraffic::Absorbed: answer.outcome = StationAnswer::Outcome::Absorbed; break;
  }
  return answer;
}

StationAnswer RelayStation::fromTap(ByteView frame, TimePoint now) {
  StationAnswer answer;
  noteAddressClaim(frame, answer);
  const bool toStationMac = std::equal(settings_.serverMac.begin(), settings_.serverMac.end(), frame.data());
  const auto takenIf = [&answer](bool taken) {
    if (taken) answer.outcome = StationAnswer::Outcome::Taken;
  };
  switch (serverTraffic(frame, settings_)) {
    case ServerTraffic::None: break;
    case ServerTraffic::Dhcp: takenIf(toStationMac); break;
    case ServerTraffic::ArpRequest:
      if (!answerArp(frame, now, answer)) takenIf(toStationMac);
      break;
    case ServerTraffic::Absorbed: answer.outcome = StationAnswer::Outcome::Absorbed; break;
  }
  return answer;
}

bool RelayStation::answerArp(ByteView frame, TimePoint now, StationAnswer& answer) {
  const auto request = parseArp(frame);
  if (!request || !serverAddressFree(now)) return false;
  answer.outcome = StationAnswer::Outcome::ArpAnswered;
  answer.reply = arpReply(*request, settings_.serverMac);
  return true;
}

// A station that says it holds the server's address (its own ARP request
// or reply, a gratuitous one) is left to answer for it: two answers would
// split the segment's idea of where that address is. Under the source guard
// only a station behind the TAP port gets this far with such a claim.
void RelayStation::noteAddressClaim(ByteView frame, StationAnswer& answer) {
  const auto arp = parseArp(frame);
  if (!arp || arp->senderAddress != settings_.serverAddress) return;
  MacAddress source;
  std::copy_n(frame.data() + 6, 6, source.begin());
  const std::lock_guard lock(board_.mutex);
  if (board_.serverAddressClaimant == macKey(source)) return;
  board_.serverAddressClaimant = macKey(source);
  answer.claimant = source;
  answer.firstClaim = !std::exchange(board_.serverAddressClaimLogged, true);
}

bool RelayStation::serverAddressFree(TimePoint now) {
  {
    const std::lock_guard lock(board_.mutex);
    if (board_.serverAddressClaimant && board_.macs.lookup(*board_.serverAddressClaimant)) return false;
  }
  if (!hostHoldsAddress_) return true;
  // The host's addresses can change at any time (an operator adds the
  // gateway address after the relay made the device); look again now and
  // then, not at every request.
  if (!hostCheckedAt_ || now - *hostCheckedAt_ >= std::chrono::seconds(1)) {
    hostHoldsServerAddress_ = hostHoldsAddress_(settings_.serverAddress);
    hostCheckedAt_ = now;
  }
  return !hostHoldsServerAddress_;
}

}  // namespace tolvane::relay
