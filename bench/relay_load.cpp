// A light load generator for the relay: many sessions of the project's own
// transport and relay protocol on a few threads (one io_context each, many
// QUIC connections per thread), so the relay, not its clients, is what a
// benchmark saturates.
//
//   tolvane-relay-load URL CERT_SHA256 [--sessions M] [--threads T] [--mac-base N] [--from IP]
//                      [--max-seconds S]
//
// Session i registers MAC 02:00:00 + (mac-base + i) and sends its frames
// through the relay's switch to session (i + M/2) % M of the same process,
// which sends its own back the same way; M must be even. Frames are 64 and
// 1514 bytes alternating (the larger as two chunks, as the link sends them)
// and carry a step, a sequence number and a send time; every tenth is a
// ping the receiver answers with a 64-byte pong, for the round trip.
//
// Commands on standard input, one a line:
//   run STEP RATE SECONDS [DRAIN]  every session sends RATE frames/s for SECONDS, then waits DRAIN
//                                  seconds (default 1.5) for what is still on its way
//   quit                           (or end of input) closes the sessions and exits
// Output on standard output, one line each:
//   up N                 N sessions are up and registered
//   failed DESCRIPTION   not every session came up (then it exits 1)
//   result {json}        one step: sent, refused, received, lost, outOfOrder, duplicates,
//                        late, rtt p50/p99 in µs, this process's CPU seconds and the wall time
// Everything is bounded: at most 1000 sessions, 60 s per step, and the
// whole process ends after --max-seconds (default 900) whatever it is doing.
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "protocol/reassembler.h"
#include "protocol/repair_group.h"
#include "transport/webtransport.h"
#include "worker/cert_hash.h"
#include "worker/endpoint.h"

using namespace tolvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mac = std::array<std::uint8_t, 6>;

namespace {

constexpr std::uint16_t kEtherType = 0x88b5;  // local experimental
enum : std::uint8_t { kData = 1, kPing = 2, kPong = 3 };
// dst, src, type, kind, step, seq, send time (ns of the steady clock)
constexpr std::size_t kHeaderSize = 14 + 1 + 4 + 4 + 8;
constexpr int kMaxSessions = 1000;
constexpr double kMaxStepSeconds = 60;
constexpr auto kTick = 1ms;
constexpr auto kHeartbeatPeriod = 5s;
// Round trips kept per thread and step: plenty for a p99.
constexpr std::size_t kMaxRttSamples = 200000;
// Sequence numbers a receiver remembers for spotting duplicates.
constexpr std::size_t kSeenWindow = 8192;

struct Options {
  std::string url;
  std::string certHash;
  int sessions = 2;
  int threads = 1;
  std::uint32_t macBase = 1;
  std::string from = "127.0.0.1";
  double maxSeconds = 900;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tolvane-relay-load: %s\n", why);
  std::fprintf(stderr,
               "usage: tolvane-relay-load URL CERT_SHA256 [--sessions M] [--threads T] [--mac-base N] [--from IP] "
               "[--max-seconds S]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 3) usage("URL and certificate hash needed");
  Options o;
  o.url = argv[1];
  o.certHash = argv[2];
  for (int i = 3; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage("an option without its value");
    const char* value = argv[i + 1];
    if (name == "--sessions") o.sessions = std::atoi(value);
    else if (name == "--threads") o.threads = std::atoi(value);
    else if (name == "--mac-base") o.macBase = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else if (name == "--from") o.from = value;
    else if (name == "--max-seconds") o.maxSeconds = std::atof(value);
    else usage("unknown option");
  }
  if (o.sessions < 2 || o.sessions > kMaxSessions || o.sessions % 2 != 0) usage("--sessions must be even, 2 to 1000");
  if (o.threads < 1 || o.threads > 64) usage("--threads must be 1 to 64");
  if (o.macBase + o.sessions > 0xFFFFFF) usage("--mac-base too large");
  if (!(o.maxSeconds > 0)) usage("--max-seconds must be positive");
  return o;
}

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Mac macOf(std::uint32_t index) {
  return {0x02, 0, 0, std::uint8_t(index >> 16), std::uint8_t(index >> 8), std::uint8_t(index)};
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// What one thread counted in one step; added up over the threads.
struct StepCounts {
  std::uint64_t sent = 0;        // frames handed to the transport
  std::uint64_t refused = 0;     // frames not sent: the transport's queue was full
  std::uint64_t received = 0;    // this step's frames that arrived, duplicates not counted
  std::uint64_t outOfOrder = 0;  // arrived after a later one from the same sender
  std::uint64_t duplicates = 0;
  std::uint64_t late = 0;        // frames of an earlier step
  std::vector<std::uint32_t> rttUs;

  void add(const StepCounts& o) {
    sent += o.sent;
    refused += o.refused;
    received += o.received;
    outOfOrder += o.outOfOrder;
    duplicates += o.duplicates;
    late += o.late;
    rttUs.insert(rttUs.end(), o.rttUs.begin(), o.rttUs.end());
  }
};

struct Session {
  Mac mac{};
  Mac peer{};
  std::shared_ptr<transport::ClientEndpoint> endpoint;
  std::shared_ptr<transport::DatagramSession> session;
  protocol::Reassembler reassembler;
  std::uint16_t chunkCounter = 0;
  bool registered = false;
  Clock::time_point lastSent{};
  // Sending, per step.
  std::uint32_t seq = 0;
  double owed = 0;
  double phase = 0;  // in [0, 1): where in the sending period this session's frames fall
  // Receiving, per step: what came from the peer.
  std::int64_t highest = -1;
  std::bitset<kSeenWindow> seen;
};

// The sessions of one thread and its io_context.
class LoadThread {
 public:
  explicit LoadThread(const Options& options) : options_(options) {}

  asio::io_context io;
  std::vector<std::unique_ptr<Session>> sessions;

  // Connects and registers every session; `done(up)` runs on this thread.
  void start(std::function<void(int up, std::string failure)> done) {
    asio::co_spawn(io, connectAll(std::move(done)), asio::detached);
  }

  // Starts counting for `step`. Every thread is prepared before any sends,
  // so no thread takes a peer's first frames of a step for late ones.
  void prepareStep(std::uint32_t step) {
    counts_ = StepCounts{};
    step_ = step;
    for (auto& s : sessions) {
      s->seq = 0;
      // Sessions start at evenly spread phases, as unrelated machines
      // would, rather than all sending in the same tick.
      s->owed = s->phase;
      s->highest = -1;
      s->seen.reset();
    }
  }

  // Runs the prepared step and reports its counts through `done` (on this thread).
  void runStep(double rate, double seconds, double drain, std::function<void(StepCounts)> done) {
    asio::co_spawn(io, stepLoop(rate, seconds, drain, std::move(done)), asio::detached);
  }

  // Ends every wait of this thread and releases the sessions, which closes
  // their connections (the relay then forgets them at once).
  void close() {
    asio::post(io, [this] {
      stopping_ = true;
      stop_.cancel();
      for (auto& s : sessions) {
        s->session.reset();
        s->endpoint.reset();
      }
    });
  }

 private:
  asio::awaitable<void> connectAll(std::function<void(int, std::string)> done) {
    auto pinned = worker::decodeCertHash(options_.certHash);
    if (!pinned || !*pinned) usage("the certificate hash must be 64 hexadecimal digits");
    auto transport = transport::makeQuicTransport();
    auto config = worker::makeClientConfig(*pinned, {.order = false});  // it reads plain datagrams only
    config.localAddress = asio::ip::make_address(options_.from);
    pending_ = static_cast<int>(sessions.size());
    asio::steady_timer allDone(io, Clock::time_point::max());
    for (auto& s : sessions) {
      asio::co_spawn(
          io,
          [&, s = s.get()]() -> asio::awaitable<void> {
            co_await connectOne(*transport, config, *s);
            if (--pending_ == 0) allDone.expires_at(Clock::time_point::min());
          },
          asio::detached);
    }
    co_await allDone.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    int up = 0;
    for (auto& s : sessions) up += s->registered ? 1 : 0;
    for (auto& s : sessions) {
      if (s->session) asio::co_spawn(io, receiveLoop(*s), asio::detached);
    }
    asio::co_spawn(io, heartbeatLoop(), asio::detached);
    done(up, failure_);
  }

  asio::awaitable<void> connectOne(transport::ClientTransport& transport, const transport::ClientConfig& config,
                                   Session& s) {
    auto made = transport.createClientEndpoint(io.get_executor(), config);
    auto* endpoint = std::get_if<std::shared_ptr<transport::ClientEndpoint>>(&made);
    if (!endpoint) {
      failure_ = "socket: " + std::get<std::error_code>(made).message();
      co_return;
    }
    s.endpoint = *endpoint;
    auto connected = co_await s.endpoint->connect(options_.url);
    auto* session = std::get_if<std::shared_ptr<transport::DatagramSession>>(&connected);
    if (!session) {
      failure_ = "connect: " + std::get<transport::ConnectFailed>(connected).description;
      co_return;
    }
    s.session = *session;
    // Register, again each second until the relay answers (as the link does), for at most 10 s.
    const Bytes reg = protocol::encodeRegister(s.mac);
    for (int attempt = 0; attempt < 10 && !s.registered; ++attempt) {
      s.session->sendDatagram(reg);
      const auto until = Clock::now() + 1s;
      while (!s.registered && Clock::now() < until) {
        if (s.session->ended()) {
          failure_ = "session ended: " + s.session->ended()->description;
          co_return;
        }
        // Polled every 5 ms: registering is not what this tool measures.
        asio::steady_timer wait(io, 5ms);
        co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        while (auto d = s.session->tryReceiveDatagram()) {
          if (!d->empty() && (*d)[0] == static_cast<std::uint8_t>(protocol::DatagramKind::Control) &&
              protocol::parseAssigned(ByteView(*d).subspan(1)).isAssigned) {
            s.registered = true;
          }
        }
      }
    }
    if (!s.registered) failure_ = "no answer to Register";
  }

  asio::awaitable<void> heartbeatLoop() {
    static const Bytes kHeartbeat = protocol::encodeHeartbeat();
    asio::steady_timer timer(io);
    while (!stopping_) {
      const auto now = Clock::now();
      for (auto& s : sessions) {
        if (s->session && now - s->lastSent >= kHeartbeatPeriod) {
          s->session->sendDatagram(kHeartbeat);
          s->lastSent = now;
        }
      }
      timer.expires_after(1s);
      using namespace asio::experimental::awaitable_operators;
      co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                stop_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }
  }

  asio::awaitable<void> receiveLoop(Session& s) {
    std::weak_ptr<transport::DatagramSession> weak = s.session;
    for (;;) {
      auto session = weak.lock();
      if (!session || stopping_) co_return;
      while (auto d = session->tryReceiveDatagram()) {
        if (d->empty()) continue;
        if ((*d)[0] == static_cast<std::uint8_t>(protocol::DatagramKind::Frame)) {
          onFrame(s, ByteView(*d).subspan(1));
        } else if ((*d)[0] == static_cast<std::uint8_t>(protocol::DatagramKind::Chunk)) {
          if (auto frame = s.reassembler.acceptChunk(*d)) onFrame(s, *frame);
        }
      }
      if (session->ended()) co_return;
      using namespace asio::experimental::awaitable_operators;
      co_await (session->waitReceivable() || stop_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }
  }

  void onFrame(Session& s, ByteView frame) {
    if (frame.size() < kHeaderSize || frame[12] != (kEtherType >> 8) || frame[13] != (kEtherType & 0xFF)) return;
    const std::uint8_t kind = frame[14];
    const std::uint32_t step = get32(frame.data() + 15);
    const std::uint32_t seq = get32(frame.data() + 19);
    const std::uint64_t sentAt = get64(frame.data() + 23);
    if (step != step_) {
      if (kind != kPong) ++counts_.late;
      return;
    }
    if (kind == kPong) {
      if (counts_.rttUs.size() < kMaxRttSamples) counts_.rttUs.push_back(std::uint32_t((nowNs() - sentAt) / 1000));
      return;
    }
    // Duplicates and order, over the last kSeenWindow sequence numbers.
    const std::int64_t n = seq;
    if (n > s.highest) {
      for (std::int64_t k = std::max(s.highest + 1, n - std::int64_t(kSeenWindow) + 1); k <= n; ++k) {
        s.seen.reset(std::size_t(k % kSeenWindow));
      }
      s.highest = n;
    } else {
      ++counts_.outOfOrder;
      if (s.highest - n >= std::int64_t(kSeenWindow)) {
        ++counts_.received;  // too old to tell; counted once
        return;
      }
    }
    const std::size_t bit = std::size_t(n % kSeenWindow);
    if (s.seen.test(bit)) {
      ++counts_.duplicates;
      if (n < s.highest) --counts_.outOfOrder;  // a repeat, not a reordering
      return;
    }
    s.seen.set(bit);
    ++counts_.received;
    if (kind == kPing) {
      Bytes pong(64, 0);
      writeHeader(pong.data(), ByteView(frame).subspan(6, 6).data(), s.mac.data(), kPong, step, seq, sentAt);
      if (s.session && s.session->canSendDatagram()) s.session->sendDatagram(protocol::encodeFrame(pong));
    }
  }

  static void writeHeader(std::uint8_t* f, const std::uint8_t* dst, const std::uint8_t* src, std::uint8_t kind,
                          std::uint32_t step, std::uint32_t seq, std::uint64_t time) {
    std::copy_n(dst, 6, f);
    std::copy_n(src, 6, f + 6);
    f[12] = kEtherType >> 8;
    f[13] = kEtherType & 0xFF;
    f[14] = kind;
    put32(f + 15, step);
    put32(f + 19, seq);
    put64(f + 23, time);
  }

  // Sends one frame as the link would: whole up to 950 bytes, else chunks.
  void sendFrame(Session& s) {
    const std::uint32_t seq = s.seq++;
    const std::size_t size = seq % 2 ? 1514 : 64;
    const std::uint8_t kind = seq % 10 == 0 ? kPing : kData;
    if (!s.session || !s.session->canSendDatagram()) {
      ++counts_.refused;
      return;
    }
    frame_.assign(size, 0);
    writeHeader(frame_.data(), s.peer.data(), s.mac.data(), kind, step_, seq, nowNs());
    if (size <= protocol::kWholeFrameLimit) {
      if (s.session->sendDatagram(protocol::encodeFrame(frame_))) {
        ++counts_.refused;
        return;
      }
    } else {
      for (const Bytes& chunk : protocol::splitFrame(frame_, s.chunkCounter)) {
        protocol::sendRepairable(*s.session, chunk);
      }
    }
    s.lastSent = Clock::now();
    ++counts_.sent;
  }

  asio::awaitable<void> stepLoop(double rate, double seconds, double drain, std::function<void(StepCounts)> done) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    asio::steady_timer timer(io);
    auto last = start;
    // Each tick pays what the time since the last one owes, so a late tick
    // catches up instead of lowering the rate.
    for (auto now = Clock::now(); now < end && !stopping_; now = Clock::now()) {
      const double owed = rate * std::chrono::duration<double>(now - last).count();
      last = now;
      for (auto& s : sessions) {
        s->owed += owed;
        while (s->owed >= 1) {
          s->owed -= 1;
          sendFrame(*s);
        }
      }
      timer.expires_at(std::min(now + kTick, end));
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drain)));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    StepCounts result = std::move(counts_);
    counts_ = StepCounts{};
    step_ = 0;  // what still arrives now is late
    done(std::move(result));
  }

  const Options& options_;
  int pending_ = 0;
  std::string failure_;
  bool stopping_ = false;
  asio::steady_timer stop_{io, Clock::time_point::max()};  // cancelled by close()
  std::uint32_t step_ = 0;
  StepCounts counts_;
  Bytes frame_;
};

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, std::size_t(p / 100 * double(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The bound on the whole run, whatever the driver does.
  std::thread([seconds = options.maxSeconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "tolvane-relay-load: --max-seconds reached\n");
    std::_Exit(3);
  }).detach();

  std::vector<std::unique_ptr<LoadThread>> threads;
  for (int t = 0; t < options.threads; ++t) threads.push_back(std::make_unique<LoadThread>(options));
  const int half = options.sessions / 2;
  for (int i = 0; i < options.sessions; ++i) {
    auto s = std::make_unique<Session>();
    s->phase = double(i) / options.sessions;
    s->mac = macOf(options.macBase + i);
    s->peer = macOf(options.macBase + (i + half) % options.sessions);
    threads[i % options.threads]->sessions.push_back(std::move(s));
  }

  std::mutex mutex;
  std::condition_variable changed;
  int reported = 0;
  int up = 0;
  std::string failure;
  std::vector<std::thread> runners;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& t : threads) {
    guards.push_back(asio::make_work_guard(t->io));
    t->start([&](int n, std::string why) {
      const std::lock_guard lock(mutex);
      up += n;
      if (!why.empty()) failure = why;
      ++reported;
      changed.notify_all();
    });
    runners.emplace_back([io = &t->io] { io->run(); });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reported == options.threads; });
  }
  const bool allUp = up == options.sessions;
  if (allUp) line("up " + std::to_string(up));
  else line("failed " + std::to_string(up) + " of " + std::to_string(options.sessions) + " up; " + failure);

  std::string command;
  while (allUp && std::getline(std::cin, command)) {
    std::istringstream words(command);
    std::string op;
    words >> op;
    if (op == "quit") break;
    if (op != "run") {
      std::fprintf(stderr, "tolvane-relay-load: unknown command \"%s\"\n", op.c_str());
      continue;
    }
    std::uint32_t step = 0;
    double rate = 0, seconds = 0, drain = 1.5;
    words >> step >> rate >> seconds;
    if (!(words >> drain)) drain = 1.5;
    if (step == 0 || !(rate >= 0) || rate > 100000 || !(seconds > 0) || seconds > kMaxStepSeconds || !(drain >= 0) ||
        drain > 10) {
      std::fprintf(stderr, "tolvane-relay-load: run needs STEP>0 RATE(0..100000) SECONDS(0..60] [DRAIN 0..10]\n");
      continue;
    }
    StepCounts total;
    int finished = 0;
    for (auto& t : threads) {
      asio::post(t->io, [&, t = t.get()] {
        t->prepareStep(step);
        const std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return finished == options.threads; });
      finished = 0;
    }
    const double cpuBefore = cpuSeconds();
    const auto wallStart = Clock::now();
    for (auto& t : threads) {
      asio::post(t->io, [&, t = t.get()] {
        t->runStep(rate, seconds, drain, [&](StepCounts counts) {
          const std::lock_guard lock(mutex);
          total.add(counts);
          ++finished;
          changed.notify_all();
        });
      });
    }
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return finished == options.threads; });
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpu = cpuSeconds() - cpuBefore;
    std::sort(total.rttUs.begin(), total.rttUs.end());
    const std::uint64_t lost = total.sent > total.received ? total.sent - total.received : 0;
    char text[768];
    std::snprintf(text, sizeof text,
                  "result {\"step\":%u,\"rate\":%g,\"seconds\":%g,\"sessions\":%d,\"sent\":%llu,\"refused\":%llu,"
                  "\"received\":%llu,\"lost\":%llu,\"outOfOrder\":%llu,\"duplicates\":%llu,\"late\":%llu,"
                  "\"rttCount\":%zu,\"rttP50Us\":%u,\"rttP99Us\":%u,\"cpuSeconds\":%.3f,\"wallSeconds\":%.3f}",
                  step, rate, seconds, options.sessions, (unsigned long long)total.sent,
                  (unsigned long long)total.refused, (unsigned long long)total.received, (unsigned long long)lost,
                  (unsigned long long)total.outOfOrder, (unsigned long long)total.duplicates,
                  (unsigned long long)total.late, total.rttUs.size(), percentile(total.rttUs, 50),
                  percentile(total.rttUs, 99), cpu, wall);
    line(text);
  }

  // Releasing the sessions closes their connections; a moment later the
  // process ends without unwinding what the threads still have pending.
  for (auto& t : threads) t->close();
  std::this_thread::sleep_for(300ms);
  std::fflush(stdout);
  std::_Exit(allUp ? 0 : 1);
}
