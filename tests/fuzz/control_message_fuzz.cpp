// The relay protocol's datagram kinds and control texts, on both sides: the
// relay's strict JSON reader (src/relay) and the client's reading of the
// answer (src/protocol). What one side writes, the other reads back.
//
// Input: bytes 0..5 a MAC, 6..9 an IPv4 address, the rest a control body.
#include <algorithm>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "protocol/datagram.h"
#include "relay/control_message.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView all(data, size);
  const auto kind = protocol::datagramKind(all);
  FUZZ_CHECK(kind.has_value() == (size > 0));
  if (kind) FUZZ_CHECK(*kind == data[0]);
  if (size < 10) return 0;
  MacAddress mac;
  std::copy_n(data, 6, mac.begin());
  Ipv4Address ip;
  std::copy_n(data + 6, 4, ip.begin());
  const ByteView body = all.subspan(10);

  const relay::ControlMessage message = relay::parseControl(body);
  const relay::ControlMessage again = relay::parseControl(body);
  FUZZ_CHECK(message.type == again.type && message.mac == again.mac && message.otherType == again.otherType);
  if (body.size() > relay::kMaxControlTextSize || !isValidUtf8(body)) {
    FUZZ_CHECK(message.type == relay::ControlType::Malformed);
  }
  if (message.type != relay::ControlType::Other) FUZZ_CHECK(message.otherType.empty());
  FUZZ_CHECK(isValidUtf8(message.otherType));

  const protocol::AssignedInfo assigned = protocol::parseAssigned(body);
  if (assigned.address) FUZZ_CHECK(assigned.isAssigned);
  if (assigned.isAssigned) FUZZ_CHECK(isValidUtf8(body));

  // Client -> relay: Register and Heartbeat as the client writes them.
  const Bytes registerDatagram = protocol::encodeRegister(mac);
  FUZZ_CHECK(registerDatagram[0] == static_cast<std::uint8_t>(protocol::DatagramKind::Control));
  const auto registered = relay::parseControl(ByteView(registerDatagram).subspan(1));
  FUZZ_CHECK(registered.type == relay::ControlType::Register && registered.mac == mac);
  const Bytes heartbeat = protocol::encodeHeartbeat();
  FUZZ_CHECK(relay::parseControl(ByteView(heartbeat).subspan(1)).type == relay::ControlType::Heartbeat);

  // Relay -> client: the answer to Register.
  const std::string answer = relay::assignedText(ip);
  const ByteView answerBytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
  const auto read = protocol::parseAssigned(answerBytes);
  FUZZ_CHECK(read.isAssigned && read.address && *read.address == ip);
  const auto relayReads = relay::parseControl(answerBytes);
  FUZZ_CHECK(relayReads.type == relay::ControlType::Other && relayReads.otherType == "Assigned");
  return 0;
}
