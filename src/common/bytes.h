#pragma once
// Byte strings as they travel through queues, datagrams and buffers.
#include <cstdint>
#include <span>
#include <vector>

namespace tolvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace tolvane
