#include "transport/quic/datagram_repeat_filter.h"

#include <cstring>

namespace tolvane::transport::quic {

namespace {

constexpr std::uint64_t kLate = 1;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t mix(std::uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return v;
}

}  // namespace

// Every received datagram is hashed, so it has to be fast: two independent
// multiply lanes over 16 bytes a step, then a final mix with the length.
std::uint64_t DatagramRepeatFilter::hash(ByteView datagram) {
  constexpr std::uint64_t k1 = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t k2 = 0xd6e8feb86659fd93ULL;
  const std::uint8_t* p = datagram.data();
  std::size_t n = datagram.size();
  std::uint64_t a = k2, b = k1;
  for (; n >= 16; n -= 16, p += 16) {
    a = (a ^ load64(p)) * k1;
    b = (b ^ load64(p + 8)) * k2;
    a ^= a >> 29;
    b ^= b >> 31;
  }
  if (n > 0) {
    std::uint8_t tail[16] = {};
    std::memcpy(tail, p, n);
    a = (a ^ load64(tail)) * k1;
    b = (b ^ load64(tail + 8)) * k2;
  }
  return mix(a ^ mix(b + datagram.size()));
}

DatagramRepeatFilter::Arrival DatagramRepeatFilter::arrived(ByteView datagram, Time now, Time window) {
  if (sets_.empty()) sets_.resize(kFewSets);
  lastArrival_ = now;
  const std::uint64_t h = hash(datagram) | kLate;  // never 0, the empty entry
  Entry* oldest = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Set& set = sets_[setOf(h)];
    oldest = &set.ways[0];
    for (Entry& entry : set.ways) {
      if ((entry.tag | kLate) == h && now - entry.at < window) {
        if (entry.tag & kLate) {
          ++repeatsDropped_;
          return Arrival::Repeat;
        }
        ++undecided_;
        if (currentCount_ < kPerPacket) current_[currentCount_++] = h;
        return Arrival::Undecided;
      }
      if (entry.tag == 0 || entry.at < oldest->at) oldest = &entry;
    }
    const bool forgetsYoung = oldest->tag != 0 && now - oldest->at < window;
    if (!forgetsYoung || sets_.size() == kSets) break;
    grow();
  }
  *oldest = Entry{h & ~kLate, now};
  if (currentCount_ < kPerPacket) current_[currentCount_++] = h;
  return Arrival::New;
}

void DatagramRepeatFilter::grow() {
  std::vector<Set> few = std::move(sets_);
  sets_.assign(kSets, Set{});
  for (const Set& set : few)
    for (const Entry& entry : set.ways) {
      if (entry.tag == 0) continue;
      for (Entry& slot : sets_[setOf(entry.tag | kLate)].ways)
        if (slot.tag == 0) {
          slot = entry;
          break;
        }
    }
}

bool DatagramRepeatFilter::packetRead(bool late) {
  if (late && !sets_.empty()) {
    for (std::size_t i = 0; i < currentCount_; ++i) {
      const std::uint64_t h = current_[i];
      for (Entry& entry : sets_[setOf(h)].ways)
        if ((entry.tag | kLate) == h) entry.tag = h;
    }
  }
  const bool repeats = late && undecided_ > 0;
  if (repeats) repeatsDropped_ += undecided_;
  currentCount_ = 0;
  undecided_ = 0;
  return repeats;
}

void DatagramRepeatFilter::releaseIfIdle(Time now, Time window) {
  if (!sets_.empty() && currentCount_ == 0 && now - lastArrival_ >= window) {
    sets_.clear();
    sets_.shrink_to_fit();
  }
}

}  // namespace tolvane::transport::quic
