#include "relay/http_request.h"

#include <algorithm>
#include <cctype>

namespace tolvane::relay {

namespace {

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<HeadEnd> findHeadEnd(std::string_view received) {
  for (auto lf = received.find('\n'); lf != std::string_view::npos; lf = received.find('\n', lf + 1)) {
    const std::string_view after = received.substr(lf + 1);
    if (after.starts_with('\n')) return HeadEnd{lf + 1, lf + 2};
    if (after.starts_with("\r\n")) return HeadEnd{lf + 1, lf + 3};
  }
  return std::nullopt;
}

std::variant<HttpRequest, int> parseHttpRequestHead(std::string_view head) {
  // Cuts one line off the front of head, without its LF and a CR before that. A last line without
  // LF still counts; nullopt means nothing is left, while a blank line comes back as an empty
  // view.
  auto nextLine = [&head]() -> std::optional<std::string_view> {
    if (head.empty()) return std::nullopt;
    const auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const auto requestLine = nextLine();
  if (!requestLine) return 400;
  const auto firstSpace = requestLine->find(' ');
  const auto lastSpace = requestLine->rfind(' ');
  // Cutting at the first and last space leaves extra spaces inside the target, where a later check
  // refuses them: "GET /a b HTTP/1.1" gives the target "/a b" and a 400.
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return 400;
  HttpRequest request;
  const std::string_view method = requestLine->substr(0, firstSpace);
  const std::string_view target = requestLine->substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = requestLine->substr(lastSpace + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) return 400;
  if (target.empty() || target.find(' ') != std::string_view::npos) return 400;
  if (!version.starts_with("HTTP/")) return 400;
  // "HTTP/2.0" ends here with 505, while "FTP/1.0" has already got 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return 400;
  }
  request.method = std::string(method);
  request.target = std::string(target);

  while (auto line = nextLine()) {
    if (line->empty()) break;
    const auto colon = line->find(':');
    // A folded continuation line has no colon or a name that starts with white space, so it gets
    // 400 here or below.
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view name = line->substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return 400;  // also no space before the colon
    const std::string_view value = trimSpaces(line->substr(colon + 1));
    if (equalsIgnoringCase(name, "authorization")) {
      if (request.authorization) return 400;  // two of them: which one counts is ambiguous
      request.authorization = std::string(value);
    }
  }
  return request;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos || !equalsIgnoringCase(authorization.substr(0, space), "bearer")) {
    return std::nullopt;
  }
  const std::string_view token = trimSpaces(authorization.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace tolvane::relay
