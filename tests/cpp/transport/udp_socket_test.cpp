// The receive side of the QUIC socket: how long datagrams waited in it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "transport/quic/udp_socket.h"

namespace tolvane::transport::quic {
namespace {

using namespace std::chrono_literals;

// Sends `count` datagrams to `to`, waits `hold`, then reads them all.
std::chrono::nanoseconds delayAfterHolding(const std::shared_ptr<UdpSocket>& socket, asio::io_context& context,
                                           std::chrono::milliseconds hold, int count = 3) {
  int received = 0;
  UdpSocket::Receiver receiver;
  receiver.datagram = [&](const asio::ip::udp::endpoint&, std::uint8_t*, std::size_t) { ++received; };
  socket->start(std::move(receiver));
  asio::io_context senderContext;
  asio::ip::udp::socket sender(senderContext, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint8_t payload[32]{};
  for (int i = 0; i < count; ++i) sender.send_to(asio::buffer(payload), socket->localEndpoint());
  std::this_thread::sleep_for(hold);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (received < count && std::chrono::steady_clock::now() < deadline) {
    context.run_for(10ms);
    context.restart();
  }
  EXPECT_EQ(received, count);
  return socket->queueDelay();
}

TEST(UdpSocketQueueDelay, AServerSocketReportsHowLongItsDatagramsWaited) {
  asio::io_context context;
  const asio::any_io_executor executors[] = {context.get_executor()};
  auto group = UdpSocket::openGroup(executors, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(std::holds_alternative<UdpSocket::Group>(group));
  auto socket = std::get<UdpSocket::Group>(group).sockets.at(0);
  EXPECT_EQ(socket->queueDelay(), 0ns) << "nothing read yet";
  // They were queued before the hold began, so they waited at least that long.
  EXPECT_GE(delayAfterHolding(socket, context, 30ms), 30ms);
}

TEST(UdpSocketQueueDelay, AClientSocketMeasuresNothing) {
  asio::io_context context;
  auto opened = UdpSocket::open(context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                false);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<UdpSocket>>(opened));
  EXPECT_EQ(delayAfterHolding(std::get<std::shared_ptr<UdpSocket>>(opened), context, 5ms), 0ns);
}

}  // namespace
}  // namespace tolvane::transport::quic
