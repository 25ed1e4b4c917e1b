// A misbehaving relay client for the end-to-end tests: it speaks the
// project's own transport (QUIC, HTTP/3, WebTransport datagrams) and relay
// protocol, but does what no well-behaved client does, so the tests can
// watch the relay hold up while legitimate clients keep working.
//
//   tolvane-hostile-client URL CERT_SHA256 ATTACK [--sessions N] [--count N] [--seconds S] [--seed N] [--from IP]
//                          [--victims MAC,...]
//
// ATTACK is one of
//   idle            open the sessions and send nothing at all
//   register-flood  Register a new random MAC again and again on each session; every
//                   16th Register claims one of the --victims MACs instead
//   mac-flood       register once, then send frames from random source MACs
//   chunk-flood     register once, then first chunks of frames that never complete
//   garbage         register once, then random and malformed datagrams of every kind
//   oversize        register once, then datagrams as large as the path carries,
//                   chunks adding up past the largest frame, and sends beyond the limit
//   broadcast       register once, then broadcast frames
//
// --from binds the sessions to that local address (another loopback address
// is another source address to the relay). Each session sends at most --count datagrams (default 10000) within
// --seconds (default 3), as fast as its QUIC connection takes them. Output,
// one line each, on standard output:
//   up N                      N sessions are up (after all connects finished)
//   ended I DESCRIPTION       session I ended (at any time, e.g. refused by the relay)
//   done {json}               the attack is over: counts of what was sent, how long it took
// The sessions stay open after "done" until standard input closes, so the
// relay can be inspected while they still hold what they made it keep.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "transport/webtransport.h"
#include "worker/cert_hash.h"
#include "worker/endpoint.h"

using namespace tolvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string url;
  std::string certHash;
  std::string attack;
  int sessions = 1;
  std::uint64_t count = 10000;
  double seconds = 3;
  std::uint64_t seed = 1;
  std::string from = "127.0.0.1";
  std::vector<std::array<std::uint8_t, 6>> victims;  // MACs of other clients the Register flood also claims
};

struct Totals {
  int up = 0;
  int ended = 0;
  std::uint64_t sent = 0;
  std::uint64_t refusedTooLarge = 0;  // refused by the transport: beyond the peer's datagram limit
  std::uint64_t refusedOther = 0;
  std::uint64_t received = 0;
};

using Mac = std::array<std::uint8_t, 6>;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tolvane-hostile-client: %s\n", why);
  std::fprintf(stderr,
               "usage: tolvane-hostile-client URL CERT_SHA256 ATTACK [--sessions N] [--count N] [--seconds S] "
               "[--seed N] [--from IP] [--victims MAC,...]\n");
  std::exit(2);
}

// "52:54:00:12:34:56,52:54:..." as MACs.
std::vector<std::array<std::uint8_t, 6>> parseMacs(std::string_view list) {
  std::vector<std::array<std::uint8_t, 6>> macs;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string item(list.substr(0, comma));
    std::array<unsigned, 6> v{};
    if (std::sscanf(item.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
      usage("--victims takes MACs separated by commas");
    }
    macs.push_back({std::uint8_t(v[0]), std::uint8_t(v[1]), std::uint8_t(v[2]), std::uint8_t(v[3]), std::uint8_t(v[4]),
                    std::uint8_t(v[5])});
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return macs;
}

Options parse(int argc, char** argv) {
  if (argc < 4) usage("URL, certificate hash and attack needed");
  Options o;
  o.url = argv[1];
  o.certHash = argv[2];
  o.attack = argv[3];
  for (int i = 4; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage("an option without its value");
    const char* value = argv[i + 1];
    if (name == "--sessions") o.sessions = std::atoi(value);
    else if (name == "--count") o.count = std::strtoull(value, nullptr, 10);
    else if (name == "--seconds") o.seconds = std::atof(value);
    else if (name == "--seed") o.seed = std::strtoull(value, nullptr, 10);
    else if (name == "--from") o.from = value;
    else if (name == "--victims") o.victims = parseMacs(value);
    else usage("unknown option");
  }
  if (o.sessions < 1 || o.sessions > 1000) usage("--sessions must be 1 to 1000");
  static constexpr std::string_view kAttacks[] = {"idle",    "register-flood", "mac-flood", "chunk-flood",
                                                  "garbage", "oversize",       "broadcast"};
  bool known = false;
  for (auto a : kAttacks) known = known || a == o.attack;
  if (!known) usage("unknown attack");
  return o;
}

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A locally administered unicast MAC (52:54:... like the clients', so it
// passes for an emulated machine's).
Mac randomMac(std::mt19937_64& rng) {
  const std::uint64_t r = rng();
  return {0x52, 0x54, std::uint8_t(r), std::uint8_t(r >> 8), std::uint8_t(r >> 16), std::uint8_t(r >> 24)};
}

// A frame of an EtherType no stack answers, with random bytes behind it.
Bytes frameDatagram(const Mac& dst, const Mac& src, std::size_t frameLength, std::mt19937_64& rng) {
  Bytes frame(frameLength);
  std::copy(dst.begin(), dst.end(), frame.begin());
  std::copy(src.begin(), src.end(), frame.begin() + 6);
  if (frameLength >= 14) {
    frame[12] = 0x88;
    frame[13] = 0xb5;
  }
  for (std::size_t i = 14; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(rng());
  return protocol::encodeFrame(frame);
}

// The next datagram of the attack on one session; `n` counts from 0.
class Attack {
 public:
  Attack(const Options& options, std::uint64_t seed, Mac own) : options_(options), rng_(seed), own_(own) {}

  bool registersFirst() const { return options_.attack != "idle" && options_.attack != "register-flood"; }

  Bytes next(std::uint64_t n, std::size_t maxPayload) {
    const std::string& a = options_.attack;
    if (a == "register-flood") {
      if (!options_.victims.empty() && n % 16 == 15) {
        return protocol::encodeRegister(options_.victims[n / 16 % options_.victims.size()]);
      }
      return protocol::encodeRegister(randomMac(rng_));
    }
    if (a == "mac-flood") {
      // To its own registered MAC: the relay learns the source and then has
      // nowhere to send the frame, so only the MAC table feels the flood.
      return frameDatagram(own_, randomMac(rng_), 60, rng_);
    }
    if (a == "chunk-flood") {
      // First chunks of 255-chunk frames, each under a new id: none completes.
      Bytes payload(std::min<std::size_t>(protocol::kChunkPayloadSize, maxPayload - protocol::kChunkHeaderSize));
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng_());
      return protocol::encodeChunk({static_cast<std::uint16_t>(n), 0, 255}, payload);
    }
    if (a == "broadcast") return frameDatagram({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, own_, 60 + n % 1000, rng_);
    if (a == "oversize") return oversized(n, maxPayload);
    return garbage(n, maxPayload);
  }

 private:
  Bytes oversized(std::uint64_t n, std::size_t maxPayload) {
    switch (n % 4) {
      case 0: {  // a whole frame as large as the datagram can be, to itself
        Bytes d = frameDatagram(own_, own_, maxPayload - 1, rng_);
        return d;
      }
      case 1: {  // every chunk of a 255-chunk frame, each carrying more than 900 bytes
        const std::uint64_t chunk = n / 4;
        Bytes payload(maxPayload - protocol::kChunkHeaderSize, 0x5a);
        return protocol::encodeChunk(
            {static_cast<std::uint16_t>(chunk / 255), static_cast<std::uint8_t>(chunk % 255), 255}, payload);
      }
      case 2: return Bytes(maxPayload + 1 + n % 1000, 0x01);  // refused by the transport
      default: return protocol::encodeControl(std::string(maxPayload - 1, '{'));  // nesting far past any bound
    }
  }

  Bytes garbage(std::uint64_t n, std::size_t maxPayload) {
    std::uniform_int_distribution<std::size_t> length(0, maxPayload);
    switch (n % 10) {
      case 0: {  // random bytes of random length, any kind byte
        Bytes d(length(rng_));
        for (auto& b : d) b = static_cast<std::uint8_t>(rng_());
        return d;
      }
      case 1: return {};  // empty
      case 2: return {static_cast<std::uint8_t>(3 + rng_() % 253)};  // unknown kind
      case 3: return protocol::encodeControl("{\"type\":\"Register\",\"mac\":\"zz:zz\"}");
      case 4: return protocol::encodeControl(std::string(200, '[') + std::string(200, ']'));
      case 5: return protocol::encodeControl("{\"type\":\"Register\",\"mac\":[1,2,3,4,5,6,7,8,9,10,11,12]}");
      case 6: {  // control text that is not UTF-8
        Bytes d(1 + length(rng_) % 200, 0xff);
        d[0] = 0;
        return d;
      }
      case 7: {  // chunk headers that cannot belong to any frame
        static constexpr std::uint8_t kBad[][5] = {{2, 0, 1, 0, 0}, {2, 0, 1, 5, 5}, {2, 0, 1, 9, 3}};
        const auto& h = kBad[rng_() % 3];
        Bytes d(h, h + 5);
        d.resize(5 + rng_() % 100, 0);
        return d;
      }
      case 8: return {2, 0, 1};  // a chunk shorter than its header
      default: {                 // a frame shorter than an Ethernet header
        Bytes d(1 + rng_() % 14, 0);
        d[0] = 1;
        return d;
      }
    }
  }

  const Options& options_;
  std::mt19937_64 rng_;
  Mac own_;
};

class Runner {
 public:
  Runner(asio::io_context& io, Options options) : io_(io), options_(std::move(options)) {}

  asio::awaitable<void> run() {
    auto pinned = worker::decodeCertHash(options_.certHash);
    if (!pinned || !*pinned) usage("the certificate hash must be 64 hexadecimal digits");
    auto transport = transport::makeQuicTransport();
    auto config = worker::makeClientConfig(*pinned, {.order = false});  // it reads plain datagrams only
    config.localAddress = asio::ip::make_address(options_.from);

    // Connect every session first, so "up" says how many the relay let in.
    sessions_.resize(options_.sessions);
    int pending = options_.sessions;
    asio::steady_timer allConnected(io_, Clock::time_point::max());
    for (int i = 0; i < options_.sessions; ++i) {
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<void> {
            auto made = transport->createClientEndpoint(io_.get_executor(), config);
            if (auto* endpoint = std::get_if<std::shared_ptr<transport::ClientEndpoint>>(&made)) {
              endpoints_.push_back(*endpoint);
              auto connected = co_await (*endpoint)->connect(options_.url);
              if (auto* session = std::get_if<std::shared_ptr<transport::DatagramSession>>(&connected)) {
                sessions_[i] = *session;
              } else {
                line("ended " + std::to_string(i) + " connect failed: " + std::get<transport::ConnectFailed>(connected).description);
                ++totals_.ended;
              }
            }
            if (--pending == 0) allConnected.expires_at(Clock::time_point::min());
          },
          asio::detached);
    }
    // An expired timer (set so by the last connect) completes a wait at once.
    co_await allConnected.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    for (auto& s : sessions_) totals_.up += s ? 1 : 0;
    line("up " + std::to_string(totals_.up));

    for (int i = 0; i < options_.sessions; ++i) {
      if (sessions_[i]) asio::co_spawn(io_, watch(i), asio::detached);
    }
    attacksRunning_ = 0;
    asio::steady_timer attacksOver(io_, Clock::time_point::max());
    for (int i = 0; i < options_.sessions; ++i) {
      if (!sessions_[i] || options_.attack == "idle") continue;
      ++attacksRunning_;
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<void> {
            co_await attack(i);
            if (--attacksRunning_ == 0) attacksOver.expires_at(Clock::time_point::min());
          },
          asio::detached);
    }
    const auto attackStarted = Clock::now();
    if (attacksRunning_ > 0) co_await attacksOver.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto attackMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attackStarted).count();
    // What was handed to QUIC last leaves within its next round trips.
    asio::steady_timer flush(io_, 200ms);
    co_await flush.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    line("done {\"up\":" + std::to_string(totals_.up) + ",\"ended\":" + std::to_string(totals_.ended) +
         ",\"sent\":" + std::to_string(totals_.sent) + ",\"refusedTooLarge\":" + std::to_string(totals_.refusedTooLarge) +
         ",\"refusedOther\":" + std::to_string(totals_.refusedOther) + ",\"received\":" + std::to_string(totals_.received) +
         ",\"ms\":" + std::to_string(attackMs) + "}");

    // Hold the sessions until standard input closes.
    asio::posix::stream_descriptor input(io_, ::dup(STDIN_FILENO));
    std::array<char, 256> buffer;
    for (;;) {
      auto [ec, n] = co_await input.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    sessions_.clear();
    endpoints_.clear();
    io_.stop();
  }

 private:
  // Reports the session's end and takes what the relay sends (broadcasts of
  // others), so nothing piles up here.
  asio::awaitable<void> watch(int i) {
    std::weak_ptr<transport::DatagramSession> weak = sessions_[i];
    for (;;) {
      auto session = weak.lock();
      if (!session) co_return;
      while (session->tryReceiveDatagram()) ++totals_.received;
      if (auto ended = session->ended()) {
        ++totals_.ended;
        line("ended " + std::to_string(i) + " " + ended->description);
        co_return;
      }
      co_await session->waitReceivable();
    }
  }

  asio::awaitable<void> attack(int i) {
    std::mt19937_64 seeds(options_.seed * 1000003 + i);
    const Mac own = randomMac(seeds);
    Attack attack(options_, seeds(), own);
    std::weak_ptr<transport::DatagramSession> weak = sessions_[i];
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options_.seconds));
    if (attack.registersFirst()) {
      if (auto session = weak.lock()) session->sendDatagram(protocol::encodeRegister(own));
    }
    for (std::uint64_t n = 0; n < options_.count && Clock::now() < deadline; ++n) {
      auto session = weak.lock();
      if (!session || session->ended()) co_return;
      while (!session->canSendDatagram() && !session->ended()) co_await session->waitSendable();
      const std::size_t max = session->maxDatagramPayload();
      if (max < 64) co_return;
      if (auto error = session->sendDatagram(attack.next(n, max))) {
        if (*error == transport::SendError::TooLarge) ++totals_.refusedTooLarge;
        else ++totals_.refusedOther;
      } else {
        ++totals_.sent;
      }
      // Let the connection write and read between bursts.
      if (n % 64 == 63) co_await asio::post(io_, asio::use_awaitable);
    }
  }

  asio::io_context& io_;
  Options options_;
  Totals totals_;
  std::vector<std::shared_ptr<transport::ClientEndpoint>> endpoints_;
  std::vector<std::shared_ptr<transport::DatagramSession>> sessions_;
  int attacksRunning_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  asio::io_context io;
  Runner runner(io, std::move(options));
  asio::co_spawn(io, runner.run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
