#pragma once
// Text that came from outside (a peer's close reason, a client's control
// text or URL path) as it may appear in a log line: it can neither start a
// new line, nor steer a terminal, nor reorder what a reader sees, and it
// cannot be long.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// Bytes of the text shown at most; "..." marks that more was cut.
inline constexpr std::size_t kMaxLoggedTextBytes = 200;

// Printable UTF-8 passes unchanged. Escaped:
//   \xNN    C0 controls, DEL, the backslash itself and bytes that are not
//           valid UTF-8
//   \uNNNN  C1 controls (U+0080-U+009F), the bidirectional controls
//           (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the
//           line and paragraph separators (U+2028, U+2029)
// At most `maxBytes` bytes of `text` are shown, never half a character.
std::string escapeForLog(std::string_view text, std::size_t maxBytes = kMaxLoggedTextBytes);

// `text` as a JSON string, quotes included, appended to `out`: what JSON
// requires escaped (the quote, the backslash, C0 controls) and what
// escapeForLog() hides above (DEL, C1, bidirectional controls, line
// separators) as \uNNNN or its short form (\n, \t, ...); each byte that is
// not valid UTF-8 becomes U+FFFD, as JSON text cannot carry it. Not cut.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace tolvane
