// The NAT port on the real libslirp, with loopback sockets of the test's
// own standing for the outside: the gateway answers ARP, a connection the
// policy refuses is reset and counted and never reaches the host, an
// allowed one reaches a listener, and a port forward reaches the guest.
#include "relay/nat_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "nat_frames.h"
#include "relay/slirp_library.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;
using test::GuestPacket;
using test::guestFrame;

constexpr Ipv4Address kGateway{10, 0, 0, 254};

// A TCP socket on 127.0.0.1 that listens, on a port the kernel picks.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 4) != 0) ADD_FAILURE() << "listen";
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool accepted() {
    const int got = ::accept(fd, nullptr, nullptr);
    if (got >= 0) ::close(got);
    return got >= 0;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

class NatPortTest : public ::testing::Test {
 protected:
  void open(NatSettings settings) {
    auto library = loadSlirp();
    if (auto* error = std::get_if<std::string>(&library)) GTEST_SKIP() << *error;
    settings.gateway = kGateway;
    settings.dns = {10, 0, 0, 253};
    auto opened = NatPort::open(io.get_executor(), *std::get<const SlirpLibrary*>(library), std::move(settings),
                                [](const Ipv4Address&) { return false; });
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<NatPort>>(opened)) << std::get<std::string>(opened);
    port = std::get<std::shared_ptr<NatPort>>(std::move(opened));
    port->start([this](ByteView frame) { sent.emplace_back(frame.begin(), frame.end()); });
  }
  void TearDown() override {
    if (port) port->close();
  }

  // Runs the port's loop until `done`, for at most 10 s: the stack answers
  // within milliseconds, the bound only stops a broken one from hanging.
  bool runUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }
  const Bytes* sentMatching(const std::function<bool(const Bytes&)>& match) const {
    for (const Bytes& f : sent)
      if (match(f)) return &f;
    return nullptr;
  }
  // The MAC of the station that answers ARP for `address`.
  MacAddress learnMac(const Ipv4Address& address) {
    port->input(test::arpRequest(address));
    const auto isReply = [&](const Bytes& f) {
      return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 &&
             std::equal(address.begin(), address.end(), f.begin() + 28);
    };
    EXPECT_TRUE(runUntil([&] { return sentMatching(isReply) != nullptr; })) << "no ARP answer";
    MacAddress mac{};
    if (const Bytes* reply = sentMatching(isReply)) std::copy_n(reply->begin() + 22, 6, mac.begin());
    return mac;
  }
  MacAddress learnGatewayMac() { return learnMac(kGateway); }
  std::uint64_t refused(std::string_view rule) const {
    for (std::size_t i = 0; i < port->ruleNames().size(); ++i)
      if (port->ruleNames()[i] == rule) return port->counters().refused[i];
    ADD_FAILURE() << "no rule " << rule;
    return 0;
  }

  asio::io_context io{1};
  std::shared_ptr<NatPort> port;
  std::vector<Bytes> sent;
};

bool isTcpTo(const Bytes& f, std::uint16_t port, std::uint8_t flags) {
  return f.size() >= 54 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 6 && (f[34 + 2] << 8 | f[34 + 3]) == port &&
         (f[34 + 13] & flags) == flags;
}

// The gateway and the DNS forwarder are two stations with MACs of their
// own; a guest talks to either, in any order.
TEST_F(NatPortTest, TakesFramesForTheGatewayAndTheDnsForwarderAlike) {
  open({});
  if (!port) return;
  const MacAddress gateway = learnGatewayMac();
  const MacAddress dns = learnMac({10, 0, 0, 253});
  EXPECT_NE(gateway, dns);
  EXPECT_EQ(port->stackMacs(), (std::vector<MacAddress>{gateway, dns}));
  const auto echoReplies = [&] {
    std::size_t n = 0;
    for (const Bytes& f : sent) n += f.size() >= 42 && f[23] == 1 && f[34] == 0;
    return n;
  };
  for (const auto& [to, mac] : {std::pair{kGateway, gateway}, std::pair{Ipv4Address{10, 0, 0, 253}, dns},
                                std::pair{kGateway, gateway}}) {
    const std::size_t before = echoReplies();
    port->input(guestFrame({.protocol = 1, .to = to, .toMac = mac}));
    EXPECT_TRUE(runUntil([&] { return echoReplies() == before + 1; })) << formatIpv4(to) << " answers its ping";
  }
}

TEST_F(NatPortTest, ResetsARefusedConnectionAndNeverOpensItOnTheHost) {
  open({});
  if (!port) return;
  Listener listener;
  const MacAddress mac = learnGatewayMac();
  const std::uint64_t handedBefore = port->counters().bytesOut;
  port->input(guestFrame({.to = {127, 0, 0, 1}, .port = listener.port, .toMac = mac}));
  const Bytes* reset = sentMatching([](const Bytes& f) { return isTcpTo(f, 40000, 0x04); });
  ASSERT_NE(reset, nullptr) << "the guest is told at once";
  EXPECT_EQ(refused("loopback"), 1u);
  EXPECT_EQ(port->counters().connectionsOut, 0u);
  EXPECT_EQ(port->counters().bytesOut, handedBefore) << "the SYN never reached the stack";
  // The stack connects within its input call: once it has answered a ping
  // sent after the SYN, a connection would be in the listener's queue.
  port->input(guestFrame({.protocol = 1, .to = kGateway, .toMac = mac}));
  ASSERT_TRUE(runUntil([&] {
    return sentMatching([](const Bytes& f) { return f.size() >= 42 && f[23] == 1 && f[34] == 0; }) != nullptr;
  })) << "no echo reply from the gateway";
  EXPECT_FALSE(listener.accepted());
}

TEST_F(NatPortTest, CarriesAnAllowedConnectionToTheHostAndCountsIt) {
  Listener listener;
  NatSettings settings;
  settings.rules.push_back(std::get<NatRule>(parseNatRule("127.0.0.1/32:" + std::to_string(listener.port), true)));
  open(settings);
  if (!port) return;
  const MacAddress mac = learnGatewayMac();
  port->input(guestFrame({.to = {127, 0, 0, 1}, .port = listener.port, .toMac = mac}));
  EXPECT_TRUE(runUntil([&] { return listener.accepted(); })) << "the stack connects on the guest's behalf";
  EXPECT_TRUE(runUntil([&] { return sentMatching([](const Bytes& f) { return isTcpTo(f, 40000, 0x12); }); }))
      << "and answers the guest's SYN";
  EXPECT_EQ(port->counters().connectionsOut, 1u);
  EXPECT_GT(port->counters().bytesOut, 0u);
  EXPECT_EQ(refused("loopback"), 0u);
}

TEST_F(NatPortTest, ForwardsAHostPortToTheGuest) {
  // A free port: bound, then let go for the forward to take.
  std::uint16_t hostPort = 0;
  {
    Listener probe;
    hostPort = probe.port;
  }
  NatSettings settings;
  settings.forwards.push_back(std::get<NatForward>(parseNatForward("127.0.0.1:" + std::to_string(hostPort) + ":10.0.0.2:80")));
  open(settings);
  if (!port) return;
  learnGatewayMac();  // the stack learns the guest's MAC from its ARP request
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(hostPort);
  ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const bool synToGuest = runUntil([&] {
    return sentMatching([](const Bytes& f) {
      return f.size() >= 54 && f[23] == 6 && (f[36] << 8 | f[37]) == 80 && (f[47] & 0x12) == 0x02 &&
             std::equal(test::kGuestIp.begin(), test::kGuestIp.end(), f.begin() + 30);
    });
  });
  ::close(client);
  EXPECT_TRUE(synToGuest) << "a connection to the host's port arrives at the guest's port 80";
}

TEST(NatForward, ParsesWithAndWithoutTheHostAddress) {
  const auto plain = std::get<NatForward>(parseNatForward("8080:10.0.0.2:80"));
  EXPECT_EQ(plain.hostAddress, (Ipv4Address{0, 0, 0, 0}));
  EXPECT_EQ(plain.hostPort, 8080);
  EXPECT_EQ(plain.guest, (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(plain.guestPort, 80);
  EXPECT_EQ(std::get<NatForward>(parseNatForward("127.0.0.1:2222:10.0.0.3:22")).hostAddress,
            (Ipv4Address{127, 0, 0, 1}));
  for (const char* bad : {"", "8080", "8080:10.0.0.2", "0:10.0.0.2:80", "8080:10.0.0.2:65536", "8080:10.0.0:80",
                          "x:8080:10.0.0.2:80", "1:2:3:4:5"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<std::string>(parseNatForward(bad)));
  }
}

}  // namespace
}  // namespace tolvane::relay
