#include "protocol/datagram.h"

#include <algorithm>
#include <string_view>

#include "common/utf8.h"

namespace tolvane::protocol {
namespace {

constexpr std::string_view kAssignedMarker = R"("type":"Assigned")";
constexpr std::string_view kIpListStart = R"("ip":[)";

// The code points with Unicode's White_Space property, a wider set than the ASCII blanks.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `text[at]` of valid UTF-8; returns its length.
std::size_t decodeAt(std::string_view text, std::size_t at, char32_t& out) {
  // The lead byte alone gives the length, and the bytes after it are read without a bounds check,
  // which is why valid UTF-8 is required. For E3 80 80 the length is 3, the mask 0x0F leaves 3,
  // and two shifts by six bits give 0x3000.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  out = value;
  return length;
}

std::string_view trimWhiteSpace(std::string_view text) {
  char32_t c;
  while (!text.empty()) {
    const std::size_t length = decodeAt(text, 0, c);
    if (!isWhiteSpace(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a whole code point
    // is tested and removed.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    decodeAt(text, start, c);
    if (!isWhiteSpace(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// An optional single '+', then one or more ASCII digits, value 0..255.
std::optional<std::uint8_t> parseOctet(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so `value` never passes 2,559 and a long run of digits cannot
    // overflow it. Leading zeros are accepted: "007" gives 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Takes the text between the first list start and the next ']', and wants exactly four octets.
// `10, 0,0,5` gives 10.0.0.5. An empty list fails as one empty piece, and `1,2,3,4,` fails on its
// fifth.
std::optional<std::array<std::uint8_t, 4>> parseIpList(std::string_view text) {
  const auto start = text.find(kIpListStart);
  if (start == std::string_view::npos) return std::nullopt;
  const auto listBegin = start + kIpListStart.size();
  const auto close = text.find(']', listBegin);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view list = text.substr(listBegin, close - listBegin);

  std::array<std::uint8_t, 4> address{};
  std::size_t pieces = 0;
  for (;;) {
    const auto comma = list.find(',');
    // Stands before the store below, which would otherwise write past the end of `address`.
    if (pieces == address.size()) return std::nullopt;  // a fifth piece
    // For the last piece `comma` is npos, and substr then takes all that is left.
    const auto octet = parseOctet(trimWhiteSpace(list.substr(0, comma)));
    if (!octet) return std::nullopt;
    address[pieces++] = *octet;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (pieces != address.size()) return std::nullopt;
  return address;
}

}  // namespace

std::optional<std::uint8_t> datagramKind(ByteView datagram) {
  // front() on an empty view is undefined. Any other first byte is returned as it is, even one
  // that names no known kind.
  if (datagram.empty()) return std::nullopt;
  return datagram.front();
}

Bytes encodeFrame(ByteView frame) {
  Bytes out;
  out.reserve(1 + frame.size());
  out.push_back(static_cast<std::uint8_t>(DatagramKind::Frame));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes encodeControl(std::string_view text) {
  Bytes out;
  out.reserve(1 + text.size());
  out.push_back(static_cast<std::uint8_t>(DatagramKind::Control));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

void stampFrameId(Bytes& chunk, std::uint16_t frameId) {
  chunk[1] = static_cast<std::uint8_t>(frameId >> 8);
  chunk[2] = static_cast<std::uint8_t>(frameId & 0xFF);
}

Bytes encodeRegister(const std::array<std::uint8_t, 6>& mac) {
  constexpr std::string_view kPrefix = R"({"type":"Register","mac":[)";
  constexpr std::string_view kSuffix = "]}";
  Bytes out;
  // Allows three digits and a comma for each byte, an upper bound, so `out` does not have to grow.
  out.reserve(1 + kPrefix.size() + 6 * 4 + kSuffix.size());
  out.push_back(static_cast<std::uint8_t>(DatagramKind::Control));
  out.insert(out.end(), kPrefix.begin(), kPrefix.end());
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i != 0) out.push_back(',');
    const unsigned value = mac[i];
    // Writes decimal digits without leading zeros: 7 gives "7". The tens test looks at the whole
    // value, so 105 keeps its middle zero.
    if (value >= 100) out.push_back(static_cast<std::uint8_t>('0' + value / 100));
    if (value >= 10) out.push_back(static_cast<std::uint8_t>('0' + value / 10 % 10));
    out.push_back(static_cast<std::uint8_t>('0' + value % 10));
  }
  out.insert(out.end(), kSuffix.begin(), kSuffix.end());
  return out;
}

Bytes encodeHeartbeat() { return encodeControl(R"({"type":"Heartbeat"})"); }

AssignedInfo parseAssigned(ByteView body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  AssignedInfo info;
  // Must precede parseIpList, whose trimming decodes code points without checking them.
  if (!isValidUtf8(text)) return info;
  if (text.find(kAssignedMarker) == std::string_view::npos) return info;
  info.isAssigned = true;
  // An assignment whose address cannot be read still has isAssigned set, with `address` empty, so
  // callers need to check both.
  info.address = parseIpList(text);
  return info;
}

}  // namespace tolvane::protocol
