#pragma once
// HTTP/3 and WebTransport wire pieces without any connection state: codepoints,
// an incremental type-length-value reader (frames and capsules share the
// layout), SETTINGS and the session capsules.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/utf8.h"
#include "transport/h3/varint.h"

namespace tolvane::transport::h3 {

namespace error {
inline constexpr std::uint64_t kNoError = 0x100;
inline constexpr std::uint64_t kGeneralProtocol = 0x101;
inline constexpr std::uint64_t kInternal = 0x102;
inline constexpr std::uint64_t kStreamCreation = 0x103;
inline constexpr std::uint64_t kClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kFrameUnexpected = 0x105;
inline constexpr std::uint64_t kFrame = 0x106;
inline constexpr std::uint64_t kExcessiveLoad = 0x107;
inline constexpr std::uint64_t kId = 0x108;
inline constexpr std::uint64_t kSettings = 0x109;
inline constexpr std::uint64_t kMissingSettings = 0x10a;
inline constexpr std::uint64_t kRequestRejected = 0x10b;
inline constexpr std::uint64_t kRequestCancelled = 0x10c;
inline constexpr std::uint64_t kRequestIncomplete = 0x10d;
inline constexpr std::uint64_t kMessage = 0x10e;
inline constexpr std::uint64_t kConnect = 0x10f;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr std::uint64_t kDatagram = 0x33;
// Session gone (WebTransport): used when resetting streams of a closed session.
inline constexpr std::uint64_t kWebTransportSessionGone = 0x170d7b68;
// A WebTransport stream this side does not take (streams are not used).
inline constexpr std::uint64_t kWebTransportStreamRejected = 0x3994bd84;
}  // namespace error

// "H3_FRAME_UNEXPECTED" etc.; "0x..." for codes without a name.
std::string errorName(std::uint64_t code);

namespace frame {
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kCancelPush = 0x03;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kPushPromise = 0x05;
inline constexpr std::uint64_t kGoaway = 0x07;
inline constexpr std::uint64_t kMaxPushId = 0x0d;
// HTTP/2 frame types that HTTP/3 forbids.
constexpr bool isReservedHttp2(std::uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}
}  // namespace frame

namespace stream_type {
inline constexpr std::uint64_t kControl = 0x00;
inline constexpr std::uint64_t kPush = 0x01;
inline constexpr std::uint64_t kQpackEncoder = 0x02;
inline constexpr std::uint64_t kQpackDecoder = 0x03;
inline constexpr std::uint64_t kWebTransportUni = 0x54;
// First varint of a WebTransport bidirectional stream.
inline constexpr std::uint64_t kWebTransportBidi = 0x41;
}  // namespace stream_type

namespace setting {
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kH3Datagram = 0x33;
inline constexpr std::uint64_t kH3DatagramDraft = 0xffd277;
inline constexpr std::uint64_t kEnableWebTransport = 0x2b603742;
inline constexpr std::uint64_t kWebTransportMaxSessions = 0xc671706a;
inline constexpr std::uint64_t kWtMaxSessions = 0x14e9cd29;
constexpr bool isReservedHttp2(std::uint64_t id) { return id >= 0x02 && id <= 0x05; }
}  // namespace setting

namespace capsule {
inline constexpr std::uint64_t kCloseWebTransportSession = 0x2843;
inline constexpr std::uint64_t kDrainWebTransportSession = 0x78ae;
inline constexpr std::size_t kMaxCloseReason = 1024;
}  // namespace capsule

// Reserved "grease" codepoints: 0x1f * N + 0x21.
constexpr bool isGrease(std::uint64_t value) { return value >= 0x21 && (value - 0x21) % 0x1f == 0; }

// What a reader does with the payload of a frame or capsule it has started.
enum class PayloadPolicy {
  Buffer,  // collect it whole (up to the reader's bound) and hand it over at once
  Stream,  // hand it over in pieces as it arrives
  Skip,    // discard it
  Reject,  // stop reading (the sink has dealt with the error)
};

enum class FeedStatus {
  Ok,        // everything consumed
  Stopped,   // the sink asked to stop; the rest is unread
  TooLarge,  // a buffered payload exceeded the bound
};

// Incremental, bounded reader of type-length-value records (HTTP/3 frames,
// capsules). Only payloads under the Buffer policy are held, and never more
// than `maxBufferedPayload` bytes of them.
//
// Sink:
//   PayloadPolicy onStart(uint64_t type, uint64_t length)
//   bool onRecord(uint64_t type, ByteView payload)               // Buffer
//   bool onPiece(uint64_t type, ByteView piece, bool last)       // Stream
// The bool results: false stops reading.
class TlvReader {
 public:
  explicit TlvReader(std::size_t maxBufferedPayload) : max_(maxBufferedPayload) {}

  template <class Sink>
  FeedStatus feed(ByteView in, Sink& sink);

  // True between records: a stream may end here without truncating one.
  bool atBoundary() const { return state_ == State::Type && header_.empty(); }

 private:
  enum class State { Type, Length, Payload };
  // Collects one varint across calls; returns it once complete.
  std::optional<std::uint64_t> takeVarint(ByteView& in);

  std::size_t max_;
  State state_ = State::Type;
  Bytes header_;  // partial varint, at most 8 bytes
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  PayloadPolicy policy_ = PayloadPolicy::Skip;
  Bytes payload_;
};

inline std::optional<std::uint64_t> TlvReader::takeVarint(ByteView& in) {
  if (header_.empty()) {
    if (auto v = readVarint(in)) {  // fast path: whole varint present
      in = in.subspan(v->length);
      return v->value;
    }
  }
  while (!in.empty()) {
    header_.push_back(in[0]);
    in = in.subspan(1);
    if (header_.size() == varintLengthFromFirstByte(header_[0])) {
      auto v = readVarint(header_);
      header_.clear();
      return v->value;
    }
  }
  return std::nullopt;
}

template <class Sink>
FeedStatus TlvReader::feed(ByteView in, Sink& sink) {
  for (;;) {
    switch (state_) {
      case State::Type: {
        if (in.empty()) return FeedStatus::Ok;
        auto v = takeVarint(in);
        if (!v) return FeedStatus::Ok;
        type_ = *v;
        state_ = State::Length;
        break;
      }
      case State::Length: {
        if (in.empty()) return FeedStatus::Ok;
        auto v = takeVarint(in);
        if (!v) return FeedStatus::Ok;
        remaining_ = *v;
        policy_ = sink.onStart(type_, remaining_);
        if (policy_ == PayloadPolicy::Reject) return FeedStatus::Stopped;
        if (policy_ == PayloadPolicy::Buffer && remaining_ > max_) return FeedStatus::TooLarge;
        payload_.clear();
        state_ = State::Payload;
        if (remaining_ == 0) {
          state_ = State::Type;
          bool go = true;
          if (policy_ == PayloadPolicy::Buffer) go = sink.onRecord(type_, ByteView{});
          else if (policy_ == PayloadPolicy::Stream) go = sink.onPiece(type_, ByteView{}, true);
          if (!go) return FeedStatus::Stopped;
        }
        break;
      }
      case State::Payload: {
        if (in.empty()) return FeedStatus::Ok;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        ByteView piece = in.first(take);
        in = in.subspan(take);
        remaining_ -= take;
        const bool last = remaining_ == 0;
        if (last) state_ = State::Type;
        bool go = true;
        switch (policy_) {
          case PayloadPolicy::Buffer:
            if (last && payload_.empty()) {
              go = sink.onRecord(type_, piece);  // whole payload in one piece: no copy
            } else {
              payload_.insert(payload_.end(), piece.begin(), piece.end());
              if (last) {
                go = sink.onRecord(type_, payload_);
                payload_.clear();
              }
            }
            break;
          case PayloadPolicy::Stream: go = sink.onPiece(type_, piece, last); break;
          case PayloadPolicy::Skip:
          case PayloadPolicy::Reject: break;
        }
        if (!go) return FeedStatus::Stopped;
        break;
      }
    }
  }
}

// Appends a frame or capsule header (type, length).
inline void appendTlvHeader(Bytes& out, std::uint64_t type, std::uint64_t length) {
  appendVarint(out, type);
  appendVarint(out, length);
}

using Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A whole SETTINGS frame (header included).
Bytes encodeSettingsFrame(const Settings& settings);

struct SettingsDecodeError {
  std::uint64_t code;  // H3_FRAME_ERROR or H3_SETTINGS_ERROR
  std::string detail;
};
// Decodes a SETTINGS payload. Duplicate ids and HTTP/2-only ids are errors.
std::variant<Settings, SettingsDecodeError> decodeSettings(ByteView payload);

// What a peer's SETTINGS say about WebTransport.
struct PeerSettings {
  bool connectProtocol = false;
  bool h3Datagram = false;
  bool webTransport = false;  // any of the WebTransport settings, non-zero
  std::uint64_t maxFieldSectionSize = kMaxVarint;
};
PeerSettings interpretSettings(const Settings& settings);

// The settings this side sends.
Settings localSettings(bool isServer, std::uint64_t maxSessions);

struct CloseSession {
  std::uint32_t code = 0;
  std::string reason;
};
// A whole CLOSE_WEBTRANSPORT_SESSION capsule; the reason is cut to the
// longest valid UTF-8 prefix of at most 1024 bytes.
Bytes encodeCloseCapsule(std::uint32_t code, std::string_view reason);
// Decodes a CLOSE_WEBTRANSPORT_SESSION value; nullopt when malformed.
std::optional<CloseSession> decodeCloseCapsule(ByteView value);

}  // namespace tolvane::transport::h3
