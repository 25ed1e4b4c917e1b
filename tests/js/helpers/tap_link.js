#!/usr/bin/env node
'use strict';
// Carries a TAP device's frames over the event-driven link, as an emulator
// carries its guest's: a frame read from the device is sent, a frame
// received is written to it. The descriptor comes from tolvane-tap-open
// (TAP_FD); the link registers the device's own MAC, so the guest behind
// the device is the client. Prints `ready <ip> <mac>` once registered; ends
// on SIGTERM, or after --lifetime seconds (exit 3) so it never outlives a
// test that forgot it. With --trace it also prints a line for every ARP and
// DHCP frame it carries, so a test sees what the guest's stack really sent:
//   trace out|in arp OP ETHER_DST SENDER_IP TARGET_IP
//   trace out|in dhcp MESSAGE_TYPE ETHER_DST IP_SRC IP_DST
//
//   TAP_FD=N tap_link.js URL CERT_SHA256 MAC [--lifetime S] [--trace]
const fs = require('node:fs');
const path = require('node:path');
const { connect } = require(path.resolve(__dirname, '..', '..', '..', 'link.js'));

const [url, hash, mac] = process.argv.slice(2);
const lifetimeAt = process.argv.indexOf('--lifetime');
const lifetime = lifetimeAt > 0 ? Number(process.argv[lifetimeAt + 1]) : 60;
const trace = process.argv.includes('--trace');
const fd = Number(process.env.TAP_FD);
const stats = { fromTap: 0, toTap: 0, refused: 0, unwritable: 0 };

setTimeout(() => process.exit(3), lifetime * 1000).unref();
process.on('SIGTERM', () => {
  process.stderr.write(`tap link: ${JSON.stringify(stats)}\n`);
  process.exit(0);
});

const macText = (b, at) => [...b.subarray(at, at + 6)].map((x) => x.toString(16).padStart(2, '0')).join(':');
const ipText = (b, at) => [...b.subarray(at, at + 4)].join('.');

// The line for an ARP or DHCP frame, or null.
function describe(f) {
  if (f.length >= 42 && f.readUInt16BE(12) === 0x0806) {
    return `arp ${f.readUInt16BE(20)} ${macText(f, 0)} ${ipText(f, 28)} ${ipText(f, 38)}`;
  }
  if (f.length < 34 || f.readUInt16BE(12) !== 0x0800 || f[23] !== 17) return null;
  const udp = 14 + (f[14] & 0x0f) * 4;
  if (f.length < udp + 8 + 240) return null;
  const ports = [f.readUInt16BE(udp), f.readUInt16BE(udp + 2)];
  if (!(ports[0] === 68 && ports[1] === 67) && !(ports[0] === 67 && ports[1] === 68)) return null;
  let type = 0;
  for (let p = udp + 8 + 240; p + 1 < f.length && f[p] !== 255;) {
    if (f[p] === 0) { p++; continue; }
    if (f[p] === 53) type = f[p + 2];
    p += 2 + f[p + 1];
  }
  return `dhcp ${type} ${macText(f, 0)} ${ipText(f, 26)} ${ipText(f, 30)}`;
}
function traceFrame(direction, frame) {
  if (!trace) return;
  const line = describe(frame);
  if (line) process.stdout.write(`trace ${direction} ${line}\n`);
}

const link = connect(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }], mac });
link.on('frame', (frame) => {
  traceFrame('in', frame);
  try {
    fs.writeSync(fd, frame);
    stats.toTap++;
  } catch {
    stats.unwritable++; // the device's queue is full: a lost frame
  }
});
link.on('error', (err) => process.stderr.write(`tap link: ${err.code} ${err.message}\n`));

// One read in flight: a TAP read returns exactly one frame, and two reads
// racing in the thread pool could swap frames.
const buf = Buffer.alloc(65536);
function readNext() {
  fs.read(fd, buf, 0, buf.length, null, (err, n) => {
    if (err) {
      process.stderr.write(`tap read: ${err.message}\n`);
      process.exit(1);
    }
    stats.fromTap++;
    traceFrame('out', buf.subarray(0, n));
    if (!link.send(Buffer.from(buf.subarray(0, n)))) stats.refused++;
    readNext();
  });
}

link.ready.then(({ ip, mac: registered }) => {
  readNext();
  process.stdout.write(`ready ${ip} ${registered}\n`);
}, (err) => {
  process.stderr.write(`tap link: never registered: ${err.message}\n`);
  process.exit(1);
});
