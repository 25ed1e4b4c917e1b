#pragma once
// Retry tokens: what a server under a flood of handshakes hands a client in
// a Retry, and accepts back in the client's next Initial as proof that the
// client receives at its address. A token is sealed with the server's
// secret and names the address, the connection ID the client first chose
// and the time it was made; it is good for one address, that Retry's
// connection ID, and kLifetime.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/bytes.h"

namespace tolvane::transport::quic {

class RetryTokens {
 public:
  using Time = std::chrono::nanoseconds;  // on the server's clock
  // For the Initial that answers the Retry at once.
  static constexpr std::chrono::seconds kLifetime{10};
  // A connection ID is at most 20 bytes (RFC 9000).
  static constexpr std::size_t kMaxCidLength = 20;

  // With a fresh random secret.
  RetryTokens();
  // With `secret`, for tests and harnesses that need it fixed.
  explicit RetryTokens(const std::array<std::uint8_t, 32>& secret);

  // A token for the client at `to` that first chose `originalDcid`, told to
  // come back to `retryScid`; empty when either ID is longer than 20 bytes.
  std::vector<std::uint8_t> issue(std::uint32_t version, const asio::ip::udp::endpoint& to, ByteView retryScid,
                                  ByteView originalDcid, Time now) const;
  // The original connection ID a token from `from`, sent to `dcid`, was
  // issued for; nullopt when it is not one of ours, for another address or
  // ID, or too old.
  std::optional<Bytes> verify(ByteView token, std::uint32_t version, const asio::ip::udp::endpoint& from, ByteView dcid,
                              Time now) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace tolvane::transport::quic
