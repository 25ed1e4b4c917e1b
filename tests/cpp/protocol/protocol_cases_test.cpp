// The C++ codec of the relay protocol against the table of cases that the
// JavaScript copy (lib/browser/protocol.js) is checked against too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "protocol/reassembler.h"
#include "support/json_value.h"

namespace tolvane::protocol {
namespace {

using testing::JsonValue;

const JsonValue& cases() {
  static const JsonValue table = [] {
    const auto file = std::filesystem::path(TOLVANE_TEST_CASES_DIR) / "protocol_cases.json";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    return JsonValue::parse(text.str());
  }();
  return table;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes patterned(std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

TEST(ProtocolCases, RegisterIsByteExact) {
  for (const auto& c : cases()["register"].array()) {
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(c["mac"][i].integer());
    const Bytes datagram = encodeRegister(mac);
    if (c.has("hex")) {
      EXPECT_EQ(toHex(datagram), c["hex"].string());
    }
    if (c.has("text")) {
      EXPECT_EQ(toHex(datagram), "00" + toHex(Bytes(c["text"].string().begin(), c["text"].string().end())));
    }
    if (c.has("length")) {
      EXPECT_EQ(datagram.size(), static_cast<std::size_t>(c["length"].integer()));
    }
  }
}

TEST(ProtocolCases, HeartbeatIsTheFixedBytes) { EXPECT_EQ(toHex(encodeHeartbeat()), cases()["heartbeat"].string()); }

TEST(ProtocolCases, DatagramKinds) {
  for (const auto& c : cases()["datagramKind"].array()) {
    const auto kind = datagramKind(fromHex(c["hex"].string()));
    if (c["kind"].isNull()) {
      EXPECT_FALSE(kind.has_value()) << c["hex"].string();
    } else {
      ASSERT_TRUE(kind.has_value()) << c["hex"].string();
      EXPECT_EQ(*kind, c["kind"].integer()) << c["hex"].string();
    }
  }
}

TEST(ProtocolCases, AssignedAnswers) {
  for (const auto& c : cases()["assigned"].array()) {
    const std::string what = c.has("hex") ? c["hex"].string() : c["text"].string();
    const Bytes body = c.has("hex") ? fromHex(c["hex"].string()) : Bytes(what.begin(), what.end());
    const AssignedInfo info = parseAssigned(body);
    EXPECT_EQ(info.isAssigned, c["isAssigned"].boolean()) << what;
    if (c["ip"].isNull()) {
      EXPECT_FALSE(info.address.has_value()) << what;
    } else {
      ASSERT_TRUE(info.address.has_value()) << what;
      for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*info.address)[i], c["ip"][i].integer()) << what;
    }
  }
}

TEST(ProtocolCases, SplitFrames) {
  for (const auto& c : cases()["split"].array()) {
    const auto length = static_cast<std::size_t>(c["length"].integer());
    const std::string what = "length " + std::to_string(length);
    const Bytes frame = patterned(length);
    auto counter = static_cast<std::uint16_t>(c["counter"].integer());
    const auto datagrams = splitFrame(frame, counter);
    EXPECT_EQ(counter, c["nextCounter"].integer()) << what;

    struct Expected {
      bool whole;
      std::int64_t size, id, index, count;
    };
    std::vector<Expected> expected;
    if (c.has("datagrams")) {
      for (const auto& e : c["datagrams"].array()) {
        if (e.has("whole")) expected.push_back({true, e["whole"].integer(), 0, 0, 0});
        else expected.push_back({false, e["payload"].integer(), e["id"].integer(), e["index"].integer(), e["count"].integer()});
      }
    } else {
      const auto& chunks = c["chunks"];
      const auto count = chunks["count"].integer();
      for (std::int64_t i = 0; i < count; ++i) {
        expected.push_back({false, i == count - 1 ? chunks["lastPayload"].integer() : 900, chunks["id"].integer(), i, count});
      }
    }
    ASSERT_EQ(datagrams.size(), expected.size()) << what;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Bytes& d = datagrams[i];
      const Expected& e = expected[i];
      if (e.whole) {
        ASSERT_EQ(d.size(), static_cast<std::size_t>(e.size) + 1) << what;
        EXPECT_EQ(d[0], 0x01) << what;
        EXPECT_TRUE(std::equal(d.begin() + 1, d.end(), frame.begin())) << what;
        continue;
      }
      const auto header = parseChunkHeader(d);
      ASSERT_TRUE(header.has_value()) << what;
      EXPECT_EQ(d[0], 0x02) << what;
      EXPECT_EQ(header->frameId, e.id) << what << " chunk " << i;
      EXPECT_EQ(header->index, e.index) << what << " chunk " << i;
      EXPECT_EQ(header->count, e.count) << what << " chunk " << i;
      ASSERT_EQ(d.size(), kChunkHeaderSize + static_cast<std::size_t>(e.size)) << what << " chunk " << i;
      EXPECT_TRUE(std::equal(d.begin() + kChunkHeaderSize, d.end(), frame.begin() + offset)) << what << " chunk " << i;
      offset += static_cast<std::size_t>(e.size);
    }
  }
  EXPECT_EQ(kMaxFrameSize, static_cast<std::size_t>(cases()["maxFrameSize"].integer()));
}

ReassemblyLimits limitsOf(const JsonValue& limits) {
  return {.maxPendingFrames = static_cast<std::size_t>(limits["maxPendingFrames"].integer()),
          .maxPendingBytes = static_cast<std::size_t>(limits["maxPendingBytes"].integer())};
}

TEST(ProtocolCases, ReassemblyWithinTheLimits) {
  const ReassemblyLimits client = limitsOf(cases()["clientLimits"]);
  EXPECT_EQ(client.maxPendingFrames, kClientReassemblyLimits.maxPendingFrames);
  EXPECT_EQ(client.maxPendingBytes, kClientReassemblyLimits.maxPendingBytes);

  for (const auto& c : cases()["reassembly"].array()) {
    const std::string name = c["name"].string();
    Reassembler reassembler(c.has("limits") ? limitsOf(c["limits"]) : kClientReassemblyLimits);
    std::vector<std::string> frames;
    const auto accept = [&](ByteView datagram) {
      if (auto frame = reassembler.acceptChunk(datagram)) frames.push_back(toHex(*frame));
    };
    for (const auto& step : c["steps"].array()) {
      if (step.has("raw")) {
        accept(fromHex(step["raw"].string()));
        continue;
      }
      const auto first = step.has("indexes") ? step["indexes"][0].integer() : step["index"].integer();
      const auto last = step.has("indexes") ? step["indexes"][1].integer() : step["index"].integer();
      const Bytes payload = step.has("payload")
                                ? fromHex(step["payload"].string())
                                : Bytes(static_cast<std::size_t>(step["payloadSize"].integer()),
                                        static_cast<std::uint8_t>(step["fill"].integer()));
      for (auto id = step["ids"][0].integer(); id <= step["ids"][1].integer(); ++id) {
        for (auto index = first; index <= last; ++index) {
          accept(encodeChunk({.frameId = static_cast<std::uint16_t>(id),
                              .index = static_cast<std::uint8_t>(index),
                              .count = static_cast<std::uint8_t>(step["count"].integer())},
                             payload));
        }
      }
    }
    if (c.has("frames")) {
      std::vector<std::string> expected;
      for (const auto& f : c["frames"].array()) expected.push_back(f.string());
      EXPECT_EQ(frames, expected) << name;
    }
    if (c.has("frameCount")) {
      EXPECT_EQ(frames.size(), static_cast<std::size_t>(c["frameCount"].integer())) << name;
    }
    EXPECT_EQ(reassembler.pendingFrames(), static_cast<std::size_t>(c["pendingFrames"].integer())) << name;
    EXPECT_EQ(reassembler.pendingBytes(), static_cast<std::size_t>(c["pendingBytes"].integer())) << name;
    EXPECT_EQ(reassembler.droppedFrames(), static_cast<std::uint64_t>(c["dropped"].integer())) << name;
  }
}

}  // namespace
}  // namespace tolvane::protocol
