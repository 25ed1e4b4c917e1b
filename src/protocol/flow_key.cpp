#include "protocol/flow_key.h"

#include <cstddef>

namespace tolvane::protocol {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::uint16_t kIpv4 = 0x0800;
constexpr std::uint16_t kIpv6 = 0x86DD;
constexpr std::uint16_t kVlan = 0x8100;
constexpr std::uint16_t kQinQ = 0x88A8;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint16_t be16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// FNV-1a over the flow's fields, then a final mix so near keys spread.
class FlowHash {
 public:
  explicit FlowHash(std::uint64_t seed) : value_(0xcbf29ce484222325ULL ^ seed) {}
  void add(ByteView bytes) {
    for (std::uint8_t byte : bytes) {
      value_ = (value_ ^ byte) * 0x100000001b3ULL;
    }
  }
  void add(std::uint8_t byte) { add(ByteView(&byte, 1)); }
  FlowKey value() const {
    std::uint64_t x = value_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }

 private:
  std::uint64_t value_;
};

FlowKey bySourceMac(ByteView frame, std::uint64_t seed) {
  FlowHash hash(seed);
  hash.add(std::uint8_t{0});  // a tag apart from the 5-tuples
  if (frame.size() >= 12) hash.add(frame.subspan(6, 6));
  return hash.value();
}

FlowKey byTuple(ByteView addresses, std::uint8_t protocol, ByteView ports, std::uint64_t seed) {
  FlowHash hash(seed);
  hash.add(std::uint8_t{1});
  hash.add(addresses);
  hash.add(protocol);
  hash.add(ports);
  return hash.value();
}

}  // namespace

FlowKey flowOf(ByteView frame, std::uint64_t seed) {
  if (frame.size() < kEthernetHeader) return bySourceMac(frame, seed);
  std::size_t at = 12;
  std::uint16_t type = be16(frame, at);
  // Up to two VLAN tags.
  for (int tags = 0; tags < 2 && (type == kVlan || type == kQinQ); ++tags) {
    if (frame.size() < at + 6) return bySourceMac(frame, seed);
    at += 4;
    type = be16(frame, at);
  }
  const std::size_t ip = at + 2;
  if (type == kIpv4) {
    if (frame.size() < ip + 20) return bySourceMac(frame, seed);
    const std::size_t headerLength = static_cast<std::size_t>(frame[ip] & 0x0f) * 4;
    if ((frame[ip] >> 4) != 4 || headerLength < 20) return bySourceMac(frame, seed);
    const std::uint8_t protocol = frame[ip + 9];
    const bool fragment = (be16(frame, ip + 6) & 0x3fff) != 0;  // more fragments or an offset
    const std::size_t ports = ip + headerLength;
    if (fragment || (protocol != kTcp && protocol != kUdp) || frame.size() < ports + 4) {
      return bySourceMac(frame, seed);
    }
    return byTuple(frame.subspan(ip + 12, 8), protocol, frame.subspan(ports, 4), seed);
  }
  if (type == kIpv6) {
    if (frame.size() < ip + 40 || (frame[ip] >> 4) != 6) return bySourceMac(frame, seed);
    std::uint8_t next = frame[ip + 6];
    std::size_t header = ip + 40;
    // Hop-by-hop, routing and destination options may stand before the
    // transport header; a fragment header or anything else ends the walk.
    for (int hops = 0; hops < 4 && (next == 0 || next == 43 || next == 60); ++hops) {
      if (frame.size() < header + 8) return bySourceMac(frame, seed);
      const std::uint8_t following = frame[header];
      header += (static_cast<std::size_t>(frame[header + 1]) + 1) * 8;
      next = following;
    }
    if ((next != kTcp && next != kUdp) || frame.size() < header + 4) return bySourceMac(frame, seed);
    return byTuple(frame.subspan(ip + 8, 32), next, frame.subspan(header, 4), seed);
  }
  return bySourceMac(frame, seed);
}

}  // namespace tolvane::protocol
