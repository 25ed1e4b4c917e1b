'use strict';
// Small pieces the end-to-end tests share.
const dgram = require('node:dgram');
const { waitUntil } = require('./wait');

// Creates a client pinned to `relay`'s certificate and waits until the relay
// has assigned it (status 2). Resolves with the child's construction time.
async function connectClient(host, name, relay, { timeoutMs = 8000 } = {}) {
  const started = await host.create(name, relay.url, relay.certHash);
  await waitUntil(async () => (await host.snapshot(name)).status === 2, {
    timeoutMs,
    what: `client ${name} to be registered with ${relay.url}; log:\n${host.log.dump()}`,
  });
  return started;
}

// A loopback URL where nothing listens: a port the OS just handed out and
// that was closed again at once.
async function closedPortUrl() {
  const sock = dgram.createSocket('udp4');
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
  const { port } = sock.address();
  await new Promise((resolve) => sock.close(resolve));
  return `https://127.0.0.1:${port}/`;
}

// Bytes i % 251, the pattern the relay's --send-frame-size uses.
function pattern(length, seed = 0) {
  const b = Buffer.alloc(length);
  for (let i = 0; i < length; i++) b[i] = (i + seed) % 251;
  return b;
}

// An Ethernet frame of `length` bytes from `src` to `dst` (MAC byte arrays);
// the rest is pattern(seed), so frames can be told apart.
function ethFrame(dst, src, length, seed = 0) {
  const f = pattern(length, seed);
  if (length >= 14) {
    Buffer.from(dst).copy(f, 0);
    Buffer.from(src).copy(f, 6);
    f.writeUInt16BE(0x88b5, 12); // local experimental EtherType
  }
  return f;
}

// An Ethernet frame of `length` (>= 18) bytes carrying the number `seq`
// (32 bits, after the header) and bytes that follow from `seq` alone, so a
// receiver can tell which frame it got and whether any byte of it changed,
// including a chunk that went into the wrong frame.
function numberedFrame(dst, src, length, seq) {
  const f = ethFrame(dst, src, length);
  f.writeUInt32BE(seq, 14);
  let x = (seq ^ 0x5eed1e55) >>> 0;
  for (let i = 18; i < length; i++) {
    x ^= x << 13; // xorshift32
    x ^= x >>> 17;
    x ^= x << 5;
    f[i] = x & 0xff;
  }
  return f;
}

// The number of a `length`-byte numberedFrame, or null when `frame` is not
// one (another length, or any byte differs from what the number gives).
function frameNumber(frame, dst, src, length) {
  if (frame.length !== length || length < 18) return null;
  const seq = frame.readUInt32BE(14);
  return frame.equals(numberedFrame(dst, src, length, seq)) ? seq : null;
}

// Datagrams a `size`-byte frame travels in: one whole Frame datagram up to
// 950 bytes, otherwise chunks of 900.
const datagramCount = (size) => (size <= 950 ? 1 : Math.ceil(size / 900));

module.exports = { connectClient, closedPortUrl, pattern, ethFrame, numberedFrame, frameNumber, datagramCount };
