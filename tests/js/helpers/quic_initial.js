'use strict';
// Builds QUIC v1 client Initial packets (RFC 9001 section 5) that a server
// can decrypt: padded to 1200 bytes, carrying a PING and no ClientHello, so
// the server's handshake starts and then waits for a client that never goes
// on: a half-open handshake, as a flood from spoofed addresses leaves them.
const crypto = require('node:crypto');

const INITIAL_SALT = Buffer.from('38762cf7f55934b34d179ae6a4c80cadccbb7f0a', 'hex');
const PACKET_SIZE = 1200;

function hkdfExpandLabel(secret, label, length) {
  const full = Buffer.from(`tls13 ${label}`);
  const info = Buffer.concat([Buffer.from([length >> 8, length & 0xff, full.length]), full, Buffer.from([0])]);
  // One HMAC block is enough for the lengths used here (at most 32 bytes).
  return crypto.createHmac('sha256', secret).update(Buffer.concat([info, Buffer.from([1])])).digest().subarray(0, length);
}

function clientInitialKeys(dcid) {
  const initialSecret = crypto.createHmac('sha256', INITIAL_SALT).update(dcid).digest();
  const secret = hkdfExpandLabel(initialSecret, 'client in', 32);
  return {
    key: hkdfExpandLabel(secret, 'quic key', 16),
    iv: hkdfExpandLabel(secret, 'quic iv', 12),
    hp: hkdfExpandLabel(secret, 'quic hp', 16),
  };
}

// One Initial with a fresh random destination connection ID, so each one
// asks for a connection of its own.
function halfOpenInitial() {
  const dcid = crypto.randomBytes(8);
  const scid = crypto.randomBytes(8);
  const { key, iv, hp } = clientInitialKeys(dcid);
  const pnLength = 4;
  const pn = Buffer.from([0, 0, 0, 0]);
  const headerBeforeLength = Buffer.concat([
    Buffer.from([0xc0 | (pnLength - 1), 0, 0, 0, 1, dcid.length]), dcid,
    Buffer.from([scid.length]), scid,
    Buffer.from([0]), // no token
  ]);
  const tagLength = 16;
  const payloadLength = PACKET_SIZE - headerBeforeLength.length - 2 - pnLength - tagLength;
  const payload = Buffer.alloc(payloadLength); // PADDING
  payload[0] = 0x01; // PING
  const length = pnLength + payloadLength + tagLength;
  const header = Buffer.concat([headerBeforeLength, Buffer.from([0x40 | (length >> 8), length & 0xff]), pn]);

  const nonce = Buffer.from(iv);
  for (let i = 0; i < pnLength; i++) nonce[nonce.length - pnLength + i] ^= pn[i];
  const cipher = crypto.createCipheriv('aes-128-gcm', key, nonce);
  cipher.setAAD(header);
  const sealed = Buffer.concat([cipher.update(payload), cipher.final(), cipher.getAuthTag()]);

  const packet = Buffer.concat([header, sealed]);
  const pnOffset = header.length - pnLength;
  const sample = packet.subarray(pnOffset + 4, pnOffset + 20);
  const mask = crypto.createCipheriv('aes-128-ecb', hp, null).update(sample);
  packet[0] ^= mask[0] & 0x0f;
  for (let i = 0; i < pnLength; i++) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

module.exports = { halfOpenInitial, PACKET_SIZE };
