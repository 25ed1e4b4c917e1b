#pragma once
// Writing a state file so that a crash at any moment leaves the old
// contents or the new, never a torn file.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::relay {

// Writes `text` to PATH.new with `mode`, syncs it and renames it over
// `path`; an error text when any step fails (PATH is left as it was).
std::optional<std::string> writeFileReplacing(const std::filesystem::path& path, const std::string& text, mode_t mode);

}  // namespace tolvane::relay
