#include "relay/peer_file.h"

#include <gtest/gtest.h>

namespace tolvane::relay {
namespace {

transport::FormerPeer peer(const char* address, unsigned short port, std::vector<std::vector<std::uint8_t>> ids) {
  return {{asio::ip::make_address(address), port}, std::move(ids)};
}

TEST(PeerText, RoundTripsV4AndV6PeersWithTheirIds) {
  const std::vector<transport::FormerPeer> peers = {
      peer("127.0.0.1", 40000, {{0x01, 0x02, 0xab}, {0xff, 0x00}}),
      peer("::1", 443, {std::vector<std::uint8_t>(20, 0x5a)}),
  };
  std::size_t skipped = 99;
  const auto read = parsePeers(formatPeers(peers), skipped);
  EXPECT_EQ(skipped, 0u);
  ASSERT_EQ(read.size(), peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(read[i].peer, peers[i].peer) << i;
    EXPECT_EQ(read[i].connectionIds, peers[i].connectionIds) << i;
  }
}

TEST(PeerText, SkipsLinesThatDoNotParse) {
  const struct {
    const char* name;
    const char* line;
  } bad[] = {
      {"NoIds", "127.0.0.1 4000"},
      {"PortZero", "127.0.0.1 0 0102"},
      {"PortTooLarge", "127.0.0.1 65536 0102"},
      {"NotAnAddress", "host 4000 0102"},
      {"OddHex", "127.0.0.1 4000 010"},
      {"NotHex", "127.0.0.1 4000 01zz"},
      {"IdTooLong", "127.0.0.1 4000 000102030405060708090a0b0c0d0e0f1011121314"},
      {"TooManyIds", "127.0.0.1 4000 01 02 03 04 05 06 07 08 09"},
      {"Binary", "\x01\xff"},
  };
  for (const auto& c : bad) {
    std::size_t skipped = 0;
    const auto read = parsePeers(std::string("127.0.0.1 1 aa\n") + c.line + "\n::1 2 bb\n", skipped);
    EXPECT_EQ(skipped, 1u) << c.name;
    EXPECT_EQ(read.size(), 2u) << c.name;
  }
}

TEST(PeerText, KeepsAndReadsAtMostTheBound) {
  std::vector<transport::FormerPeer> many;
  for (std::size_t i = 0; i < kMaxFormerPeers + 5; ++i) {
    many.push_back(peer("10.0.0.1", static_cast<unsigned short>(1 + i), {{1, 2, 3, 4, 5, 6, 7, 8, 9},
                                                                         {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}));
  }
  const std::string text = formatPeers(many);
  std::size_t skipped = 0;
  const auto read = parsePeers(text, skipped);
  EXPECT_EQ(read.size(), kMaxFormerPeers);
  EXPECT_EQ(read.front().connectionIds.size(), kMaxIdsPerFormerPeer);
  // A file made longer by hand is read up to the bound too.
  const auto doubled = parsePeers(text + text, skipped);
  EXPECT_EQ(doubled.size(), kMaxFormerPeers);
  EXPECT_EQ(skipped, kMaxFormerPeers);
}

}  // namespace
}  // namespace tolvane::relay
