#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "transport/quic_fixture.h"

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// ---- HashPinned ----

struct PinnedCase {
  const char* name;
  tls::CertificateRequest request;
  bool pinOtherHash;
  const char* expected;  // nullptr: accepted
};

tls::CertificateRequest withKey(tls::KeyType key) {
  tls::CertificateRequest r;
  r.key = key;
  return r;
}
tls::CertificateRequest withValidity(std::chrono::seconds validity,
                                     std::optional<Clock::time_point> notBefore = std::nullopt) {
  tls::CertificateRequest r;
  r.validity = validity;
  r.notBefore = notBefore;
  return r;
}

class PinnedVerificationTest : public QuicLoopbackTest, public ::testing::WithParamInterface<PinnedCase> {};

TEST_P(PinnedVerificationTest, AppliesCertificateHashRules) {
  const PinnedCase& c = GetParam();
  const auto certificate = makeCertificate(c.request);
  startServer(certificate);
  auto options = pinned(certificate);
  if (c.pinOtherHash) options.pinnedDigests = {makeCertificate().sha256};
  auto client = connect(options);
  ASSERT_TRUE(runUntil([&] { return client.recorder->handshakeCompleted || client.recorder->closed; }));
  if (!c.expected) {
    EXPECT_TRUE(client.recorder->handshakeCompleted)
        << (client.recorder->closed ? client.recorder->closed->description : "");
    return;
  }
  ASSERT_TRUE(client.recorder->closed.has_value());
  EXPECT_FALSE(client.recorder->handshakeCompleted);
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::HandshakeFailed);
  EXPECT_EQ(client.recorder->closed->description, c.expected);
  // The server is told with a TLS alert (certificate_unknown), as browsers do.
  ASSERT_TRUE(runUntil([&] { return !serverRecorders_.empty() && serverRecorders_[0]->closed; }));
  EXPECT_EQ(serverRecorders_[0]->closed->kind, CloseInfo::Kind::HandshakeFailed);
  EXPECT_EQ(serverRecorders_[0]->closed->errorCode, 0x100u + 46);
  EXPECT_NE(serverRecorders_[0]->closed->description.find("TLS alert 46"), std::string::npos)
      << serverRecorders_[0]->closed->description;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedVerificationTest,
    ::testing::Values(
        PinnedCase{"MatchingEcdsaCertificate", {}, false, nullptr},
        PinnedCase{"ExactlyFourteenDays", withValidity(1209600s), false, nullptr},
        PinnedCase{"WrongHash", {}, true, "certificate rejected: hash does not match"},
        PinnedCase{"FifteenDayValidity", withValidity(std::chrono::hours(24 * 15)), false,
                   "certificate rejected: validity period longer than 14 days"},
        PinnedCase{"FourteenDaysAndOneSecond", withValidity(1209601s), false,
                   "certificate rejected: validity period longer than 14 days"},
        PinnedCase{"RsaKey", withKey(tls::KeyType::Rsa2048), false,
                   "certificate rejected: public key is not ECDSA P-256"},
        PinnedCase{"P384Key", withKey(tls::KeyType::EcdsaP384), false,
                   "certificate rejected: public key is not ECDSA P-256"},
        PinnedCase{"Expired", withValidity(std::chrono::hours(24 * 5), Clock::now() - std::chrono::hours(24 * 6)),
                   false, "certificate rejected: expired"},
        PinnedCase{"NotYetValid", withValidity(std::chrono::hours(24 * 5), Clock::now() + std::chrono::hours(24)),
                   false, "certificate rejected: not yet valid"}),
    [](const auto& info) { return std::string(info.param.name); });

class AlpnTest : public QuicLoopbackTest {};

TEST_F(AlpnTest, ServerRequiresH3) {
  const auto certificate = makeCertificate();
  startServer(certificate);
  auto options = pinned(certificate);
  options.alpn = "h2";
  auto client = connect(options);
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  EXPECT_FALSE(client.recorder->handshakeCompleted);
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::HandshakeFailed);
  EXPECT_EQ(client.recorder->closed->errorCode, 0x100u + 120);
  EXPECT_NE(client.recorder->closed->description.find("TLS alert 120"), std::string::npos)
      << client.recorder->closed->description;
}

// ---- RootsVerified ----

// A private CA trusted through NODE_EXTRA_CA_CERTS, as Node.js reads it.
class RootsVerificationTest : public QuicLoopbackTest {
 protected:
  static void SetUpTestSuite() {
    tls::CertificateRequest ca;
    ca.isCa = true;
    ca.commonName = "tolvane test CA";
    ca.dnsNames = {};
    ca.ipAddresses = {};
    ca.validity = std::chrono::hours(24 * 365);
    authority_ = new tls::GeneratedCertificate(tls::generateCertificate(ca));
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }

  void SetUp() override {
    char path[] = "/tmp/tolvane-extra-ca-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    caFile_ = path;
    const auto& pem = authority_->certificatePem;
    ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(fd);
    setenv("NODE_EXTRA_CA_CERTS", caFile_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NODE_EXTRA_CA_CERTS");
    std::remove(caFile_.c_str());
  }

  tls::GeneratedCertificate issued(tls::CertificateRequest request = {}) {
    request.issuer = authority_;
    return tls::generateCertificate(request);
  }

  std::optional<CloseInfo> outcome(const tls::GeneratedCertificate& certificate, const std::string& serverName) {
    startServer(certificate);
    ClientTlsOptions options;
    options.serverName = serverName;
    options.verification = CertificateVerification::RootsVerified;
    auto client = connect(options);
    EXPECT_TRUE(runUntil([&] { return client.recorder->handshakeCompleted || client.recorder->closed; }));
    return client.recorder->closed;
  }

  static tls::GeneratedCertificate* authority_;
  std::string caFile_;
};

tls::GeneratedCertificate* RootsVerificationTest::authority_ = nullptr;

TEST_F(RootsVerificationTest, AcceptsCertificateFromExtraCaForDnsName) {
  auto closed = outcome(issued(), "localhost");
  EXPECT_FALSE(closed.has_value()) << closed->description;
}

TEST_F(RootsVerificationTest, AcceptsIpAddressHostAgainstIpSubjectAltName) {
  auto closed = outcome(issued(), "127.0.0.1");
  EXPECT_FALSE(closed.has_value()) << closed->description;
}

TEST_F(RootsVerificationTest, RefusesSelfSigned) {
  auto closed = outcome(makeCertificate(), "localhost");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, CloseInfo::Kind::HandshakeFailed);
  EXPECT_EQ(closed->description, "certificate rejected: not signed by a trusted authority");
}

TEST_F(RootsVerificationTest, RefusesWithoutExtraCa) {
  unsetenv("NODE_EXTRA_CA_CERTS");
  auto closed = outcome(issued(), "localhost");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->description, "certificate rejected: not signed by a trusted authority");
}

TEST_F(RootsVerificationTest, RefusesExpired) {
  tls::CertificateRequest request;
  request.notBefore = Clock::now() - std::chrono::hours(48);
  request.validity = std::chrono::hours(24);
  auto closed = outcome(issued(request), "localhost");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->description, "certificate rejected: expired");
}

// What the pinned rules refuse alone (key type) passes under roots; the
// validity window is judged by both.
struct RootsCase {
  const char* name;
  tls::CertificateRequest request;
  const char* expected;  // nullptr: accepted
};

class RootsMatrixTest : public RootsVerificationTest, public ::testing::WithParamInterface<RootsCase> {};

TEST_P(RootsMatrixTest, AppliesChainRules) {
  auto closed = outcome(issued(GetParam().request), "localhost");
  if (!GetParam().expected) {
    EXPECT_FALSE(closed.has_value()) << closed->description;
    return;
  }
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, CloseInfo::Kind::HandshakeFailed);
  EXPECT_EQ(closed->description, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootsMatrixTest,
    ::testing::Values(RootsCase{"RsaKeyAccepted", withKey(tls::KeyType::Rsa2048), nullptr},
                      RootsCase{"P384KeyAccepted", withKey(tls::KeyType::EcdsaP384), nullptr},
                      RootsCase{"LongValidityAccepted", withValidity(std::chrono::hours(24 * 90)), nullptr},
                      RootsCase{"NotYetValid",
                                withValidity(std::chrono::hours(24 * 5), Clock::now() + std::chrono::hours(24)),
                                "certificate rejected: not yet valid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootsVerificationTest, RefusesOtherHostName) {
  tls::CertificateRequest request;
  request.dnsNames = {"relay.example"};
  request.ipAddresses = {"10.1.2.3"};
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto closed = outcome(issued(request), host);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->description, "certificate rejected: host name mismatch");
  }
}

}  // namespace
}  // namespace tolvane::transport::quic::testing
