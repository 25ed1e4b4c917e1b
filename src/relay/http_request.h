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

// `head` is everything before the blank line that ends the header section.
// The result is the request, or the status to answer with (400, 505).
std::variant<HttpRequest, int> parseHttpRequestHead(std::string_view head);

// The token of an "Authorization: Bearer <token>" value.
std::optional<std::string_view> bearerToken(std::string_view authorization);

}  // namespace tolvane::relay
