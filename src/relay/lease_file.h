#pragma once
// The address pool's bindings (MAC -> IPv4) kept in the state directory, so
// that a restarted relay gives every client the address it had:
//
//   DIR/leases   one "MAC IPv4" a line, mode 0644
//
// The file is replaced whole by rename. Reading it is bounded to the
// largest pool; lines that do not parse are skipped and told.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/address_pool.h"

namespace tolvane::relay {

struct ReadLeases {
  std::vector<AddressPool::Binding> bindings;
  std::size_t skipped = 0;                // lines that were not "MAC IPv4", or beyond the bound
  std::optional<std::size_t> firstSkipped;  // its line number, for the warning
};

// At most this many bindings are read, the largest pool's worth.
constexpr std::size_t kMaxLeases = AddressPool::kMaxSize;
constexpr const char* kLeaseFileName = "leases";

std::string formatLeases(const std::vector<AddressPool::Binding>& bindings);
ReadLeases parseLeases(std::string_view text);

// Nothing when the file is not there (a first start); an error text when it
// cannot be read.
std::optional<std::string> readLeaseFile(const std::filesystem::path& path, ReadLeases& out);
std::optional<std::string> writeLeaseFile(const std::filesystem::path& path,
                                          const std::vector<AddressPool::Binding>& bindings);

}  // namespace tolvane::relay
