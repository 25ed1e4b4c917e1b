// The metrics listener's request head, the bearer token in it, and the two
// text files the relay reads (token files and config files): whatever the
// bytes, a request or an error status, never a read past the end.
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
  switch (data[0] % 3) {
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
  }
  return 0;
}
