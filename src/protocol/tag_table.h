#pragma once
// A 16-bit number per flow tag (a sequence), 0 until first written. Memory
// is taken in pages of 256 tags as tags come into use: a session's flows
// fill a few pages, and a peer that names every tag costs 128 KiB at most.
#include <array>
#include <cstdint>
#include <memory>

namespace tolvane::protocol {

class TagTable {
 public:
  std::uint16_t get(std::uint16_t tag) const {
    const auto& page = pages_[tag >> 8];
    return page ? (*page)[tag & 0xFF] : 0;
  }
  std::uint16_t& at(std::uint16_t tag) {
    auto& page = pages_[tag >> 8];
    if (!page) page = std::make_unique<Page>();  // value-initialised: every sequence 0
    return (*page)[tag & 0xFF];
  }

 private:
  using Page = std::array<std::uint16_t, 256>;
  std::array<std::unique_ptr<Page>, 256> pages_;
};

}  // namespace tolvane::protocol
