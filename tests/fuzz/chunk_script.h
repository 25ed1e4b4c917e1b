#pragma once
// Drives a chunk reassembler with a script read from the fuzzer's input and
// checks after every step that the bounds hold and that every rebuilt frame
// is exactly the payloads of its chunks, in index order.
//
// Script, one action after another:
//   op < 0xf0: a chunk: id (0..7), index (0..8), count (0..8), payload of
//              8 * n bytes; or (op % 4 == 3) a datagram of raw bytes
//   op >= 0xf0: a whole frame of 1..5 chunks under an id never used before,
//              in an order picked by the next byte: it must come out whole,
//              exactly when its last chunk goes in
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "protocol/chunk_header.h"

namespace tolvane::fuzz {

struct Reassembly {
  std::function<std::optional<Bytes>(Bytes)> accept;  // the rebuilt frame, without any kind byte
  std::function<void()> checkBounds;
  std::size_t largestWholeFrame;  // a fresh frame of up to this many bytes must complete
  // The chunk that completes a frame carries the frame's count. The client's
  // reassembler keeps the count of an id's first chunk instead and takes
  // later chunks by index alone.
  bool completingChunkHasTheCount;
};

class ChunkScript {
 public:
  ChunkScript(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  void run(Reassembly& r) {
    while (at_ < size_) {
      const std::uint8_t op = next();
      if (op >= 0xf0) {
        wholeFrame(r);
      } else if (op % 4 == 3) {
        Bytes raw(std::min<std::size_t>(next() % 32, size_ - at_));
        for (auto& b : raw) b = next();
        if (raw.size() >= 2) raw[1] &= 0x7f;  // ids of whole frames stay apart
        feed(r, std::move(raw));
      } else {
        const protocol::ChunkHeader header{static_cast<std::uint16_t>(next() % 8), static_cast<std::uint8_t>(next() % 9),
                                           static_cast<std::uint8_t>(next() % 9)};
        feed(r, protocol::encodeChunk(header, payload(8 * std::size_t{next()})));
      }
      r.checkBounds();
    }
  }

 private:
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  // Byte i of payload number s is s * 31 + i * 7 (mod 256): payloads differ
  // from one another and from their own shifts, so a chunk put in the wrong
  // place shows. As 7 is odd, s * 31 = 7 * (s * 41) (mod 256), and every
  // payload is a window of one table of 7 * j: a copy, not a byte loop
  // (which, instrumented for coverage, took most of each run).
  static constexpr std::size_t kLongestPayload = 8 * 255;
  static const std::array<std::uint8_t, 256 + kLongestPayload>& multiplesOfSeven() {
    static const auto table = [] {
      std::array<std::uint8_t, 256 + kLongestPayload> t{};
      for (std::size_t j = 0; j < t.size(); ++j) t[j] = static_cast<std::uint8_t>(j * 7);
      return t;
    }();
    return table;
  }

  Bytes payload(std::size_t length) {
    FUZZ_CHECK(length <= kLongestPayload);
    ++serial_;
    const std::uint8_t* from = multiplesOfSeven().data() + static_cast<std::uint8_t>(serial_ * 41);
    return Bytes(from, from + length);
  }

  std::optional<Bytes> feed(Reassembly& r, Bytes datagram) {
    const auto header = protocol::parseChunkHeader(datagram);
    if (header) {
      const ByteView body = protocol::chunkPayload(datagram);
      candidates_[header->frameId][header->index].emplace_back(body.begin(), body.end());
    }
    auto frame = r.accept(std::move(datagram));
    if (frame) {
      FUZZ_CHECK(header.has_value());
      const auto& chunks = candidates_[header->frameId];
      if (r.completingChunkHasTheCount) {
        FUZZ_CHECK(header->count > 0 && header->index < header->count);
        FUZZ_CHECK(isMadeOfItsChunks(*frame, chunks, header->count));
      } else {
        bool some = false;
        for (int count = 1; count <= 255 && !some && chunks.count(static_cast<std::uint8_t>(count - 1)); ++count) {
          some = isMadeOfItsChunks(*frame, chunks, static_cast<std::uint8_t>(count));
        }
        FUZZ_CHECK(some);
      }
      candidates_.erase(header->frameId);
    }
    return frame;
  }

  // Some choice of one chunk per index, in index order, spells the frame.
  static bool isMadeOfItsChunks(const Bytes& frame, const std::map<std::uint8_t, std::vector<Bytes>>& chunks,
                                std::uint8_t count) {
    std::set<std::size_t> ends{0};
    for (std::uint8_t index = 0; index < count; ++index) {
      const auto found = chunks.find(index);
      if (found == chunks.end()) return false;
      std::set<std::size_t> next;
      for (std::size_t end : ends) {
        for (const Bytes& chunk : found->second) {
          if (end + chunk.size() <= frame.size() && std::equal(chunk.begin(), chunk.end(), frame.begin() + end)) {
            next.insert(end + chunk.size());
          }
        }
      }
      ends.swap(next);
      if (ends.empty()) return false;
    }
    return ends.count(frame.size()) == 1;
  }

  void wholeFrame(Reassembly& r) {
    const std::uint8_t count = next() % 5 + 1;
    const std::uint8_t order = next();
    const std::uint16_t id = 0x8000 | (freshId_++ & 0x7fff);
    std::vector<Bytes> payloads;
    std::size_t total = 0;
    for (std::uint8_t i = 0; i < count; ++i) {
      payloads.push_back(payload(std::min<std::size_t>(4 * std::size_t{next()}, 900)));
      total += payloads.back().size();
    }
    if (total > r.largestWholeFrame || freshId_ > 0x8000) return;
    std::vector<std::uint8_t> indexes(count);
    for (std::uint8_t i = 0; i < count; ++i) indexes[i] = i;
    std::rotate(indexes.begin(), indexes.begin() + order % count, indexes.end());
    if (order & 0x80) std::reverse(indexes.begin(), indexes.end());
    Bytes expected;
    for (const Bytes& p : payloads) expected.insert(expected.end(), p.begin(), p.end());
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      auto frame = feed(r, protocol::encodeChunk({id, indexes[k], count}, payloads[indexes[k]]));
      r.checkBounds();
      if (k + 1 < indexes.size()) {
        FUZZ_CHECK(!frame);
      } else {
        FUZZ_CHECK(frame && *frame == expected);
      }
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint32_t serial_ = 0;
  std::uint32_t freshId_ = 0;
  std::map<std::uint16_t, std::map<std::uint8_t, std::vector<Bytes>>> candidates_;
};

}  // namespace tolvane::fuzz
