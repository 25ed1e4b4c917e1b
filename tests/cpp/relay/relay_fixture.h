#pragma once
// A relay on a test-driven io_context, fake sessions and datagram builders.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "relay/fake_session.h"
#include "relay/relay.h"
#include "support/bytes.h"

namespace tolvane::relay::testing {

inline const MacAddress kMacA{0x52, 0x54, 0, 0, 0, 0x0a};
inline const MacAddress kMacB{0x52, 0x54, 0, 0, 0, 0x0b};
inline const MacAddress kMacC{0x52, 0x54, 0, 0, 0, 0x0c};
inline const MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

using tolvane::testing::controlDatagram;
Bytes registerDatagram(const MacAddress& mac);
// An Ethernet frame: destination, source, type 0x0800, then bytes 0, 1, 2, ...
Bytes ethernetFrame(const MacAddress& destination, const MacAddress& source, std::size_t size);
Bytes frameDatagram(const Bytes& frame);
// The frame rebuilt from what one receiver got (Frame or Chunk datagrams of one frame).
Bytes rebuild(const std::vector<Bytes>& datagrams);
std::string text(const Bytes& datagram);  // a Control datagram's body

class RelayTest : public ::testing::Test {
 protected:
  void start(RelayConfig config = {});
  // A session the relay has admitted (true) or refused.
  std::shared_ptr<FakeSession> connect(bool* admitted = nullptr, std::string_view peerAddress = "127.0.0.1");
  // A registered session, with the relay's answers already taken.
  std::shared_ptr<FakeSession> join(const MacAddress& mac);
  void send(FakeSession& session, Bytes datagram);
  void pump();
  void TearDown() override;

  asio::io_context context_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::shared_ptr<Relay> relay_;
  std::uint16_t nextPeerPort_ = 50000;
  // Whether new sessions hand arrivals over from a hook, as the real
  // transport's do, or only wake the relay's reader.
  bool arrivalHook_ = true;
  // The wire extensions new sessions agreed to in their CONNECT.
  std::vector<std::string> extensions_;
};

}  // namespace tolvane::relay::testing
