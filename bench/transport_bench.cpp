// Loopback benchmark of the WebTransport datagram path against raw UDP.
//
// For each transport an echo server runs on its own thread; the client, on
// the main thread, measures
//   - round-trip time of 64-byte datagrams sent one at a time (p50, p99),
//   - echoed datagrams per second with a window of datagrams in flight.
// Both paths are driven by the same coroutine structure, so the ratio is the
// cost of QUIC + TLS + HTTP/3 framing over bare sockets.
//
//   transport_bench [round trips] [throughput datagrams] [window]
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "transport/tls/certificate.h"
#include "transport/webtransport.h"

using namespace tolvane;
using namespace tolvane::transport;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Used for both the round trips and the throughput run, so the two measurements and the two
// transports move the same payload.
constexpr std::size_t kPayload = 64;
// How long receiveOne() waits without a wake-up before it reports a loss. Each such silence also
// counts in the elapsed time of the throughput run.
constexpr auto kLossTimeout = 50ms;

// Result of one measure() run. `lost` adds up unanswered round trips and the datagrams written off
// in the throughput run; warm-up losses are not in it.
struct Figures {
  double datagramsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  std::size_t lost = 0;
};

// Takes `p` as a fraction and sorts the caller's vector in place. With 5000 samples, 0.50 picks
// index 2500 and 0.99 index 4950; the clamp keeps p = 1 inside the vector.
double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()));
  return samples[index];
}

// What the measuring loops need from a transport.
struct Link {
  // True if the datagram was accepted. measure() ignores the result, so a refused send shows up as
  // a missing echo.
  std::function<bool(const Bytes&)> send;
  std::function<bool()> takeOne;                         // consumes one received datagram if any
  std::function<asio::awaitable<void>()> waitReceivable;  // until takeOne() may succeed
};

// Takes one echo, or returns false after a silence of kLossTimeout. It looks before it waits, so a
// datagram already queued costs no suspension. A wake-up that yields nothing goes round again and
// restarts the timeout.
asio::awaitable<bool> receiveOne(Link& link, asio::steady_timer& timer) {
  for (;;) {
    if (link.takeOne()) co_return true;
    timer.expires_after(kLossTimeout);
    auto which = co_await (link.waitReceivable() ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first; the last takeOne() still catches an echo that came
    // in at the same moment.
    if (which.index() == 1) co_return link.takeOne();
  }
}

// `link` is taken by value and so lives in the coroutine frame, but its lambdas refer to the
// caller's locals. Those must outlive the run, which holds because runOn() blocks until the result
// is there.
asio::awaitable<Figures> measure(Link link, std::size_t roundTrips, std::size_t total, std::size_t window) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  Figures figures;
  const Bytes payload(kPayload, 0xab);

  // Warm-up, then round trips one at a time.
  for (int i = 0; i < 200; ++i) {
    // The outcome of these exchanges is dropped, so start-up costs reach neither the percentiles
    // nor `lost`.
    link.send(payload);
    co_await receiveOne(link, timer);
  }
  std::vector<double> rtts;
  rtts.reserve(roundTrips);
  for (std::size_t i = 0; i < roundTrips; ++i) {
    const auto start = Clock::now();
    link.send(payload);
    if (co_await receiveOne(link, timer)) {
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    } else {
      // A lost round trip adds no sample, so the percentiles describe answered datagrams only.
      ++figures.lost;
    }
  }
  figures.p50us = percentile(rtts, 0.50);
  figures.p99us = percentile(rtts, 0.99);

  // Throughput with `window` datagrams in flight; a silence of kLossTimeout
  // writes off what is in flight and refills the window.
  std::size_t sent = 0, received = 0, writtenOff = 0;
  const auto start = Clock::now();
  // Fills the window: the smaller of `window` and `total` goes out before the first wait.
  while (sent < total && sent - received - writtenOff < window) {
    link.send(payload);
    ++sent;
  }
  // Ends once the received and the written-off datagrams together account for `total`, so losses
  // cannot keep it waiting forever.
  while (received + writtenOff < total) {
    if (co_await receiveOne(link, timer)) {
      ++received;
      while (link.takeOne()) ++received;  // drain what is already here
    } else {
      // Recomputed from scratch, not added to. With 100 sent and 68 received it becomes 32,
      // nothing counts as in flight any more, and the refill below may send a whole window.
      writtenOff = sent - std::min(sent, received);
    }
    // An echo can still arrive after it was written off: 100 sent, 69 received and 32 written off
    // make 101. The min() stops the unsigned subtraction from wrapping to a huge number in flight.
    while (sent < total && sent - std::min(sent, received + writtenOff) < window) {
      link.send(payload);
      ++sent;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Capped at `total`, so surplus echoes cannot raise the rate above what this run asked for.
  figures.datagramsPerSecond = static_cast<double>(std::min(received, total)) / seconds;
  figures.lost += writtenOff;
  co_return figures;
}

// Drives one coroutine to its end on the calling thread and returns its value. An exception from
// the task is rethrown in the completion handler and leaves through io.run().
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
    // Other work on `io`, such as an open connection, could keep run() going after the task is
    // done.
    io.stop();
  });
  io.run();
  // A stopped io_context must be restarted before it can run again; benchWebTransport() uses the
  // same one for connecting and then for measuring.
  io.restart();
  return std::move(*result);
}

// ---- raw UDP ----

Figures benchUdp(std::size_t roundTrips, std::size_t total, std::size_t window) {
  asio::io_context serverIo;
  // Port 0 lets the system choose a free port, which is read back for the client.
  asio::ip::udp::socket serverSocket(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  const auto serverEndpoint = serverSocket.local_endpoint();
  // Spawned before the thread starts, so run() finds work at once. The pending receive then keeps
  // it running without a work guard.
  asio::co_spawn(
      serverIo,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buffer;
        asio::ip::udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await serverSocket.async_receive_from(
              asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::error_code ignored;
          // A failed echo is ignored here and appears as a loss at the client.
          serverSocket.send_to(asio::buffer(buffer.data(), n), from, 0, ignored);
        }
      },
      asio::detached);
  std::thread serverThread([&] { serverIo.run(); });

  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Fixes the peer, so send() needs no address and only datagrams from the echo server are
  // received.
  socket.connect(serverEndpoint);
  // takeOne() relies on this: with nothing queued, receive() must fail at once instead of blocking
  // the loop.
  socket.non_blocking(true);
  std::array<std::uint8_t, 2048> buffer;
  Link link;
  link.send = [&](const Bytes& payload) {
    std::error_code ec;
    socket.send(asio::buffer(payload), 0, ec);
    return !ec;
  };
  link.takeOne = [&] {
    std::error_code ec;
    socket.receive(asio::buffer(buffer), 0, ec);
    return !ec;
  };
  link.waitReceivable = [&]() -> asio::awaitable<void> {
    // Waits for readiness without reading; the datagram stays queued for takeOne().
    co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  };
  Figures figures = runOn(io, measure(link, roundTrips, total, window));
  // Posted so that the socket is closed on the thread that uses it. The pending receive then
  // fails, the echo coroutine returns, run() is out of work and the join completes.
  asio::post(serverIo, [&] { serverSocket.close(); });
  serverThread.join();
  return figures;
}

// ---- WebTransport ----

Figures benchWebTransport(std::size_t roundTrips, std::size_t total, std::size_t window) {
  const auto certificate = tls::generateCertificate({});
  asio::io_context serverIo;
  ServerConfig config;
  config.listen = {asio::ip::make_address("127.0.0.1"), 0};
  config.credentials = {certificate.certificatePem, certificate.privateKeyPem};
  auto listened = listenWebTransport(serverIo.get_executor(), config);
  if (!std::holds_alternative<std::shared_ptr<ServerEndpoint>>(listened)) {
    std::fprintf(stderr, "listen failed: %s\n", std::get<std::error_code>(listened).message().c_str());
    std::exit(1);
  }
  auto server = std::get<std::shared_ptr<ServerEndpoint>>(listened);
  const auto port = server->localEndpoint().port();
  // Accepts a single session and echoes on it until it ends. The queue is emptied before each
  // wait.
  asio::co_spawn(
      serverIo,
      [&]() -> asio::awaitable<void> {
        auto session = co_await server->accept();
        while (!session->ended()) {
          while (auto datagram = session->tryReceiveDatagram()) session->sendDatagram(*datagram);
          co_await session->waitReceivable();
        }
      },
      asio::detached);
  // Keeps run() from returning for lack of work until the shutdown below.
  auto work = asio::make_work_guard(serverIo);
  std::thread serverThread([&] { serverIo.run(); });

  asio::io_context io;
  ClientConfig clientConfig;
  clientConfig.verification = CertificateVerification::HashPinned;
  // The certificate was made moments ago, so the client recognises it by its digest.
  clientConfig.pinnedDigests = {certificate.sha256};
  auto endpoint = std::get<std::shared_ptr<ClientEndpoint>>(
      makeQuicTransport()->createClientEndpoint(io.get_executor(), clientConfig));
  auto connected = runOn(io, endpoint->connect("https://127.0.0.1:" + std::to_string(port) + "/bench"));
  if (auto* failed = std::get_if<ConnectFailed>(&connected)) {
    std::fprintf(stderr, "connect failed: %s\n", failed->description.c_str());
    std::exit(1);
  }
  auto session = std::get<std::shared_ptr<DatagramSession>>(connected);
  Link link;
  // sendDatagram() returns something that tests true on failure, hence the negation to fit
  // Link::send.
  link.send = [&](const Bytes& payload) { return !session->sendDatagram(payload); };
  link.takeOne = [&] { return session->tryReceiveDatagram().has_value(); };
  link.waitReceivable = [&]() { return session->waitReceivable(); };
  Figures figures = runOn(io, measure(link, roundTrips, total, window));

  session.reset();
  // Runs handlers that are ready after the session is released, without blocking.
  io.poll();
  // The server is released on its own thread. stop() makes run() return even if the echo coroutine
  // is still waiting.
  asio::post(serverIo, [&] {
    server.reset();
    work.reset();
    serverIo.stop();
  });
  serverThread.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t roundTrips = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const std::size_t total = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000;
  const std::size_t window = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32;

  // The benchmarks run one after the other, so they do not compete for the processor.
  const Figures udp = benchUdp(roundTrips, total, window);
  const Figures wt = benchWebTransport(roundTrips, total, window);

  std::printf("%zu-byte datagrams over loopback, %zu round trips, %zu datagrams with %zu in flight\n\n", kPayload,
              roundTrips, total, window);
  std::printf("| path                  | datagrams/s | RTT p50 (us) | RTT p99 (us) | lost |\n");
  std::printf("|-----------------------|-------------|--------------|--------------|------|\n");
  auto row = [](const char* name, const Figures& f) {
    std::printf("| %-21s | %11.0f | %12.1f | %12.1f | %4zu |\n", name, f.datagramsPerSecond, f.p50us, f.p99us, f.lost);
  };
  row("raw UDP echo", udp);
  row("WebTransport echo", wt);
  // Ratios of WebTransport to UDP: 100000 against 200000 datagrams/s prints 0.50, and an RTT ratio
  // above 1 means WebTransport is slower. Losses get no ratio.
  std::printf("| %-21s | %11.2f | %12.2f | %12.2f |      |\n", "WebTransport / UDP",
              wt.datagramsPerSecond / udp.datagramsPerSecond, wt.p50us / udp.p50us, wt.p99us / udp.p99us);
  return 0;
}
