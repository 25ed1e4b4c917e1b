#pragma once
// The head of an HTTP/1.x request, as far as the metrics listener needs it:
// the method, the target and the Authorization header. Anything it does not
// understand is a 400; the caller bounds the head's size.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::relay {

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
};

// Where the header section of `received` ends, once its blank line has come:
// `head` bytes through the end of the last header line, `consumed` with the
// blank line too. Lines may end in CRLF or in a bare LF (RFC 9112 2.2 lets a
// server take both), so a client that sends LFs is answered at once rather
// than left waiting for a CRLF that never comes.
struct HeadEnd {
  std::size_t head = 0;
  std::size_t consumed = 0;
};
std::optional<HeadEnd> findHeadEnd(std::string_view received);

// `head` is everything before the blank line that ends the header section.
// The result is the request, or the status to answer with (400, 505).
std::variant<HttpRequest, int> parseHttpRequestHead(std::string_view head);

// The token of an "Authorization: Bearer <token>" value.
std::optional<std::string_view> bearerToken(std::string_view authorization);

}  // namespace tolvane::relay
