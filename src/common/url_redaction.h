#pragma once
// Relay URLs as they may appear in log records: they often carry access
// tokens in the user-info or the query.
#include <string>
#include <string_view>

namespace tolvane {

// Drops the user-info and replaces every query value with "***"; a query
// item without '=' counts as a value. Everything else stays as given.
std::string redactUrl(std::string_view url);

}  // namespace tolvane
