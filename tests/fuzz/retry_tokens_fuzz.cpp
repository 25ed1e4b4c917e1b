// Retry tokens (src/transport/quic/retry_tokens.h). Any bytes offered as a
// token from any address are refused unless they are a token this server
// issued for that address and ID; a token issued is accepted, with the
// client's original ID, until its lifetime has passed, and refused for
// another address, port or connection ID, another version, or with any
// byte changed.
#include <cstring>

#include "fuzz_check.h"
#include "transport/quic/retry_tokens.h"

using namespace tolvane;
using namespace tolvane::transport::quic;
using Time = RetryTokens::Time;

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  ByteView take(std::size_t n) {
    n = std::min(n, size_ - at_);
    ByteView v(data_ + at_, n);
    at_ += n;
    return v;
  }
  ByteView rest() { return take(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

asio::ip::udp::endpoint address(Input& in) {
  const std::uint8_t kind = in.next();
  const ByteView raw = in.take(16);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), raw.data(), raw.size());
  const auto port = static_cast<std::uint16_t>(in.next() << 8 | in.next());
  if (kind & 1) return {asio::ip::address_v6(bytes), port};
  return {asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}), port};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RetryTokens tokens(std::array<std::uint8_t, 32>{1, 2, 3});
  Input in(data, size);
  const std::uint32_t version = (in.next() & 1) ? 1 : 0x6b3343cf;
  const auto from = address(in);
  const ByteView scid = in.take(in.next() % 22);
  const ByteView odcid = in.take(in.next() % 22);
  const Time issuedAt{(std::uint64_t{in.next()} << 40) + 1};
  const Time age = std::chrono::milliseconds(std::uint64_t{in.next()} * 80);  // up to about 20 s
  const std::uint8_t change = in.next();
  const ByteView forged = in.rest();

  // Whatever arrives as a token, nothing breaks, and no forgery passes.
  const bool fits = scid.size() <= RetryTokens::kMaxCidLength && odcid.size() <= RetryTokens::kMaxCidLength;
  FUZZ_CHECK(!tokens.verify(forged, version, from, scid, issuedAt + age));

  const auto token = tokens.issue(version, from, scid, odcid, issuedAt);
  FUZZ_CHECK(token.empty() != fits);
  if (!fits) return 0;
  const auto back = tokens.verify(token, version, from, scid, issuedAt + age);
  FUZZ_CHECK(back.has_value() == (age < RetryTokens::kLifetime));
  if (back) FUZZ_CHECK(Bytes(odcid.begin(), odcid.end()) == *back);

  // One thing changed: never accepted.
  const Time soon = issuedAt + std::chrono::seconds(1);
  switch (change % 5) {
    case 0: {
      auto other = token;
      other[(change >> 3) % other.size()] ^= static_cast<std::uint8_t>(1 | change);
      FUZZ_CHECK(!tokens.verify(other, version, from, scid, soon));
      break;
    }
    case 1: {
      auto elsewhere = from;
      elsewhere.port(static_cast<std::uint16_t>(from.port() + 1 + change));
      FUZZ_CHECK(!tokens.verify(token, version, elsewhere, scid, soon));
      break;
    }
    case 2: {
      Bytes otherId(scid.begin(), scid.end());
      if (otherId.empty()) otherId.push_back(change);
      else otherId[change % otherId.size()] ^= 0x80;
      FUZZ_CHECK(!tokens.verify(token, version, from, otherId, soon));
      break;
    }
    case 3:
      FUZZ_CHECK(!tokens.verify(token, version ^ 0x10000, from, scid, soon));
      break;
    case 4:
      FUZZ_CHECK(!RetryTokens(std::array<std::uint8_t, 32>{9}).verify(token, version, from, scid, soon));
      break;
  }
  return 0;
}
