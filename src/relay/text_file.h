#pragma once
// Reading the small text files the relay is configured with.
#include <cstddef>
#include <optional>
#include <string>

namespace tolvane::relay {

// The file's bytes; nullopt with `error` set to "cannot read PATH: <reason>"
// (also when it is larger than `maxSize`, or not a regular file).
std::optional<std::string> readTextFile(const std::string& path, std::size_t maxSize, std::string& error);

}  // namespace tolvane::relay
