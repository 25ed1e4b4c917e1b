/*
 * Reads dotted-quad text into four address bytes in one pass from left to right, giving nullopt at
 * the first character that breaks the form.
 */
#include "relay/addresses.h"

namespace tolvane::relay {

std::optional<Ipv4Address> parseIpv4(std::string_view text) {
  Ipv4Address result{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Taking up to four digits lets "1234" fail the length check below. Leading zeros pass as
    // decimal: "010" is ten.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    result[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return result;
}

}  // namespace tolvane::relay
