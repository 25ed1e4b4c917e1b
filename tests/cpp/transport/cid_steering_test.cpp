/*
 * Checks that a QUIC connection ID marked for a thread leads its packets back to that thread.
 * steerConnectionId() writes the mark into the ID's first byte, and steeredThread() reads it from
 * a packet with a short or a long header. The last test uses steeredThread() as the reference for
 * steeringProgram(), which applies the same choice in the kernel to a group of UDP sockets. Both
 * helpers build just enough of a header for this; the rest is filler.
 */
#include "transport/quic/cid_steering.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace tolvane::transport::quic {
namespace {

// The top bit of byte 0 is clear, which marks a short header. It carries no ID length, so the ID
// starts right at byte 1.
std::vector<std::uint8_t> shortHeader(std::uint8_t firstIdByte) {
  std::vector<std::uint8_t> packet(40, 0xAB);
  packet[0] = 0x40;
  packet[1] = firstIdByte;
  return packet;
}

// The top bit of byte 0 is set, which marks a long header. Four version bytes follow, then the
// ID's length at byte 5, so the ID itself starts at byte 6.
std::vector<std::uint8_t> longHeader(std::uint8_t idLength, std::uint8_t firstIdByte) {
  std::vector<std::uint8_t> packet(40, 0xCD);
  packet[0] = 0xC0;
  packet[1] = 0, packet[2] = 0, packet[3] = 0, packet[4] = 1;
  packet[5] = idLength;
  packet[6] = firstIdByte;
  return packet;
}

TEST(CidSteering, SteeredIdsComeBackToTheirThread) {
  // Covers each thread of each group size up to 16 with all 256 starting values of the first byte,
  // so group sizes that do not divide 256 are tried too.
  for (std::size_t threads = 1; threads <= 16; ++threads) {
    for (std::size_t thread = 0; thread < threads; ++thread) {
      for (int random = 0; random < 256; ++random) {
        std::array<std::uint8_t, 16> cid{};
        cid[0] = static_cast<std::uint8_t>(random);
        cid[1] = 0x5A;
        steerConnectionId(cid.data(), cid.size(), thread, threads);
        EXPECT_EQ(cid[1], 0x5A) << "only the first byte changes";
        auto packet = shortHeader(cid[0]);
        ASSERT_EQ(steeredThread(packet.data(), packet.size(), threads), thread)
            << threads << " threads, random byte " << random;
        packet = longHeader(16, cid[0]);
        ASSERT_EQ(steeredThread(packet.data(), packet.size(), threads), thread);
      }
    }
  }
}

TEST(CidSteering, PacketsWithoutAnIdToGoByBelongToNoThread) {
  const std::uint8_t one[] = {0x40};
  const std::uint8_t longWithoutId[] = {0xC0, 0, 0, 0, 1, 0, 0, 0};
  // Announces an 8-byte ID but ends right after the length byte, so there is no byte 6 to read.
  const std::uint8_t truncatedLong[] = {0xC0, 0, 0, 0, 1, 8};
  EXPECT_EQ(steeredThread(one, 0, 4), std::nullopt);
  EXPECT_EQ(steeredThread(one, sizeof one, 4), std::nullopt);
  EXPECT_EQ(steeredThread(longWithoutId, sizeof longWithoutId, 4), std::nullopt);
  EXPECT_EQ(steeredThread(truncatedLong, sizeof truncatedLong, 4), std::nullopt);
}

// The kernel runs the same rule: N sockets in one SO_REUSEPORT group with
// the program attached, packets sent to the port land on the socket the
// rule names.
TEST(CidSteering, TheKernelProgramPicksTheSameSocket) {
  constexpr std::size_t kThreads = 5;
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < kThreads; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Each socket needs the option before its bind, the first one included, or the later binds to
    // the same port fail.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    if (i == 0) {
      socklen_t length = sizeof address;
      // The first bind asks for port 0 and the kernel picks one. Reading it back into address
      // makes the other sockets bind that port and the sender aim at it.
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    }
    // The kernel numbers the group's sockets in bind order, so an index here is the number the
    // program returns.
    sockets.push_back(fd);
  }
  auto program = steeringProgram(kThreads);
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // Attaching to one socket sets the program for the whole group.
  if (::setsockopt(sockets[0], SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0) {
    for (int fd : sockets) ::close(fd);
    GTEST_SKIP() << "the kernel refuses SO_ATTACH_REUSEPORT_CBPF (errno " << errno << ")";
  }
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int byte = 0; byte < 40; ++byte) {
    packets.push_back(shortHeader(static_cast<std::uint8_t>(byte * 7)));
    packets.push_back(longHeader(8, static_cast<std::uint8_t>(byte * 11)));
  }
  for (const auto& packet : packets) {
    ASSERT_EQ(::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(packet.size()));
    const std::size_t expected = *steeredThread(packet.data(), packet.size(), kThreads);
    pollfd ready{sockets[expected], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 2000), 1) << "nothing arrived on socket " << expected;
    std::uint8_t buffer[64];
    ASSERT_EQ(::recv(sockets[expected], buffer, sizeof buffer, 0), static_cast<ssize_t>(packet.size()));
    EXPECT_EQ(buffer[0], packet[0]);
    // The first ID byte is at 6 in a long header and at 1 in a short one.
    EXPECT_EQ(buffer[packet[0] & 0x80 ? 6 : 1], packet[packet[0] & 0x80 ? 6 : 1]);
    // Includes the expected socket, whose one packet has just been read. As packets go out one at
    // a time, a leftover belongs to this one.
    for (std::size_t other = 0; other < kThreads; ++other) {
      std::uint8_t stray[64];
      EXPECT_LT(::recv(sockets[other], stray, sizeof stray, MSG_DONTWAIT), 0) << "a copy on socket " << other;
    }
  }
  ::close(sender);
  for (int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace tolvane::transport::quic
