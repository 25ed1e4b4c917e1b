// SETTINGS payloads: a payload that decodes re-encodes to a frame that
// decodes to the same list; a refusal carries one of the two codes HTTP/3
// allows for it.
#include "fuzz_check.h"
#include "transport/h3/h3_codec.h"

using namespace tolvane;
using namespace tolvane::transport::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = decodeSettings(ByteView(data, size));
  if (const auto* bad = std::get_if<SettingsDecodeError>(&decoded)) {
    FUZZ_CHECK(bad->code == error::kFrame || bad->code == error::kSettings);
    FUZZ_CHECK(!bad->detail.empty());
    return 0;
  }
  const Settings& settings = std::get<Settings>(decoded);
  for (std::size_t i = 0; i < settings.size(); ++i) {
    FUZZ_CHECK(!setting::isReservedHttp2(settings[i].first));
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(settings[i].first != settings[j].first);
  }
  const Bytes frame = encodeSettingsFrame(settings);
  const auto type = readVarint(frame);
  FUZZ_CHECK(type && type->value == frame::kSettings);
  const auto length = readVarint(ByteView(frame).subspan(type->length));
  FUZZ_CHECK(length && type->length + length->length + length->value == frame.size());
  FUZZ_CHECK(length->value <= size);  // our own encoding is the shortest
  const auto again = decodeSettings(ByteView(frame).subspan(type->length + length->length));
  FUZZ_CHECK(std::holds_alternative<Settings>(again) && std::get<Settings>(again) == settings);

  const PeerSettings peer = interpretSettings(settings);
  bool anyDatagram = false;
  for (const auto& [id, value] : settings) {
    if ((id == setting::kH3Datagram || id == setting::kH3DatagramDraft) && value != 0) anyDatagram = true;
  }
  if (peer.h3Datagram) FUZZ_CHECK(anyDatagram);
  return 0;
}
