#pragma once
// What a guest may reach through the NAT port. The policy looks at each
// frame a guest sends to the NAT gateway before the user-mode stack sees
// it: a TCP connection opening (a SYN), every UDP datagram and every ICMP
// echo request is checked against the rules; frames of a TCP connection
// that was let through pass without a look, since the stack opens host
// connections only on a SYN.
//
// Order of the checks: the segment itself (only ping to the gateway, DNS
// and ping to its DNS forwarder; the stack maps other addresses of its
// network to the host),
// then the operator's --nat-allow / --nat-deny rules in the order given
// (the first that matches decides), then the built-in refusals (the relay
// host's own addresses, loopback, link-local, the private and reserved
// ranges), and whatever is left is allowed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/addresses.h"
#include "common/bytes.h"

namespace tolvane::relay {

struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  bool operator==(const PortRange&) const = default;
};

// One --nat-allow or --nat-deny: "CIDR[:PORTS]", PORTS a comma-separated
// list of ports and ranges ("53", "80,443", "8000-8099"). Without ports it
// matches every protocol; with ports, TCP and UDP to those ports only.
struct NatRule {
  bool allow = false;
  std::uint32_t network = 0;  // host order, already masked
  std::uint32_t mask = 0;
  std::vector<PortRange> ports;
  std::string text;  // as the operator wrote it, for metrics and logs
};

// An error text for a value that is no rule.
std::variant<NatRule, std::string> parseNatRule(std::string_view text, bool allow);

// A port number as the NAT options write one: 1 to 65535, digits only.
std::optional<std::uint16_t> parsePort(std::string_view text);

// The refusals the policy itself makes, in the order of ruleNames().
enum class BuiltInRule : std::size_t {
  Malformed,  // an IPv4 header or TCP/UDP header that does not hold together
  Fragment,   // fragments carry no ports to check
  Gateway,    // the segment's own addresses beyond ping to the gateway and DNS at its forwarder
  Host,       // the relay host's own addresses
  Loopback,
  LinkLocal,
  Private,    // 10/8, 172.16/12, 192.168/16, 100.64/10
  Reserved,   // 0/8, 224/4 multicast, 240/4 and broadcast
  Count,
};

struct EgressSettings {
  Ipv4Address gateway{};  // the NAT port's address: ping only
  Ipv4Address dns{};      // its DNS forwarder's: DNS and ping
  std::uint32_t segmentMask = 0xFFFFFF00u;  // the guests' network around it
  std::vector<NatRule> rules;  // the operator's, in order
};

struct EgressVerdict {
  enum class Kind : std::uint8_t {
    Pass,    // on to the stack
    Ignore,  // nothing the stack would act on (IPv6, broadcasts, other protocols): dropped, not counted
    Refuse,  // against a rule: dropped, counted and logged
  };
  Kind kind = Kind::Ignore;
  std::size_t rule = 0;        // Refuse: index into EgressPolicy::ruleNames()
  bool newConnection = false;  // Pass: a TCP SYN
  bool tcpSyn = false;         // Refuse: a TCP SYN, answered with a reset
  Ipv4Address destination{};
  std::uint8_t protocol = 0;
  std::uint16_t port = 0;
};

class EgressPolicy {
 public:
  // `hostAddress`: whether the relay host holds an address now (its
  // interfaces change, so it is asked, not copied).
  EgressPolicy(EgressSettings settings, std::function<bool(const Ipv4Address&)> hostAddress);

  // For one Ethernet frame a guest sent to the gateway.
  EgressVerdict decide(ByteView frame) const;

  // The built-in rules' names, then "deny CIDR[:PORTS]" for each of the
  // operator's rules in order (an allow rule's name is never reported).
  const std::vector<std::string>& ruleNames() const { return names_; }

 private:
  std::optional<std::size_t> refusal(const Ipv4Address& destination, std::uint8_t protocol,
                                     std::optional<std::uint16_t> port) const;

  EgressSettings settings_;
  std::function<bool(const Ipv4Address&)> hostAddress_;
  std::vector<std::string> names_;
};

// The TCP reset (with ACK) that answers `syn` as if from its destination,
// so the guest's connect fails at once rather than after its retries.
// Precondition: `syn` is an Ethernet frame whose IPv4 and TCP headers the
// policy accepted.
Bytes tcpResetFor(ByteView syn);

}  // namespace tolvane::relay
