/*
 * Encodes and decodes the SETTINGS and session-close payloads and names error codes, keeping no
 * state between calls. The two directions are not symmetric: the encoders emit a complete record
 * with its type and length, while the decoders expect only the payload, with that header already
 * removed. Outgoing settings go from localSettings to encodeSettingsFrame; incoming ones go
 * through decodeSettings, which enforces the wire rules, and then interpretSettings, which reduces
 * them to the few facts about the peer kept in PeerSettings.
 */
#include "transport/h3/h3_codec.h"

#include <fmt/format.h>

namespace tolvane::transport::h3 {

std::string errorName(std::uint64_t code) {
  switch (code) {
    case error::kNoError: return "H3_NO_ERROR";
    case error::kGeneralProtocol: return "H3_GENERAL_PROTOCOL_ERROR";
    case error::kInternal: return "H3_INTERNAL_ERROR";
    case error::kStreamCreation: return "H3_STREAM_CREATION_ERROR";
    case error::kClosedCriticalStream: return "H3_CLOSED_CRITICAL_STREAM";
    case error::kFrameUnexpected: return "H3_FRAME_UNEXPECTED";
    case error::kFrame: return "H3_FRAME_ERROR";
    case error::kExcessiveLoad: return "H3_EXCESSIVE_LOAD";
    case error::kId: return "H3_ID_ERROR";
    case error::kSettings: return "H3_SETTINGS_ERROR";
    case error::kMissingSettings: return "H3_MISSING_SETTINGS";
    case error::kRequestRejected: return "H3_REQUEST_REJECTED";
    case error::kRequestCancelled: return "H3_REQUEST_CANCELLED";
    case error::kRequestIncomplete: return "H3_REQUEST_INCOMPLETE";
    case error::kMessage: return "H3_MESSAGE_ERROR";
    case error::kConnect: return "H3_CONNECT_ERROR";
    case error::kQpackDecompressionFailed: return "QPACK_DECOMPRESSION_FAILED";
    case 0x201: return "QPACK_ENCODER_STREAM_ERROR";
    case 0x202: return "QPACK_DECODER_STREAM_ERROR";
    case error::kDatagram: return "H3_DATAGRAM_ERROR";
    // Codes without a case, such as kWebTransportSessionGone, come out as hex: "0x170d7b68".
    default: return fmt::format("0x{:x}", code);
  }
}

Bytes encodeSettingsFrame(const Settings& settings) {
  std::size_t length = 0;
  // The length precedes the pairs on the wire, so they are measured in a first pass. The extra 10
  // bytes reserved below cover the header: one byte of type and at most eight of length.
  for (const auto& [id, value] : settings) length += varintLength(id) + varintLength(value);
  Bytes out;
  out.reserve(length + 10);
  appendTlvHeader(out, frame::kSettings, length);
  for (const auto& [id, value] : settings) {
    appendVarint(out, id);
    appendVarint(out, value);
  }
  return out;
}

// The payload must be complete, as a varint cut off at its end is an error and not a request for
// more data. An empty payload is valid and gives an empty list.
std::variant<Settings, SettingsDecodeError> decodeSettings(ByteView payload) {
  Settings out;
  while (!payload.empty()) {
    auto id = readVarint(payload);
    if (!id) return SettingsDecodeError{error::kFrame, "truncated SETTINGS identifier"};
    payload = payload.subspan(id->length);
    auto value = readVarint(payload);
    if (!value) return SettingsDecodeError{error::kFrame, "truncated SETTINGS value"};
    payload = payload.subspan(value->length);
    // Ids 0x02 to 0x05 are refused whatever their value, and only after the value has been read,
    // so a truncated pair is reported as a frame error instead.
    if (setting::isReservedHttp2(id->value)) {
      return SettingsDecodeError{error::kSettings, fmt::format("HTTP/2 setting 0x{:x}", id->value)};
    }
    for (const auto& seen : out) {
      if (seen.first == id->value) {
        return SettingsDecodeError{error::kSettings, fmt::format("duplicate setting 0x{:x}", id->value)};
      }
    }
    // The list of a hostile peer is bounded by the frame size bound.
    out.emplace_back(id->value, value->value);
  }
  return out;
}

PeerSettings interpretSettings(const Settings& settings) {
  PeerSettings peer;
  for (const auto& [id, value] : settings) {
    switch (id) {
      case setting::kEnableConnectProtocol: peer.connectProtocol = value != 0; break;
      case setting::kH3Datagram:
      // The standard and draft ids are combined with "or", so a peer sending one as 1 and the
      // other as 0 counts as supporting datagrams in either order. The WebTransport ids below work
      // the same way.
      case setting::kH3DatagramDraft: peer.h3Datagram = peer.h3Datagram || value != 0; break;
      case setting::kEnableWebTransport:
      case setting::kWebTransportMaxSessions:
      case setting::kWtMaxSessions: peer.webTransport = peer.webTransport || value != 0; break;
      case setting::kMaxFieldSectionSize: peer.maxFieldSectionSize = value; break;
      // Unknown ids, grease included, are ignored. A setting the peer did not send keeps its
      // PeerSettings default.
      default: break;
    }
  }
  return peer;
}

// Both QPACK values are 0, so the peer may not use a dynamic table or block streams on one.
// Extended CONNECT is announced by the server alone, since it is the client that sends such
// requests.
Settings localSettings(bool isServer, std::uint64_t maxSessions) {
  Settings s{
      {setting::kQpackMaxTableCapacity, 0},
      {setting::kQpackBlockedStreams, 0},
  };
  if (isServer) s.emplace_back(setting::kEnableConnectProtocol, 1);
  s.emplace_back(setting::kH3Datagram, 1);
  s.emplace_back(setting::kH3DatagramDraft, 1);
  s.emplace_back(setting::kEnableWebTransport, 1);
  s.emplace_back(setting::kWebTransportMaxSessions, maxSessions);
  s.emplace_back(setting::kWtMaxSessions, maxSessions);
  // A grease setting keeps peers honest about skipping unknown ids.
  s.emplace_back(0x1f * 7 + 0x21, 0);
  return s;
}

Bytes encodeCloseCapsule(std::uint32_t code, std::string_view reason) {
  // The reason has to be cut before the header is written, because the length field counts the
  // four code bytes plus the shortened reason.
  reason = utf8Prefix(reason, capsule::kMaxCloseReason);
  Bytes out;
  out.reserve(8 + 4 + reason.size());
  appendTlvHeader(out, capsule::kCloseWebTransportSession, 4 + reason.size());
  // Most significant byte first: code 0x01020304 is written as 01 02 03 04, the order
  // decodeCloseCapsule reassembles.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(code >> shift));
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

std::optional<CloseSession> decodeCloseCapsule(ByteView value) {
  // The code is mandatory and the reason may be empty, so valid sizes run from 4 to 1028 bytes.
  if (value.size() < 4 || value.size() > 4 + capsule::kMaxCloseReason) return std::nullopt;
  CloseSession close;
  close.code = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) |
               std::uint32_t{value[3]};
  std::string_view reason(reinterpret_cast<const char*>(value.data() + 4), value.size() - 4);
  // The longest valid UTF-8 prefix equals the whole reason only if all of it is valid. Unlike the
  // encoder, which shortens, this rejects the capsule.
  if (utf8Prefix(reason, reason.size()).size() != reason.size()) return std::nullopt;
  close.reason.assign(reason);
  return close;
}

}  // namespace tolvane::transport::h3
