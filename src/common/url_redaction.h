#pragma once
// Relay URLs and request targets as they may appear in log records: they
// often carry access tokens in the user-info or the query.
#include <string>
#include <string_view>

namespace tolvane {

// Drops the user-info and replaces every value after the first '?' or '#'
// (query items, and the fragment's alike: a hostile target may hide a query
// behind a '#') with "***"; an item without '=' counts as a value. Only
// what comes before the first '?' or '#', the keys and the separators stay
// as given, so no byte of a value can reach the log.
std::string redactUrl(std::string_view url);

}  // namespace tolvane
