#!/usr/bin/env node
'use strict';
// Carries a TAP device's frames over the event-driven link, as an emulator
// carries its guest's: a frame read from the device is sent, a frame
// received is written to it. The descriptor comes from tolvane-tap-open
// (TAP_FD); the link registers the device's own MAC, so the guest behind
// the device is the client. Prints `ready <ip> <mac>` once registered; ends
// on SIGTERM, or after --lifetime seconds (exit 3) so it never outlives a
// test that forgot it.
//
//   TAP_FD=N tap_link.js URL CERT_SHA256 MAC [--lifetime S]
const fs = require('node:fs');
const path = require('node:path');
const { connect } = require(path.resolve(__dirname, '..', '..', '..', 'link.js'));

const [url, hash, mac] = process.argv.slice(2);
const lifetimeAt = process.argv.indexOf('--lifetime');
const lifetime = lifetimeAt > 0 ? Number(process.argv[lifetimeAt + 1]) : 60;
const fd = Number(process.env.TAP_FD);
const stats = { fromTap: 0, toTap: 0, refused: 0, unwritable: 0 };

setTimeout(() => process.exit(3), lifetime * 1000).unref();
process.on('SIGTERM', () => {
  process.stderr.write(`tap link: ${JSON.stringify(stats)}\n`);
  process.exit(0);
});

const link = connect(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }], mac });
link.on('frame', (frame) => {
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
