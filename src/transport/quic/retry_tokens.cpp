#include "transport/quic/retry_tokens.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>

namespace tolvane::transport::quic {
namespace {

std::optional<ngtcp2_cid> cidOf(ByteView bytes) {
  if (bytes.size() > RetryTokens::kMaxCidLength) return std::nullopt;
  ngtcp2_cid cid{};
  cid.datalen = bytes.size();
  if (!bytes.empty()) std::memcpy(cid.data, bytes.data(), bytes.size());
  return cid;
}

ngtcp2_tstamp stamp(RetryTokens::Time t) { return static_cast<ngtcp2_tstamp>(t.count()); }

}  // namespace

RetryTokens::RetryTokens() { gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()); }

RetryTokens::RetryTokens(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {}

std::vector<std::uint8_t> RetryTokens::issue(std::uint32_t version, const asio::ip::udp::endpoint& to,
                                             ByteView retryScid, ByteView originalDcid, Time now) const {
  const auto scid = cidOf(retryScid);
  const auto odcid = cidOf(originalDcid);
  if (!scid || !odcid) return {};
  std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const ngtcp2_ssize n =
      ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), version, to.data(),
                                         static_cast<ngtcp2_socklen>(to.size()), &*scid, &*odcid, stamp(now));
  token.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return token;
}

std::optional<Bytes> RetryTokens::verify(ByteView token, std::uint32_t version, const asio::ip::udp::endpoint& from,
                                         ByteView dcid, Time now) const {
  const auto destination = cidOf(dcid);
  if (!destination || token.empty()) return std::nullopt;
  ngtcp2_cid odcid{};
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kLifetime);
  if (ngtcp2_crypto_verify_retry_token(&odcid, token.data(), token.size(), secret_.data(), secret_.size(), version,
                                       from.data(), static_cast<ngtcp2_socklen>(from.size()), &*destination,
                                       static_cast<ngtcp2_duration>(lifetime.count()), stamp(now)) != 0)
    return std::nullopt;
  return Bytes(odcid.data, odcid.data + odcid.datalen);
}

}  // namespace tolvane::transport::quic
