// The relay's datagram path over fake sessions: three peers send a script of
// Registers, frames, chunked frames, raw datagrams and silences. After every
// step: no frame comes back to the session it came from, every frame a peer
// rebuilds is one that was sent, unchanged, and the relay's tables stay
// within their bounds.
//
// Every frame, even a raw one, carries one of its peer's MACs as its source,
// so a frame tells its origin.
#include <map>
#include <vector>

#include "fuzz_check.h"
#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "protocol/reassembler.h"
#include "relay_fuzz_fixture.h"

using namespace tolvane;
using fuzz::kPeers;
using fuzz::macOf;

namespace {

constexpr std::size_t kMaxLearned = 8;
constexpr std::uint8_t kTag = 0xa5;  // frame offset 14: a scripted frame, serial at 15..18

relay::RelayConfig scriptConfig() {
  relay::RelayConfig config;
  config.maxLearnedMacs = kMaxLearned;
  config.poolSize = 4;
  config.reassembly = {.maxPendingFrames = 4, .maxPendingBytes = 0};
  config.sessionTimeout = std::chrono::seconds(5);
  return config;
}

int ownerOf(ByteView frame) { return frame[10]; }

struct Peer {
  std::shared_ptr<relay::testing::FakeSession> session;
  protocol::Reassembler reassembler{{.maxPendingFrames = 64, .maxPendingBytes = 1 << 20}};
  std::uint16_t chunkCounter = 0;
};

class Script final : public fuzz::RelayScript<Peer> {
  using RelayScript::RelayScript;

  void step(int p, std::uint8_t choice) override {
    switch (choice % 7) {
      case 0: send(p, protocol::encodeRegister(next() & 0x80 ? MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}
                                                                : macOf(p, next() % 4)));
        break;
      case 1:
      case 2: sendFrame(p, 14 + next() * 8 % 1600); break;
      case 3: sendRaw(p); break;
      case 4: waitSeconds(next() % 8); break;
      case 5: reconnect(p); break;
      case 6: sendFrame(p, 14 + next() % 64); break;
    }
  }

  MacAddress destination() {
    const std::uint8_t pick = next();
    if (pick & 0x80) return {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (pick & 0x40) return {0x33, 0x33, 0, 0, 0, 1};
    return macOf(pick % kPeers, pick / kPeers % 4);
  }

  void sendFrame(int p, std::size_t length) {
    Bytes frame(length);
    const MacAddress to = destination(), from = macOf(p, next() % 4);
    std::copy(to.begin(), to.end(), frame.begin());
    std::copy(from.begin(), from.end(), frame.begin() + 6);
    frame[12] = 0x08;
    if (length >= 19) {
      const std::uint32_t serial = ++serial_;
      frame[14] = kTag;
      for (int i = 0; i < 4; ++i) frame[15 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
      for (std::size_t i = 19; i < length; ++i) frame[i] = static_cast<std::uint8_t>(serial + i);
      sent_[serial] = frame;
    }
    // Scripted chunk ids stay below 0x8000, raw ones above, so they never share a frame.
    if (peers_[p].chunkCounter >= 0x8000) peers_[p].chunkCounter = 0;
    const std::uint8_t lose = next();  // a bit per chunk: lost on the way
    int i = 0;
    for (Bytes& datagram : protocol::splitFrame(frame, peers_[p].chunkCounter)) {
      if (!(lose >> (i++ % 8) & 1) || lose < 0x80) send(p, std::move(datagram));
    }
  }

  void sendRaw(int p) {
    Bytes raw(next() % 48);
    for (auto& b : raw) b = next();
    if (raw.size() > 1 && raw[0] == 0x01) {
      if (raw.size() >= 1 + 12) std::copy_n(macOf(p, raw[12] % 4).begin(), 6, raw.begin() + 7);
      if (raw.size() > 15) raw[15] = 0;
    } else if (raw.size() > 1 && raw[0] == 0x02) {
      raw[1] |= 0x80;
      if (raw.size() >= 5 + 12) std::copy_n(macOf(p, raw[16] % 4).begin(), 6, raw.begin() + 11);
      if (raw.size() > 19) raw[19] = 0;
      // Too short to carry the source MAC and the zeroed tag: never a frame's first chunk.
      if (raw.size() <= 19 && raw.size() > 3) raw[3] = std::max<std::uint8_t>(raw[3], 1);
    }
    send(p, std::move(raw));
  }

  void received(int p, const Bytes& frame) {
    FUZZ_CHECK(frame.size() >= 14 && frame.size() <= protocol::kMaxFrameSize);
    FUZZ_CHECK(ownerOf(frame) != p);  // never back to its sender
    FUZZ_CHECK(frame[6] == 0x52 && ownerOf(frame) < kPeers);
    if (frame.size() >= 19 && frame[14] == kTag) {
      const std::uint32_t serial = frame[15] | frame[16] << 8 | frame[17] << 16 | static_cast<std::uint32_t>(frame[18]) << 24;
      const auto found = sent_.find(serial);
      FUZZ_CHECK(found != sent_.end() && found->second == frame);
    }
  }

  void check() override {
    FUZZ_CHECK(relay_->sessionCount() <= kPeers);
    FUZZ_CHECK(relay_->learnedMacCount() <= kMaxLearned + kPeers);  // registrations besides
    FUZZ_CHECK(relay_->pendingChunkFrames() <= 4 * kPeers);
    FUZZ_CHECK(relay_->pendingChunkBytes() <= kPeers * protocol::kMaxFrameSize);
    for (int p = 0; p < kPeers; ++p) {
      for (const Bytes& datagram : peers_[p].session->take()) {
        FUZZ_CHECK(!datagram.empty() && datagram.size() <= 1200);
        switch (datagram[0]) {
          case 0x00: FUZZ_CHECK(protocol::parseAssigned(ByteView(datagram).subspan(1)).address.has_value()); break;
          case 0x01: received(p, Bytes(datagram.begin() + 1, datagram.end())); break;
          case 0x02: {
            FUZZ_CHECK(datagram.size() > protocol::kChunkHeaderSize);
            if (auto frame = peers_[p].reassembler.acceptChunk(datagram)) received(p, *frame);
            break;
          }
          default: FUZZ_CHECK(false && "a datagram of unknown kind");
        }
      }
    }
  }

  std::uint32_t serial_ = 0;
  std::map<std::uint32_t, Bytes> sent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // long scripts add little but time
  Script(data, size, scriptConfig()).run();
  return 0;
}
