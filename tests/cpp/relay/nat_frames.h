#pragma once
// Frames a guest on the NAT port's segment sends, for the egress policy's
// and the NAT port's tests: built with valid checksums, as a kernel would.
#include <cstdint>
#include <optional>

#include "common/addresses.h"
#include "common/bytes.h"

namespace tolvane::relay::test {

inline constexpr MacAddress kGuestMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr Ipv4Address kGuestIp{10, 0, 0, 2};

inline std::uint16_t onesSum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i + 1 < to; i += 2) sum += std::uint32_t(b[i]) << 8 | b[i + 1];
  if ((to - from) % 2) sum += std::uint32_t(b[to - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

struct GuestPacket {
  std::uint8_t protocol = 6;  // TCP
  Ipv4Address to{198, 51, 100, 1};
  std::uint16_t port = 80;
  std::uint8_t tcpFlags = 0x02;  // SYN
  std::uint8_t icmpType = 8;     // echo request
  std::uint16_t fragment = 0x4000;  // don't fragment
  MacAddress toMac{0x52, 0x55, 10, 0, 0, 254};
  std::uint16_t sourcePort = 40000;
  std::uint32_t seq = 1000;
};

inline Bytes guestFrame(const GuestPacket& p) {
  const std::size_t l4 = p.protocol == 6 ? 20 : 8;
  Bytes f(14 + 20 + l4, 0);
  std::copy(p.toMac.begin(), p.toMac.end(), f.begin());
  std::copy(kGuestMac.begin(), kGuestMac.end(), f.begin() + 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[16] = static_cast<std::uint8_t>((20 + l4) >> 8);
  f[17] = static_cast<std::uint8_t>(20 + l4);
  f[20] = static_cast<std::uint8_t>(p.fragment >> 8);
  f[21] = static_cast<std::uint8_t>(p.fragment);
  f[22] = 64;
  f[23] = p.protocol;
  std::copy(kGuestIp.begin(), kGuestIp.end(), f.begin() + 26);
  std::copy(p.to.begin(), p.to.end(), f.begin() + 30);
  const std::uint16_t ipSum = onesSum(f, 14, 34);
  f[24] = ipSum >> 8;
  f[25] = ipSum & 0xFF;
  const std::size_t t = 34;
  std::uint32_t pseudo = 0;
  for (std::size_t i = 26; i < 34; i += 2) pseudo += std::uint32_t(f[i]) << 8 | f[i + 1];
  pseudo += p.protocol + l4;
  if (p.protocol == 1) {
    f[t] = p.icmpType;
    f[t + 4] = 0x12;
    f[t + 7] = 1;
    const std::uint16_t sum = onesSum(f, t, f.size());
    f[t + 2] = sum >> 8;
    f[t + 3] = sum & 0xFF;
    return f;
  }
  f[t] = static_cast<std::uint8_t>(p.sourcePort >> 8);
  f[t + 1] = static_cast<std::uint8_t>(p.sourcePort);
  f[t + 2] = static_cast<std::uint8_t>(p.port >> 8);
  f[t + 3] = static_cast<std::uint8_t>(p.port);
  if (p.protocol == 6) {
    for (int i = 0; i < 4; ++i) f[t + 4 + i] = static_cast<std::uint8_t>(p.seq >> (24 - 8 * i));
    f[t + 12] = 0x50;
    f[t + 13] = p.tcpFlags;
    f[t + 14] = 0xFA;  // window
    const std::uint16_t sum = onesSum(f, t, f.size(), pseudo);
    f[t + 16] = sum >> 8;
    f[t + 17] = sum & 0xFF;
  } else {
    f[t + 5] = 8;
    const std::uint16_t sum = onesSum(f, t, f.size(), pseudo);
    f[t + 6] = sum >> 8;
    f[t + 7] = sum & 0xFF;
  }
  return f;
}

// Who has `target`, tell kGuestIp; broadcast.
inline Bytes arpRequest(const Ipv4Address& target) {
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), kGuestMac.begin(), kGuestMac.end());
  f.insert(f.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01});
  f.insert(f.end(), kGuestMac.begin(), kGuestMac.end());
  f.insert(f.end(), kGuestIp.begin(), kGuestIp.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), target.begin(), target.end());
  return f;
}

}  // namespace tolvane::relay::test
