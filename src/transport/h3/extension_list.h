#pragma once
// The tolvane-extensions header of the CONNECT exchange: the client lists
// the wire extensions it can use, the server answers with those of them it
// uses too. A name is a token; the list is comma-separated, with optional
// white space around each name.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::transport::h3 {

inline constexpr std::string_view kExtensionsHeader = "tolvane-extensions";

// The names of `header` that `known` holds, each once, in the order of `header`.
std::vector<std::string> pickExtensions(std::string_view header, const std::vector<std::string>& known);

// The header value naming `names`.
std::string joinExtensions(const std::vector<std::string>& names);

}  // namespace tolvane::transport::h3
