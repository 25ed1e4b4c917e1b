/*
 * Checks the client configuration built from an optional pinned digest, and the way an endpoint's
 * creation error travels back to the caller. The ClientConfig tests call makeClientConfig
 * directly, while the last test goes through provisionEndpoint with a scripted transport and reads
 * back the configuration that transport recorded. The io_context there only supplies an executor;
 * it is never run.
 */
#include "worker/endpoint.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "worker/fake_transport.h"

namespace tolvane::worker {
namespace {

// Distinct values in all 32 positions, so a digest that was shortened, zeroed or reordered would
// not compare equal.
const transport::Sha256Digest kDigest{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(ClientConfig, PinnedHashSelectsHashPinningWithThatOneDigest) {
  const auto config = makeClientConfig(kDigest);
  EXPECT_EQ(config.verification, transport::CertificateVerification::HashPinned);
  EXPECT_EQ(config.pinnedDigests, std::vector<transport::Sha256Digest>{kDigest});
}

TEST(ClientConfig, NoHashSelectsRootVerification) {
  const auto config = makeClientConfig(std::nullopt);
  EXPECT_EQ(config.verification, transport::CertificateVerification::RootsVerified);
  EXPECT_TRUE(config.pinnedDigests.empty());
}

TEST(ClientConfig, BindsDualStackAnyPortWithKeepAlive) {
  const auto config = makeClientConfig(std::nullopt);
  EXPECT_EQ(config.localAddress, asio::ip::address(asio::ip::address_v6::any()));
  EXPECT_EQ(config.localPort, 0);
  EXPECT_FALSE(config.ipv6Only);
  EXPECT_EQ(config.keepAliveInterval, std::chrono::seconds(10));
  EXPECT_EQ(config.idleTimeout, std::chrono::seconds(30));
}

TEST(ProvisionEndpoint, PassesTheOperatingSystemErrorOn) {
  asio::io_context io;
  testing::FakeTransport transport;
  transport.script.push_back(testing::AttemptScript::provisionFails(std::make_error_code(std::errc::address_in_use)));
  const auto result = provisionEndpoint(transport, io.get_executor(), kDigest);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(result));
  EXPECT_EQ(std::get<std::error_code>(result), std::errc::address_in_use);
  // The fake records the configuration before it returns the scripted error, so a failed attempt
  // still leaves one entry to inspect.
  ASSERT_EQ(transport.configs.size(), 1u);
  EXPECT_EQ(transport.configs[0].pinnedDigests, std::vector<transport::Sha256Digest>{kDigest});
}

}  // namespace
}  // namespace tolvane::worker
