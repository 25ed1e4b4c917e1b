#include "relay/relay_fixture.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/chunk_header.h"
#include "protocol/datagram.h"

namespace tolvane::relay::testing {

Bytes registerDatagram(const MacAddress& mac) {
  // fmt prints the bytes as decimal numbers, so 0x52 becomes 82, and the doubled braces come out
  // as single ones.
  return controlDatagram(fmt::format(R"({{"type":"Register","mac":[{},{},{},{},{},{}]}})", mac[0], mac[1], mac[2],
                                     mac[3], mac[4], mac[5]));
}

Bytes ethernetFrame(const MacAddress& destination, const MacAddress& source, std::size_t size) {
  Bytes frame(size);
  // Filling with the low byte of the offset makes lost or swapped pieces show up in a comparison.
  // A size under 14 gives a cut-off header.
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 6 && i < size; ++i) frame[i] = destination[i];
  for (std::size_t i = 0; i < 6 && 6 + i < size; ++i) frame[6 + i] = source[i];
  if (size >= 14) {
    frame[12] = 0x08;
    frame[13] = 0x00;
  }
  return frame;
}

Bytes frameDatagram(const Bytes& frame) {
  Bytes datagram(1 + frame.size(), static_cast<std::uint8_t>(protocol::DatagramKind::Frame));
  std::copy(frame.begin(), frame.end(), datagram.begin() + 1);
  return datagram;
}

Bytes rebuild(const std::vector<Bytes>& datagrams) {
  Bytes frame;
  if (datagrams.size() == 1 && !datagrams[0].empty() && datagrams[0][0] == static_cast<std::uint8_t>(protocol::DatagramKind::Frame)) {
    frame.assign(datagrams[0].begin() + 1, datagrams[0].end());
    return frame;
  }
  const auto first = datagrams.empty() ? std::nullopt : protocol::parseChunkHeader(datagrams[0]);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Bytes& d = datagrams[i];
    const auto header = protocol::parseChunkHeader(d);
    EXPECT_TRUE(header.has_value()) << "chunk " << i << " has no header";
    // EXPECT does not leave the loop, so this guard keeps the lines below from reading a header
    // that did not parse.
    if (!header || !first) continue;
    EXPECT_EQ(d[0], static_cast<std::uint8_t>(protocol::DatagramKind::Chunk));
    EXPECT_EQ(header->index, i) << "chunks out of order";
    EXPECT_EQ(header->count, datagrams.size()) << "wrong chunk count";
    EXPECT_EQ(header->frameId, first->frameId);
    const ByteView payload = protocol::chunkPayload(d);
    frame.insert(frame.end(), payload.begin(), payload.end());
  }
  return frame;
}

std::string text(const Bytes& datagram) {
  if (datagram.empty() || datagram[0] != 0x00) return "<not a control datagram>";
  return std::string(datagram.begin() + 1, datagram.end());
}

void RelayTest::start(RelayConfig config) {
  relay_ = Relay::create(context_.get_executor(), std::move(config), [this] { return now_; });
}

std::shared_ptr<FakeSession> RelayTest::connect(bool* admitted, std::string_view peerAddress) {
  auto session = std::make_shared<FakeSession>(context_, nextPeerPort_++, peerAddress);
  session->offersArrivalHook = arrivalHook_;
  session->agreedExtensions = extensions_;
  const bool ok = relay_->admit(session);
  if (admitted) *admitted = ok;
  pump();
  return session;
}

std::shared_ptr<FakeSession> RelayTest::join(const MacAddress& mac) {
  auto session = connect();
  send(*session, registerDatagram(mac));
  session->take();
  return session;
}

void RelayTest::send(FakeSession& session, Bytes datagram) {
  session.deliver(std::move(datagram));
  pump();
}

void RelayTest::pump() {
  // poll() leaves the context stopped once it runs out of work, and a stopped context runs nothing
  // until restart().
  context_.restart();
  context_.poll();
}

void RelayTest::TearDown() {
  // Pumping after stop() lets handlers that are still queued run while the fixture's members
  // exist.
  if (relay_) relay_->stop();
  pump();
}

}  // namespace tolvane::relay::testing
