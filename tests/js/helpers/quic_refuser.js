'use strict';
// A loopback UDP port where connects fail at once: every QUIC long-header
// packet is answered with a Version Negotiation that offers only a reserved
// version, so the client gives the attempt up on the first round trip: a
// relay that answers but can never be spoken to (a closed port is refused
// just as fast, through the kernel's port-unreachable report).
const dgram = require('node:dgram');

const RESERVED_VERSION = 0x0a0a0a0a; // of the form 0x?a?a?a?a: never spoken

function versionNegotiation(packet) {
  if (packet.length < 7 || !(packet[0] & 0x80)) return null;
  const version = packet.readUInt32BE(1);
  if (version === 0) return null; // never answer a Version Negotiation
  let off = 5;
  const dcidLen = packet[off++];
  if (off + dcidLen + 1 > packet.length) return null;
  const dcid = packet.subarray(off, off + dcidLen);
  off += dcidLen;
  const scidLen = packet[off++];
  if (off + scidLen > packet.length) return null;
  const scid = packet.subarray(off, off + scidLen);
  const out = Buffer.alloc(1 + 4 + 1 + scid.length + 1 + dcid.length + 4);
  let o = 0;
  out[o++] = 0x80 | (Math.random() * 0x80);
  out.writeUInt32BE(0, o);
  o += 4;
  out[o++] = scid.length; // their source id is our destination id
  scid.copy(out, o);
  o += scid.length;
  out[o++] = dcid.length;
  dcid.copy(out, o);
  o += dcid.length;
  out.writeUInt32BE(RESERVED_VERSION, o);
  return out;
}

// Resolves with { url, port, packets(), close() }.
async function startRefuser() {
  const sock = dgram.createSocket('udp4');
  let packets = 0;
  sock.on('message', (msg, rinfo) => {
    packets++;
    const reply = versionNegotiation(msg);
    if (reply) sock.send(reply, rinfo.port, rinfo.address);
  });
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
  const { port } = sock.address();
  return {
    port,
    url: `https://127.0.0.1:${port}/`,
    packets: () => packets,
    close: () => new Promise((resolve) => sock.close(resolve)),
  };
}

module.exports = { startRefuser, versionNegotiation };
