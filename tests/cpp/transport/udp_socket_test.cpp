// The receive side of the QUIC socket: what the kernel dropped for it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>

#include "transport/quic/udp_socket.h"

namespace tolvane::transport::quic {
namespace {

using namespace std::chrono_literals;

struct Flooded {
  int sent = 0;
  int received = 0;
  std::uint32_t kernelDrops = 0;
};

// Sends `count` datagrams before the socket reads any, then reads them all;
// then one more, which carries the kernel's count of what it dropped before.
Flooded flood(const std::shared_ptr<UdpSocket>& socket, asio::io_context& context, int count) {
  Flooded result;
  UdpSocket::Receiver receiver;
  receiver.datagram = [&](const asio::ip::udp::endpoint&, std::uint8_t*, std::size_t) { ++result.received; };
  socket->start(std::move(receiver));
  asio::io_context senderContext;
  asio::ip::udp::socket sender(senderContext, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::vector<std::uint8_t> payload(1400, 0x5a);
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::error_code ec;
      sender.send_to(asio::buffer(payload), socket->localEndpoint(), 0, ec);
      if (!ec) ++result.sent;
    }
  };
  // Reads until nothing more comes (every datagram was queued before).
  auto drain = [&] {
    for (int idle = 0; idle < 3;) {
      const int before = result.received;
      context.run_for(20ms);
      context.restart();
      idle = result.received == before ? idle + 1 : 0;
    }
  };
  send(count);
  drain();
  send(1);
  drain();
  result.kernelDrops = socket->kernelDrops();
  return result;
}

TEST(UdpSocketKernelDrops, AServerSocketCountsWhatItsFullBufferLost) {
  asio::io_context context;
  const asio::any_io_executor executors[] = {context.get_executor()};
  auto group = UdpSocket::openGroup(executors, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(std::holds_alternative<UdpSocket::Group>(group));
  auto socket = std::get<UdpSocket::Group>(group).sockets.at(0);
  EXPECT_EQ(socket->kernelDrops(), 0u);
  // Far more than even a 16 MiB buffer holds.
  const Flooded f = flood(socket, context, 40000);
  EXPECT_GT(f.kernelDrops, 0u);
  EXPECT_EQ(f.received + static_cast<int>(f.kernelDrops), f.sent) << "each datagram either read or counted";
}

TEST(UdpSocketKernelDrops, AClientSocketDoesNotAsk) {
  asio::io_context context;
  auto opened = UdpSocket::open(context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                false);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<UdpSocket>>(opened));
  const Flooded f = flood(std::get<std::shared_ptr<UdpSocket>>(opened), context, 5000);
  EXPECT_EQ(f.kernelDrops, 0u);
}

}  // namespace
}  // namespace tolvane::transport::quic
