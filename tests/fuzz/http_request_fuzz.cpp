// The metrics listener's request head, the bearer token in it, and the two
// text files the relay reads (token files and config files): whatever the
// bytes, a request or an error status, never a read past the end. The end
// of a head is found at its first blank line, CRLF or bare LF.
//
// Input: byte 0 picks the reader, the rest is its text.
#include <string_view>

#include "fuzz_check.h"
#include "relay/http_request.h"
#include "relay/options.h"
#include "relay/token_set.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto parsed = relay::parseHttpRequestHead(text);
      if (const int* status = std::get_if<int>(&parsed)) {
        FUZZ_CHECK(*status == 400 || *status == 505);
      } else {
        const auto& request = std::get<relay::HttpRequest>(parsed);
        FUZZ_CHECK(!request.method.empty() && !request.target.empty());
        FUZZ_CHECK(request.target.size() < size && request.method.size() < size);
        if (request.authorization) {
          if (auto token = relay::bearerToken(*request.authorization)) FUZZ_CHECK(!token->empty());
        }
      }
      break;
    }
    case 1: {
      const auto parsed = relay::TokenSet::parse(text);
      if (const auto* set = std::get_if<relay::TokenSet>(&parsed)) {
        FUZZ_CHECK(set->size() > 0 && set->size() <= relay::TokenSet::kMaxTokens);
        FUZZ_CHECK(!set->contains(""));
      }
      break;
    }
    case 2: {
      const auto parsed = relay::configArguments(text);
      if (const auto* args = std::get_if<std::vector<std::string>>(&parsed)) {
        for (const auto& arg : *args) FUZZ_CHECK(!arg.empty());
      }
      break;
    }
    case 3: {
      const auto end = relay::findHeadEnd(text);
      if (!end) {
        FUZZ_CHECK(text.find("\n\n") == std::string_view::npos && text.find("\n\r\n") == std::string_view::npos);
        break;
      }
      FUZZ_CHECK(end->head > 0 && end->head < end->consumed && end->consumed <= text.size());
      FUZZ_CHECK(text[end->head - 1] == '\n');
      const std::string_view blank = text.substr(end->head, end->consumed - end->head);
      FUZZ_CHECK(blank == "\n" || blank == "\r\n");
      FUZZ_CHECK(!relay::findHeadEnd(text.substr(0, end->consumed - 1)));  // the first blank line
      // What arrives after the head does not move its end.
      const std::string longer = std::string(text) + "\n\n";
      const auto again = relay::findHeadEnd(longer);
      FUZZ_CHECK(again && again->head == end->head && again->consumed == end->consumed);
      break;
    }
  }
  return 0;
}
