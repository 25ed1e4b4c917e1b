// The relay with its DHCP server and ARP responder, and the address guard,
// over fake sessions: three peers send a script of Registers, ARP from and
// for any address (the peers', the server's, the gateway's, static ones,
// none), IPv4, DHCP messages, raw frames, silences and reconnects. After
// every step: whatever a peer receives from another peer never speaks from
// an address the relay assigned to a third one, nor from the server's or
// the gateway's; the relay's own answers are ARP replies for the server's
// address to the asker and DHCP replies offering the asker's own address;
// the relay's tables stay within their bounds.
#include <optional>

#include "fuzz_check.h"
#include "protocol/datagram.h"
#include "relay/address_guard.h"
#include "relay/arp_packet.h"
#include "relay/dhcp_frames.h"
#include "relay_fuzz_fixture.h"

using namespace tolvane;
using fuzz::kPeers;
using fuzz::macOf;

namespace {

constexpr std::size_t kMaxLearned = 8;
constexpr std::uint32_t kPoolSize = 4;
constexpr Ipv4Address kServer{10, 0, 0, 1};
constexpr Ipv4Address kRouter{10, 0, 0, 254};

struct Peer {
  std::shared_ptr<relay::testing::FakeSession> session;
  std::optional<MacAddress> registered;
  std::optional<Ipv4Address> assigned;
};

relay::RelayConfig scriptConfig() {
  relay::RelayConfig config;
  config.maxLearnedMacs = kMaxLearned;
  config.maxMacsPerSession = 2;
  config.poolSize = kPoolSize;
  config.sessionTimeout = std::chrono::seconds(60);
  config.dhcp.emplace();
  config.dhcp->router = kRouter;
  return config;
}

class Script final : public fuzz::RelayScript<Peer> {
  using RelayScript::RelayScript;

  void step(int p, std::uint8_t choice) override {
    switch (choice % 8) {
      case 0: {
        const MacAddress mac = macOf(p, next() % 2);
        if (peers_[p].registered != mac) peers_[p].assigned.reset();  // the old one is given back
        peers_[p].registered = mac;
        send(p, protocol::encodeRegister(mac));
        break;
      }
      case 1: sendArp(p); break;
      case 2: sendIpv4(p); break;
      case 3: sendDhcp(p); break;
      case 4: waitSeconds(next() % 40); break;
      case 5: reconnect(p); break;
      case 6: send(p, protocol::encodeHeartbeat()); break;
      case 7: sendRaw(p); break;
    }
  }

  void sendFrame(int p, Bytes frame) {
    if (next() & 1) {  // behind a VLAN tag
      const std::uint8_t tag[] = {0x81, 0x00, 0x00, 0x07};
      frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
    }
    send(p, protocol::encodeFrame(frame));
  }

  Ipv4Address address() {
    const std::uint8_t pick = next();
    switch (pick % 6) {
      case 0: return {};
      case 1: return kServer;
      case 2: return kRouter;
      case 3: return {10, 0, 0, static_cast<std::uint8_t>(2 + pick / 6 % kPoolSize)};
      case 4: return {10, 0, 0, static_cast<std::uint8_t>(50 + pick / 6 % 4)};
      default: return {192, 168, next(), next()};
    }
  }

  MacAddress destination(int p) {
    const std::uint8_t pick = next();
    if (pick & 0x80) return {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (pick & 0x40) return settings_.serverMac;
    return macOf((p + 1 + pick % (kPeers - 1)) % kPeers, pick / kPeers % 4);
  }

  void sendArp(int p) {
    relay::testing::ArpSpec spec;
    spec.operation = next() & 1 ? 2 : 1;
    spec.senderMac = macOf(p, next() % 4);
    spec.senderIp = address();
    spec.targetIp = address();
    spec.ethernetDestination = destination(p);
    sendFrame(p, relay::testing::arpFrame(spec));
  }

  void sendIpv4(int p) {
    relay::testing::RequestSpec spec;
    spec.ipSource = address();
    spec.ipDestination = next() & 1 ? Ipv4Address{255, 255, 255, 255} : address();
    spec.ethernetDestination = destination(p);
    Bytes frame = relay::testing::requestFrame(spec, macOf(p, next() % 4));
    frame[14 + 20 + 2] = next();  // UDP destination port: for a DHCP server or not
    frame[14 + 20 + 3] = next();
    sendFrame(p, std::move(frame));
  }

  void sendDhcp(int p) {
    static constexpr std::uint8_t kTypes[] = {1, 3, 4, 7, 8};
    relay::testing::RequestSpec spec;
    spec.type = kTypes[next() % 5];
    spec.flags = next() & 1 ? 0x8000 : 0;
    spec.ciaddr = address();
    if (next() & 1) spec.requested = address();
    if (next() & 1) spec.serverId = address();
    spec.ipSource = address();
    if (next() & 1) {
      spec.ethernetDestination = settings_.serverMac;
      spec.ipDestination = kServer;
    }
    sendFrame(p, relay::testing::requestFrame(spec, macOf(p, next() % 4)));
  }

  void sendRaw(int p) {
    Bytes frame(14 + next() % 64);
    const MacAddress to = destination(p), from = macOf(p, next() % 4);
    std::copy(to.begin(), to.end(), frame.begin());
    std::copy(from.begin(), from.end(), frame.begin() + 6);
    static constexpr std::uint16_t kTypes[] = {0x0800, 0x0806, 0x8100, 0x88a8};
    const std::uint8_t type = next();
    const std::uint16_t ethertype = type < 0xf0 ? kTypes[type % 4] : static_cast<std::uint16_t>(type << 8 | next());
    frame[12] = static_cast<std::uint8_t>(ethertype >> 8);
    frame[13] = static_cast<std::uint8_t>(ethertype);
    for (std::size_t i = 14; i < frame.size(); ++i) frame[i] = next();
    send(p, protocol::encodeFrame(frame));
  }

  // A frame from the relay's own station to `q`.
  void fromServer(int q, const Bytes& frame) {
    // Only q hears it (the fake sessions tell), whatever MAC it is addressed to.
    if (const auto arp = relay::parseArp(frame)) {
      FUZZ_CHECK(arp->operation == relay::ArpPacket::Operation::Reply);
      FUZZ_CHECK(arp->senderMac == settings_.serverMac && arp->senderAddress == kServer);
      return;
    }
    // A DHCP reply: its yiaddr is q's address (none for an INFORM's ACK or a NAK).
    constexpr std::size_t kYiaddr = 14 + 20 + 8 + 16;
    FUZZ_CHECK(frame.size() >= kYiaddr + 4 && frame[12] == 0x08 && frame[13] == 0x00);
    FUZZ_CHECK((frame[0] == 0x52 && frame[4] == q) || frame[0] == 0xff);  // to the client, or broadcast as it asked
    const Ipv4Address offered{frame[kYiaddr], frame[kYiaddr + 1], frame[kYiaddr + 2], frame[kYiaddr + 3]};
    FUZZ_CHECK(offered == Ipv4Address{} || offered == peers_[q].assigned);
  }

  void fromPeer(int q, const Bytes& frame) {
    FUZZ_CHECK(frame[6] == 0x52 && frame[10] < kPeers);
    const int p = frame[10];
    FUZZ_CHECK(p != q);  // never back to its sender
    const auto sender = relay::claimedAddress(frame);
    if (!sender) return;
    FUZZ_CHECK(*sender != kServer && *sender != kRouter);
    for (int r = 0; r < kPeers; ++r) FUZZ_CHECK(r == p || peers_[r].assigned != *sender);
  }

  void check() override {
    FUZZ_CHECK(relay_->sessionCount() <= kPeers);
    FUZZ_CHECK(relay_->learnedMacCount() <= kMaxLearned + kPeers);  // registrations besides
    FUZZ_CHECK(relay_->guardedAddressCount() <= kMaxLearned + kPoolSize);
    for (int q = 0; q < kPeers; ++q) {
      for (const Bytes& datagram : peers_[q].session->take()) {
        FUZZ_CHECK(datagram.size() > 1 && datagram.size() <= 1200);
        if (datagram[0] == 0x00) {
          const auto assigned = protocol::parseAssigned(ByteView(datagram).subspan(1));
          FUZZ_CHECK(assigned.address.has_value());
          peers_[q].assigned = *assigned.address;
          continue;
        }
        FUZZ_CHECK(datagram[0] == 0x01);  // nothing here is long enough for chunks
        const Bytes frame(datagram.begin() + 1, datagram.end());
        FUZZ_CHECK(frame.size() >= 14);
        if (std::equal(settings_.serverMac.begin(), settings_.serverMac.end(), frame.begin() + 6)) {
          fromServer(q, frame);
        } else {
          fromPeer(q, frame);
        }
      }
      // Closed by the relay (silent too long): the peer comes back.
      if (peers_[q].session->closed()) join(q);
    }
  }

  const relay::DhcpSettings settings_ = *scriptConfig().dhcp;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;  // long scripts add little but time
  Script(data, size, scriptConfig()).run();
  return 0;
}
