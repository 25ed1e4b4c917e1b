// Writes the seed corpora of the fuzz harnesses from the project's own
// encoders, so the seeds are the wire forms client and relay really send.
//   fuzz_seeds DIR   writes DIR/<harness>/<name>
#include <filesystem>
#include <fstream>
#include <string>

#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "relay/control_message.h"
#include "transport/h3/h3_codec.h"
#include "transport/h3/qpack.h"

using namespace tolvane;
using namespace tolvane::transport::h3;

namespace {

std::filesystem::path root;

void write(const std::string& harness, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(root / harness);
  std::ofstream(root / harness / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes varint(std::uint64_t value) {
  Bytes out;
  appendVarint(out, value);
  return out;
}
Bytes record(std::uint64_t type, const Bytes& payload) {
  Bytes out;
  appendTlvHeader(out, type, payload.size());
  return cat({out, payload});
}

// The payload of a frame or capsule this side wrote.
Bytes payloadOf(const Bytes& record) {
  const auto type = readVarint(record);
  const auto length = readVarint(ByteView(record).subspan(type->length));
  return Bytes(record.begin() + static_cast<std::ptrdiff_t>(type->length + length->length), record.end());
}

const HeaderList kConnect{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                          {":authority", "127.0.0.1:4433"}, {":path", "/"},
                          {"sec-webtransport-http3-draft02", "1"}};
const HeaderList kOk{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  root = argv[1];
  const MacAddress mac{0x52, 0x54, 0x0a, 0x1b, 0x2c, 0x3d};

  for (std::uint64_t value : {std::uint64_t{37}, std::uint64_t{15293}, std::uint64_t{494878333}, kMaxVarint}) {
    write("varint", "value-" + std::to_string(value), varint(value));
  }

  const Bytes serverSettings = encodeSettingsFrame(localSettings(true, 16));
  const Bytes clientSettings = encodeSettingsFrame(localSettings(false, 16));
  write("settings", "server", payloadOf(serverSettings));
  write("settings", "client", payloadOf(clientSettings));

  const Bytes closeCapsule = encodeCloseCapsule(2, "relay full");
  write("close_capsule", "relay-full", payloadOf(closeCapsule));
  write("close_capsule", "empty-reason", {0, 0, 0, 0});

  // Bound (two bytes, little-endian 4096), then the block.
  write("qpack", "connect", cat({{0x00, 0x10}, encodeHeaderBlock(kConnect)}));
  write("qpack", "ok", cat({{0x00, 0x10}, encodeHeaderBlock(kOk)}));

  // Bound, cut seed (4 bytes), then a control stream and a CONNECT stream's frames.
  write("tlv_reader", "control-stream", cat({{40, 1, 2, 3, 4}, serverSettings, record(0x07, varint(0))}));
  write("tlv_reader", "connect-stream",
        cat({{63, 9, 8, 7, 6}, record(0x01, encodeHeaderBlock(kOk)), record(0x00, closeCapsule)}));

  // MAC, IPv4, then the control text.
  const Bytes reg = protocol::encodeRegister(mac);
  const Bytes prefix{0x52, 0x54, 0, 0, 0, 1, 10, 0, 0, 2};
  write("control_message", "register", cat({prefix, Bytes(reg.begin() + 1, reg.end())}));
  const Bytes heartbeat = protocol::encodeHeartbeat();
  write("control_message", "heartbeat", cat({prefix, Bytes(heartbeat.begin() + 1, heartbeat.end())}));
  write("control_message", "assigned", cat({prefix, str(relay::assignedText({10, 0, 0, 2}))}));

  // Chunk scripts: a chunk action per chunk of a 2000-byte frame, then a whole-frame action.
  Bytes chunkScript;
  for (std::uint8_t i = 0; i < 3; ++i) chunkScript.insert(chunkScript.end(), {0x00, 1, i, 3, 100});
  chunkScript.insert(chunkScript.end(), {0xf0, 3, 0x81, 200, 100, 50});
  write("reassembler", "three-chunks", chunkScript);
  write("chunk_reassembler", "three-chunks", chunkScript);

  // Real chunk datagrams as raw actions.
  std::uint16_t counter = 7;
  Bytes rawScript;
  for (const Bytes& d : protocol::splitFrame(Bytes(1514, 0x42), counter)) {
    rawScript.insert(rawScript.end(), {0x03, 31});
    rawScript.insert(rawScript.end(), d.begin(), d.begin() + 31);
  }
  write("reassembler", "raw-chunks", rawScript);
  write("chunk_reassembler", "raw-chunks", rawScript);

  write("cert_hash", "colons", str("AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89"));
  write("cert_hash", "plain", str("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));

  // Connection scripts: role byte, then actions (see h3_connection_fuzz.cpp).
  // Client: server SETTINGS on stream 3, 200 response, a datagram, a take, a close capsule.
  write("h3_connection", "client-session",
        Bytes{0x00, 1, 0, 0x07, 0, 2, 0, 3, 0, 0, 1, 5, 0, 0x80, 4, 0, 4, 'a', 'b', 'c', 'd', 0, 7, 3, 0, 9, 5, 'b', 'y', 'e', 0});
  // Server: client SETTINGS on stream 2, a CONNECT request, a datagram for it, a local close.
  write("h3_connection", "server-session",
        Bytes{0x01, 1, 0, 0, 0x06, 0, 2, 1, 5, 0, 0x00, 1, 1, 2, 3, 3, 5, 4, 6, 5, 0, 0, 4, 1, 4, 'p', 'i', 'n', 'g', 1, 8, 0, 2, 'o', 'k', 0});

  // Relay scripts: Registers of peers 0 and 1, a frame from 0 to 1, a chunked one back, a raw datagram.
  write("relay_datagrams", "switching",
        Bytes{0, 0, 1, 1, 1 * 3 + 0, 1, 0, 0, 1 * 3 + 1, 130, 0, 3 * 3 + 2, 5, 0x01, 0x52, 0x54, 0, 0, 0});
  return 0;
}
