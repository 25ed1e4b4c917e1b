// The certificate kept in the state directory across restarts.
#include "relay/certificate_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "transport/tls/certificate.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh directory under the system's temporary directory and removes it
// afterwards, so no kept pair leaks from one test into another.
class CertificateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-state-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // root_ is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type bits, leaving the permission, set-id and sticky bits to compare
    // with values such as 0600.
    return status.st_mode & 07777;
  }

  // ADD_FAILURE records the store's message but does not return; std::get then throws, which ends
  // the test with the reason already logged.
  KeptCertificate current(const CertificateStore& store, std::chrono::system_clock::time_point at) {
    auto result = store.current(at);
    if (auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
    return std::get<KeptCertificate>(std::move(result));
  }

  std::filesystem::path root_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(CertificateStoreTest, KeepsOnePairPrivatelyAndReusesItAcrossRestarts) {
  const CertificateStore store(root_ / "state");
  const auto first = current(store, now_);
  EXPECT_TRUE(first.fresh);
  EXPECT_EQ(modeOf(root_ / "state"), 0700u);
  EXPECT_EQ(modeOf(root_ / "state" / "key.pem"), 0600u);
  EXPECT_EQ(modeOf(root_ / "state" / "cert.pem"), 0644u);

  // A new store on the same directory shares only the files with the first one, so an equal hash
  // and key must have come from disk.
  const auto again = current(CertificateStore(root_ / "state"), now_ + 12h);  // a restart
  EXPECT_FALSE(again.fresh);
  EXPECT_EQ(again.sha256, first.sha256);
  EXPECT_EQ(again.pem.privateKeyPem, first.pem.privateKeyPem);
}

TEST_F(CertificateStoreTest, ReplacesTheCertificateOnceADayOrLessIsLeftWithinTheFourteenDayBound) {
  const CertificateStore store(root_);
  const auto first = current(store, now_);
  const auto info = transport::tls::inspectCertificate(first.pem.certificateChainPem);
  ASSERT_TRUE(info);
  EXPECT_LE(info->notAfter - info->notBefore, std::chrono::hours(24 * 14));

  const auto renewalTime = CertificateStore::renewalTime(first);
  // The boundary is inclusive: a minute before the renewal time the pair is kept, at that exact
  // time it is replaced. The earlier moment must be asked first, because the renewal overwrites
  // the pair on disk.
  EXPECT_FALSE(current(store, renewalTime - 1min).fresh);
  const auto renewed = current(store, renewalTime);
  EXPECT_TRUE(renewed.fresh);
  EXPECT_NE(renewed.sha256, first.sha256);
  EXPECT_GT(renewed.notAfter, first.notAfter);
  const auto reread = std::get<KeptCertificate>(store.read());
  EXPECT_EQ(reread.sha256, renewed.sha256) << "the new pair is what a restart finds";
}

KeptCertificate nextOf(const CertificateStore& store, std::chrono::system_clock::time_point at) {
  auto result = store.next(at);
  if (auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
  return std::get<KeptCertificate>(std::move(result));
}

transport::Sha256Digest onDisk(const CertificateStore& store) {
  auto kept = store.read();
  if (auto* error = std::get_if<std::string>(&kept)) ADD_FAILURE() << *error;
  return std::get<KeptCertificate>(kept).sha256;
}

// Two whole rounds in simulated time: the next certificate is there days
// before the switch while the served one stays on disk, a restart in
// between finds both, and the switch makes the one after it due.
TEST_F(CertificateStoreTest, MakesTheNextCertificateDaysBeforeTheSwitchAndServesItFromThen) {
  const CertificateStore store(root_);
  const auto first = current(store, now_);
  const auto firstSwitch = CertificateStore::renewalTime(first);
  const auto nextAt = CertificateStore::nextTime(first);
  EXPECT_GE(firstSwitch - nextAt, std::chrono::hours(48)) << "clients need time to learn the next hash";
  EXPECT_GE(nextAt, now_ + std::chrono::hours(24 * 7)) << "a certificate is served most of its life";

  const auto next = nextOf(store, nextAt);
  EXPECT_TRUE(next.fresh);
  EXPECT_NE(next.sha256, first.sha256);
  EXPECT_EQ(modeOf(root_ / "next-key.pem"), 0600u);
  EXPECT_EQ(onDisk(store), first.sha256) << "the served pair stays until the switch";

  // A restart before the switch: the same two, nothing made anew.
  const auto restarted = current(CertificateStore(root_), firstSwitch - 1min);
  EXPECT_FALSE(restarted.fresh);
  EXPECT_EQ(restarted.sha256, first.sha256);
  const auto nextAgain = nextOf(CertificateStore(root_), firstSwitch - 1min);
  EXPECT_FALSE(nextAgain.fresh);
  EXPECT_EQ(nextAgain.sha256, next.sha256);
  EXPECT_EQ(std::get<KeptCertificate>(store.readNext()).sha256, next.sha256);

  // Past the switch, a restart serves the next one, as the running relay does.
  const auto switched = current(CertificateStore(root_), firstSwitch);
  EXPECT_EQ(switched.sha256, next.sha256);
  EXPECT_EQ(onDisk(store), next.sha256);
  EXPECT_TRUE(std::holds_alternative<std::string>(store.readNext())) << "no next one until it is due again";

  const auto secondSwitch = CertificateStore::renewalTime(switched);
  EXPECT_GE(secondSwitch - firstSwitch, std::chrono::hours(24 * 9));
  const auto third = nextOf(store, CertificateStore::nextTime(switched));
  EXPECT_TRUE(third.fresh);
  EXPECT_NE(third.sha256, next.sha256);
  EXPECT_GE(secondSwitch - CertificateStore::nextTime(switched), std::chrono::hours(48));
}

TEST_F(CertificateStoreTest, APromotionCutShortBetweenItsRenamesIsFinishedAtTheNextStart) {
  const CertificateStore store(root_);
  const auto first = current(store, now_);
  const auto next = nextOf(store, CertificateStore::nextTime(first));
  // The key is in place, the certificate not yet.
  std::filesystem::rename(root_ / "next-key.pem", root_ / "key.pem");
  const auto recovered = current(store, CertificateStore::nextTime(first));
  EXPECT_EQ(recovered.sha256, next.sha256);
  EXPECT_EQ(onDisk(store), next.sha256);
}

TEST_F(CertificateStoreTest, ANextCertificateKeptTooLongIsNotServedButMadeAnew) {
  const CertificateStore store(root_);
  const auto first = current(store, now_);
  const auto stale = nextOf(store, CertificateStore::nextTime(first));
  // The relay was down for longer than the next one's own life.
  const auto muchLater = CertificateStore::renewalTime(stale) + 1h;
  const auto served = current(store, muchLater);
  EXPECT_TRUE(served.fresh);
  EXPECT_NE(served.sha256, stale.sha256);
  EXPECT_NE(served.sha256, first.sha256);
  EXPECT_GT(served.notAfter, muchLater);
  EXPECT_TRUE(std::holds_alternative<std::string>(store.readNext()));
}

TEST_F(CertificateStoreTest, ABrokenKeptPairIsReplacedNotServed) {
  const CertificateStore store(root_);
  const auto first = current(store, now_);
  // Only the key is damaged; the certificate file stays intact, yet read() reports an error and
  // current() makes a new pair.
  std::ofstream(root_ / "key.pem", std::ios::trunc) << "not a key\n";
  EXPECT_TRUE(std::holds_alternative<std::string>(store.read()));
  const auto replaced = current(store, now_);
  EXPECT_TRUE(replaced.fresh);
  EXPECT_NE(replaced.sha256, first.sha256);
}

TEST_F(CertificateStoreTest, AKeptKeyOpenToOthersIsRefusedNamingTheFixNotServedNorReplaced) {
  const CertificateStore store(root_);
  const auto first = current(store, now_);
  for (const mode_t loose : {0644, 0640, 0604, 0620}) {
    ASSERT_EQ(::chmod((root_ / "key.pem").c_str(), loose), 0);
    const auto result = store.current(now_);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::oct << loose;
    EXPECT_NE(std::get<std::string>(result).find("chmod 600 " + (root_ / "key.pem").string()), std::string::npos)
        << std::get<std::string>(result);
    EXPECT_EQ(std::get<KeptCertificate>(store.read()).sha256, first.sha256) << "the pair is left as it was";
  }
  ASSERT_EQ(::chmod((root_ / "key.pem").c_str(), 0600), 0);
  const auto fixed = current(store, now_);
  EXPECT_FALSE(fixed.fresh);
  EXPECT_EQ(fixed.sha256, first.sha256);
}

TEST_F(CertificateStoreTest, ADirectoryThatCannotBeMadeIsAnError) {
  // A regular file as a parent makes creating the directory fail whatever rights the test runs
  // with, which removing permissions would not do for root.
  std::ofstream(root_ / "file") << "x";
  const auto result = CertificateStore(root_ / "file" / "state").current(now_);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_NE(std::get<std::string>(result).find("cannot create state directory"), std::string::npos);
  // Reading a directory that does not exist is an error too.
  EXPECT_TRUE(std::holds_alternative<std::string>(CertificateStore(root_ / "empty").read()));
}

}  // namespace
}  // namespace tolvane::relay
