#include "transport/h3/extension_list.h"

#include <algorithm>

namespace tolvane::transport::h3 {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> pickExtensions(std::string_view header, const std::vector<std::string>& known) {
  std::vector<std::string> picked;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view name = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    // Only names this end knows are kept, so a peer's list bounds nothing here.
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    if (std::find(picked.begin(), picked.end(), name) == picked.end()) picked.emplace_back(name);
  }
  return picked;
}

std::string joinExtensions(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace tolvane::transport::h3
