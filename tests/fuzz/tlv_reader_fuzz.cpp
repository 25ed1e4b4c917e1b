// The incremental reader of HTTP/3 frames and capsules: fed the same bytes
// whole or cut into arbitrary pieces, it reports the same records, the same
// outcome and never holds more than its bound.
//
// Input: byte 0 picks the bound, bytes 1..4 seed the cut points, the rest is
// the stream.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "transport/h3/h3_codec.h"

using namespace tolvane;
using namespace tolvane::transport::h3;

namespace {

struct Event {
  std::uint64_t type;
  std::uint64_t length;
  PayloadPolicy policy;
  Bytes payload;  // Buffer and Stream: what was handed over, pieces joined
  bool done = false;
  bool operator==(const Event&) const = default;
};

// The policy follows from the type alone, so both feeds decide alike; a type
// of 0x3e stops reading once its record is in.
struct RecordingSink {
  std::size_t max;
  std::vector<Event> events;
  PayloadPolicy onStart(std::uint64_t type, std::uint64_t length) {
    const PayloadPolicy policy = type == 0x3d ? PayloadPolicy::Reject
                                 : type % 3 == 0 ? PayloadPolicy::Buffer
                                 : type % 3 == 1 ? PayloadPolicy::Stream
                                                 : PayloadPolicy::Skip;
    events.push_back({type, length, policy, {}});
    return policy;
  }
  bool onRecord(std::uint64_t type, ByteView payload) {
    FUZZ_CHECK(!events.empty() && events.back().type == type && events.back().policy == PayloadPolicy::Buffer);
    FUZZ_CHECK(payload.size() == events.back().length);
    FUZZ_CHECK(payload.size() <= max);
    events.back().payload.assign(payload.begin(), payload.end());
    events.back().done = true;
    return type != 0x3e;
  }
  bool onPiece(std::uint64_t type, ByteView piece, bool last) {
    FUZZ_CHECK(!events.empty() && events.back().type == type && events.back().policy == PayloadPolicy::Stream);
    FUZZ_CHECK(!events.back().done);
    auto& payload = events.back().payload;
    payload.insert(payload.end(), piece.begin(), piece.end());
    FUZZ_CHECK(payload.size() <= events.back().length);
    if (last) {
      FUZZ_CHECK(payload.size() == events.back().length);
      events.back().done = true;
    }
    return type != 0x3e;
  }
};

struct Outcome {
  FeedStatus status;
  std::vector<Event> events;
  bool atBoundary;
};

Outcome feedInPieces(ByteView stream, std::size_t max, std::uint32_t seed, bool whole) {
  TlvReader reader(max);
  RecordingSink sink{max, {}};
  FeedStatus status = FeedStatus::Ok;
  std::size_t at = 0;
  do {
    std::size_t take = stream.size() - at;
    if (!whole) {
      seed = seed * 1103515245u + 12345u;
      take = std::min<std::size_t>(take, (seed >> 16) % 9);  // empty pieces too
    }
    status = reader.feed(stream.subspan(at, take), sink);
    at += take;
  } while (status == FeedStatus::Ok && at < stream.size());
  return {status, std::move(sink.events), reader.atBoundary()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t max = data[0] % 64;
  const std::uint32_t seed = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  const ByteView stream(data + 5, size - 5);
  const Outcome whole = feedInPieces(stream, max, seed, true);
  const Outcome split = feedInPieces(stream, max, seed, false);
  FUZZ_CHECK(whole.status == split.status);
  FUZZ_CHECK(whole.events == split.events);
  if (whole.status == FeedStatus::Ok) FUZZ_CHECK(whole.atBoundary == split.atBoundary);
  // Re-encoding what was read gives the stream back (for the records read in full).
  if (whole.status == FeedStatus::Ok && whole.atBoundary) {
    Bytes rebuilt;
    for (const Event& e : whole.events) {
      appendTlvHeader(rebuilt, e.type, e.length);
      if (e.policy == PayloadPolicy::Skip) {
        rebuilt.resize(rebuilt.size() + e.length);  // not kept: compare the headers only
      } else {
        rebuilt.insert(rebuilt.end(), e.payload.begin(), e.payload.end());
      }
    }
    FUZZ_CHECK(rebuilt.size() <= stream.size());  // peers may use longer varints than ours
    bool shortest = true;
    std::size_t at = 0;
    for (const Event& e : whole.events) {
      auto t = readVarint(stream.subspan(at));
      auto l = readVarint(stream.subspan(at + t->length));
      shortest = shortest && t->length == varintLength(e.type) && l->length == varintLength(e.length);
      at += t->length + l->length + e.length;
    }
    FUZZ_CHECK(at == stream.size());
    if (shortest) {
      FUZZ_CHECK(rebuilt.size() == stream.size());
      std::size_t offset = 0;
      for (const Event& e : whole.events) {
        const std::size_t header = varintLength(e.type) + varintLength(e.length);
        FUZZ_CHECK(std::equal(rebuilt.begin() + offset, rebuilt.begin() + offset + header, stream.begin() + offset));
        offset += header;
        if (e.policy != PayloadPolicy::Skip) {
          FUZZ_CHECK(std::equal(e.payload.begin(), e.payload.end(), stream.begin() + offset));
        }
        offset += e.length;
      }
    }
  }
  return 0;
}
