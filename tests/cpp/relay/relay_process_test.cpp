// The relay process over real sockets on loopback: what a reload, a
// certificate renewal and a stop do to the relay that serves.
#include "relay/relay_process.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "protocol/log_capture.h"
#include "protocol/order_stamper.h"
#include "protocol/ordered_datagram.h"
#include "transport/tls/certificate.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;

class RelayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    out_ = ::open_memstream(&outText_, &outSize_);
    err_ = ::open_memstream(&errText_, &errSize_);
    options_.listen = {asio::ip::make_address("127.0.0.1"), 0};
    options_.threads = 1;
  }
  void TearDown() override {
    process_.reset();
    std::fclose(out_);
    std::fclose(err_);
    std::free(outText_);
    std::free(errText_);
    std::filesystem::remove_all(root_);
  }

  void write(const std::string& name, const std::string& text) const { std::ofstream(root_ / name) << text; }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  void writeCertificate(const transport::tls::GeneratedCertificate& certificate) const {
    write("cert.pem", certificate.certificatePem);
    write("key.pem", certificate.privateKeyPem);
  }

  void load() {
    ProcessSurroundings surroundings{out_, err_, [this] { return now_; }};
    surroundings.takeCredentials = [this](std::size_t thread, transport::ServerEndpoint& endpoint,
                                          const transport::ServerCredentials& pem) -> std::optional<std::string> {
      if (refusingThread_ && *refusingThread_ == thread) return std::string("out of memory");
      auto failed = endpoint.replaceCredentials(pem);
      if (!failed) held_[thread] = *transport::tls::certificateDigest(pem.certificateChainPem);
      return failed;
    };
    auto loaded = RelayProcess::load(io_, options_, std::move(surroundings));
    if (auto* failure = std::get_if<RelayProcess::Failure>(&loaded)) FAIL() << failure->text;
    process_ = std::get<std::unique_ptr<RelayProcess>>(std::move(loaded));
    process_->start();
  }

  std::string printed() {
    std::fflush(out_);
    return std::string(outText_, outSize_);
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && !io_.stopped() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    return done();
  }

  // A session to the relay, pinned to `digest`; empty when it is refused.
  std::shared_ptr<transport::DatagramSession> connect(const transport::Sha256Digest& digest,
                                                      std::string_view target = "/link",
                                                      std::vector<std::string> extensions = {}) {
    transport::ClientConfig config;
    config.localAddress = asio::ip::make_address("127.0.0.1");
    config.verification = transport::CertificateVerification::HashPinned;
    config.pinnedDigests = {digest};
    config.handshakeTimeout = 5s;
    config.extensions = std::move(extensions);
    auto endpoint = std::get<std::shared_ptr<transport::ClientEndpoint>>(
        transport::makeQuicTransport()->createClientEndpoint(io_.get_executor(), config));
    const std::string url = "https://127.0.0.1:" + std::to_string(process_->localEndpoint().port()) + std::string(target);
    std::optional<std::variant<std::shared_ptr<transport::DatagramSession>, transport::ConnectFailed>> result;
    asio::co_spawn(io_, endpoint->connect(url), [&](std::exception_ptr e, auto value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    runUntil([&] { return result.has_value(); });
    clients_.push_back(endpoint);
    if (!result || !std::holds_alternative<std::shared_ptr<transport::DatagramSession>>(*result)) return nullptr;
    return std::get<std::shared_ptr<transport::DatagramSession>>(*result);
  }

  std::filesystem::path root_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  char* outText_ = nullptr;
  char* errText_ = nullptr;
  std::size_t outSize_ = 0;
  std::size_t errSize_ = 0;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  asio::io_context io_;
  Options options_;
  std::unique_ptr<RelayProcess> process_;
  std::optional<std::size_t> refusingThread_;  // its endpoint refuses new credentials
  std::map<std::size_t, transport::Sha256Digest> held_;  // what each thread's endpoint took last
  std::vector<std::shared_ptr<transport::ClientEndpoint>> clients_;
};

// Whatever the reload cannot load leaves what is in force; what it can load
// replaces it.
TEST_F(RelayProcessTest, AReloadThatDoesNotLoadKeepsTheOldTokensAndCertificate) {
  const auto first = transport::tls::generateCertificate({});
  writeCertificate(first);
  write("tokens", "old-token\n");
  options_.certFile = path("cert.pem");
  options_.keyFile = path("key.pem");
  options_.tokenFile = path("tokens");
  ASSERT_NO_FATAL_FAILURE(load());

  const auto other = transport::tls::generateCertificate({});
  const struct {
    const char* name;
    std::string tokens, cert, key;
  } refused[] = {
      {"TokenFileWithoutATokenAndACertificateWithoutItsKey", "# none\n", other.certificatePem, first.privateKeyPem},
      {"TokenFileWithABadTokenAndNoCertificate", "bad token\n", "not a certificate\n", first.privateKeyPem},
  };
  for (const auto& c : refused) {
    write("tokens", c.tokens);
    write("cert.pem", c.cert);
    write("key.pem", c.key);
    process_->reload();
    EXPECT_TRUE(process_->access().tokenStillAccepted("/link?token=old-token")) << c.name;
    EXPECT_EQ(process_->certificateDigest(), first.sha256) << c.name;
  }
  EXPECT_NE(connect(first.sha256, "/link?token=old-token"), nullptr);

  write("tokens", "new-token\n");
  writeCertificate(other);
  process_->reload();
  EXPECT_FALSE(process_->access().tokenStillAccepted("/link?token=old-token"));
  EXPECT_TRUE(process_->access().tokenStillAccepted("/link?token=new-token"));
  EXPECT_EQ(process_->certificateDigest(), other.sha256);
  EXPECT_NE(printed().find("cert-sha256 " + transport::tls::toHex(other.sha256) + "\n"), std::string::npos);
  EXPECT_NE(connect(other.sha256, "/link?token=new-token"), nullptr);
}

TEST_F(RelayProcessTest, RenewWritesTheNextCertificateWhenTheKeptOneIsDueAndServesIt) {
  // Made 13 days and an hour ago: due by now, and the next one, made now,
  // is valid by the client's (real) clock at once.
  now_ -= 14 * 24h - CertificateStore::kRenewBefore + 1h;
  options_.stateDir = (root_ / "state").string();
  ASSERT_NO_FATAL_FAILURE(load());
  const auto first = process_->certificateDigest();
  process_->renew();  // not due yet
  EXPECT_EQ(process_->certificateDigest(), first);

  now_ = std::chrono::system_clock::now();
  process_->renew();
  const auto next = process_->certificateDigest();
  EXPECT_NE(next, first);
  std::stringstream onDisk;
  onDisk << std::ifstream(root_ / "state" / "cert.pem").rdbuf();
  EXPECT_EQ(transport::tls::certificateDigest(onDisk.str()), next);
  const std::string hex = transport::tls::toHex(next);
  EXPECT_NE(printed().find("cert-sha256 " + hex + "\n"), std::string::npos) << printed();
  EXPECT_NE(connect(next), nullptr);
}

std::string readFile(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The clients check validity by the real clock; the relay's clock is set so
// that each certificate it makes is valid by it when it is made at "now".
TEST_F(RelayProcessTest, TellsTheNextCertificateDaysAheadThenSwitchesToItAndOnlyItsPinsConnect) {
  testing::LogCapture logs(logging::kRelayTarget);
  const auto realNow = now_;
  options_.stateDir = (root_ / "state").string();
  now_ = realNow - 10 * 24h - 1h;  // the first one: its successor is due now
  ASSERT_NO_FATAL_FAILURE(load());
  const auto first = process_->certificateDigest();
  EXPECT_FALSE(process_->nextCertificateDigest());

  now_ = realNow;
  process_->renew();
  ASSERT_TRUE(process_->nextCertificateDigest());
  const auto next = *process_->nextCertificateDigest();
  EXPECT_NE(next, first);
  EXPECT_EQ(process_->certificateDigest(), first) << "the served one stays until the switch";
  EXPECT_EQ(transport::tls::certificateDigest(readFile(root_ / "state" / "cert.pem")), first);
  bool told = false;
  for (const auto& message : logs.messages()) told = told || message.find(transport::tls::toHex(next)) != std::string::npos;
  EXPECT_TRUE(told) << "operators learn the next hash ahead";
  EXPECT_NE(connect(first), nullptr);

  now_ = realNow + 3 * 24h - 1h;  // the first one's switch
  process_->renew();
  EXPECT_EQ(process_->certificateDigest(), next);
  EXPECT_FALSE(process_->nextCertificateDigest());
  EXPECT_EQ(transport::tls::certificateDigest(readFile(root_ / "state" / "cert.pem")), next);
  EXPECT_NE(printed().find("cert-sha256 " + transport::tls::toHex(next) + "\n"), std::string::npos);
  EXPECT_NE(connect(next), nullptr);
  EXPECT_EQ(connect(first), nullptr) << "a client pinned to the old hash only is refused";

  now_ = realNow + 10 * 24h;  // the one after is due
  process_->renew();
  ASSERT_TRUE(process_->nextCertificateDigest());
  EXPECT_NE(*process_->nextCertificateDigest(), next);
  EXPECT_NE(*process_->nextCertificateDigest(), first);
}

// A switch the endpoints refuse changes nothing, on disk neither, and is
// tried again; a refusal on another thread than the first counts as well.
TEST_F(RelayProcessTest, ASwitchThatAThreadRefusesKeepsServingAndKeepingTheOldOneAndIsRetried) {
  for (const std::size_t refusing : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(refusing);
    testing::LogCapture logs(logging::kRelayTarget);
    process_.reset();
    std::filesystem::remove_all(root_ / "state");
    options_.threads = 2;
    options_.stateDir = (root_ / "state").string();
    const auto realNow = std::chrono::system_clock::now();
    now_ = realNow - 13 * 24h - 1h;  // switch due now
    ASSERT_NO_FATAL_FAILURE(load());
    const auto first = process_->certificateDigest();
    now_ = realNow;
    refusingThread_ = refusing;
    process_->renew();
    EXPECT_EQ(process_->certificateDigest(), first);
    EXPECT_EQ(transport::tls::certificateDigest(readFile(root_ / "state" / "cert.pem")), first)
        << "what is on disk is what is served";
    bool reported = false;
    for (const auto& message : logs.messages()) reported = reported || message.find("out of memory") != std::string::npos;
    EXPECT_TRUE(reported);
    for (const auto& [thread, digest] : held_) EXPECT_EQ(digest, first) << "thread " << thread << " went back";

    refusingThread_.reset();
    process_->renew();
    const auto next = process_->certificateDigest();
    EXPECT_NE(next, first);
    EXPECT_EQ(transport::tls::certificateDigest(readFile(root_ / "state" / "cert.pem")), next);
    EXPECT_EQ(held_, (std::map<std::size_t, transport::Sha256Digest>{{0, next}, {1, next}}));
    held_.clear();
  }
}

TEST_F(RelayProcessTest, KeptLeasesOutsideThePoolOrMalformedAreDroppedAndTheRestWrittenBackAtStop) {
  options_.stateDir = (root_ / "state").string();
  ASSERT_TRUE(std::filesystem::create_directory(root_ / "state"));
  write("state/leases",
        "52:54:00:00:00:01 10.0.0.9\n"
        "52:54:00:00:00:02 192.168.1.1\n"
        "garbage\n");
  ASSERT_NO_FATAL_FAILURE(load());
  process_->stop();
  std::stringstream onDisk;
  onDisk << std::ifstream(root_ / "state" / "leases").rdbuf();
  EXPECT_EQ(onDisk.str(), "# tolvane-relay address leases: MAC IPv4\n52:54:00:00:00:01 10.0.0.9\n");
}

TEST_F(RelayProcessTest, StopEndsTheSessionsAndThenItsLoop) {
  ASSERT_NO_FATAL_FAILURE(load());
  const auto digest = process_->certificateDigest();
  const auto first = connect(digest);
  const auto second = connect(digest);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(runUntil([&] { return process_->sessionCount() == 2; }));

  process_->stop();
  std::optional<transport::SessionEnded> firstEnded, secondEnded;
  auto awaitEnd = [this](std::shared_ptr<transport::DatagramSession> session,
                         std::optional<transport::SessionEnded>& ended) {
    asio::co_spawn(
        io_,
        [session, &ended]() -> asio::awaitable<void> {
          for (;;) {
            auto next = co_await transport::receiveDatagram(*session);
            if (auto* end = std::get_if<transport::SessionEnded>(&next)) {
              ended = *end;
              co_return;
            }
          }
        },
        asio::detached);
  };
  awaitEnd(first, firstEnded);
  awaitEnd(second, secondEnded);
  // The loop stops once the goodbyes had their moment. The clients share
  // it here, so on a slow machine they may hear only after it ran again.
  bool loopStopped = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(loopStopped && firstEnded && secondEnded) && std::chrono::steady_clock::now() < deadline) {
    if (io_.stopped()) {
      loopStopped = true;
      io_.restart();
    }
    io_.run_one_for(100ms);
  }
  EXPECT_TRUE(loopStopped);
  EXPECT_TRUE(firstEnded.has_value());
  EXPECT_TRUE(secondEnded.has_value());
  EXPECT_EQ(process_->sessionCount(), 0u);
}

// Two clients of the relay, one sending a small and a chunked broadcast
// frame: only when the client asked for the "order" extension and the relay
// agreed does either side use the ordered kinds; otherwise the receiver
// gets exactly the plain datagrams.
TEST_F(RelayProcessTest, TheOrderExtensionIsUsedOnlyWhenTheClientAsksAndTheRelayAgrees) {
  struct Case {
    bool clientAsks;
    bool relayAgrees;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "client asks " << c.clientAsks << ", relay agrees " << c.relayAgrees);
    const bool agreed = c.clientAsks && c.relayAgrees;
    options_.relay.order = c.relayAgrees;
    ASSERT_NO_FATAL_FAILURE(load());
    const auto digest = process_->certificateDigest();
    const std::vector<std::string> asked =
        c.clientAsks ? std::vector<std::string>{std::string(protocol::kOrderExtension)} : std::vector<std::string>{};
    const auto sender = connect(digest, "/link", asked);
    const auto receiver = connect(digest, "/link", asked);
    ASSERT_TRUE(sender && receiver);
    EXPECT_EQ(sender->extensionAgreed(protocol::kOrderExtension), agreed);
    EXPECT_EQ(receiver->extensionAgreed(protocol::kOrderExtension), agreed);

    std::vector<Bytes> received;
    int assigned = 0;
    for (const auto& session : {sender, receiver}) {
      session->setArrivalHook([&, session] {
        while (auto datagram = session->tryReceiveDatagram()) {
          if (!datagram->empty() && datagram->front() == 0x00) {
            ++assigned;
          } else if (session == receiver) {
            received.push_back(std::move(*datagram));
          }
        }
      });
    }
    const std::array<std::uint8_t, 6> senderMac{0x52, 0x54, 0, 0, 0, 1};
    ASSERT_FALSE(sender->sendDatagram(protocol::encodeRegister(senderMac)));
    ASSERT_FALSE(receiver->sendDatagram(protocol::encodeRegister({0x52, 0x54, 0, 0, 0, 2})));
    ASSERT_TRUE(runUntil([&] { return assigned == 2; }));

    Bytes small(100, 0x11);
    Bytes large(2000, 0x22);
    for (Bytes* frame : {&small, &large}) {
      std::fill_n(frame->begin(), 6, 0xFF);
      std::copy(senderMac.begin(), senderMac.end(), frame->begin() + 6);
    }
    std::uint16_t chunkCounter = 0;
    std::vector<Bytes> sent = protocol::splitFrame(small, chunkCounter);
    for (Bytes& chunk : protocol::splitFrame(large, chunkCounter)) sent.push_back(std::move(chunk));
    protocol::OrderStamper stamper(1);
    for (const Bytes& datagram : sent) {
      ASSERT_FALSE(sender->sendDatagram(agreed ? *stamper.stamp(datagram) : datagram));
    }
    ASSERT_TRUE(runUntil([&] { return received.size() == sent.size(); }));
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (!agreed) {
        EXPECT_EQ(received[i], sent[i]) << "datagram " << i;
        continue;
      }
      EXPECT_EQ(received[i].front(), sent[i].front() == 0x01 ? protocol::kOrderedFrameKind : protocol::kOrderedChunkKind);
      auto plain = protocol::parseOrdered(Bytes(received[i]));
      ASSERT_TRUE(plain);
      // The relay numbers chunked frames for each receiver itself.
      if (sent[i].front() == 0x01) EXPECT_EQ(plain->plain, sent[i]);
      else EXPECT_TRUE(std::equal(plain->plain.begin() + 3, plain->plain.end(), sent[i].begin() + 3, sent[i].end()));
    }
    for (const auto& session : {sender, receiver}) session->setArrivalHook({});
    process_->stop();
    EXPECT_TRUE(runUntil([&] { return io_.stopped(); }));
    io_.restart();
    process_.reset();
    clients_.clear();
  }
}

TEST_F(RelayProcessTest, TellsItsCertificateHashAndAddressBeforeItServes) {
  ASSERT_NO_FATAL_FAILURE(load());
  const std::string expected = "cert-sha256 " + transport::tls::toHex(process_->certificateDigest()) +
                               "\nlistening " + formatEndpoint(process_->localEndpoint()) + "\n";
  EXPECT_EQ(printed(), expected);
  std::fflush(err_);
  EXPECT_NE(std::string(errText_, errSize_).find("open relay: no --token-file"), std::string::npos);
}

TEST_F(RelayProcessTest, LoadRefusesWhatItCannotServeWithAndSaysWhy) {
  write("tokens", "# none\n");
  const struct {
    const char* name;
    std::function<void(Options&)> set;
    std::string_view why;
    int exitCode;
  } cases[] = {
      {"MissingCertificate", [this](Options& o) {
         o.certFile = path("none.pem");
         o.keyFile = path("none.key");
       },
       "none.pem", RelayProcess::kBadConfiguration},
      {"TokenFileWithoutAToken", [this](Options& o) { o.tokenFile = path("tokens"); }, "holds no token",
       RelayProcess::kBadConfiguration},
      {"AddressNotOfThisHost", [](Options& o) { o.listen = {asio::ip::make_address("192.0.2.1"), 4433}; },
       "cannot listen on 192.0.2.1:4433", 1},
  };
  for (const auto& c : cases) {
    Options options = options_;
    c.set(options);
    auto loaded = RelayProcess::load(io_, options, ProcessSurroundings{out_, err_, [this] { return now_; }});
    ASSERT_TRUE(std::holds_alternative<RelayProcess::Failure>(loaded)) << c.name;
    const auto& failure = std::get<RelayProcess::Failure>(loaded);
    EXPECT_NE(failure.text.find(c.why), std::string::npos) << c.name << ": " << failure.text;
    EXPECT_EQ(failure.exitCode, c.exitCode) << c.name;
  }
  EXPECT_EQ(printed(), "");  // nothing told before it serves
}

}  // namespace
}  // namespace tolvane::relay
