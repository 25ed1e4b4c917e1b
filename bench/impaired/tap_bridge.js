#!/usr/bin/env node
'use strict';
// Carries a TAP device's frames over one link, the way an emulator carries
// its guest's Ethernet: every frame read from the device is sent, every frame
// received is written to it. The device's descriptor comes from
// tap_open.py (TAP_FD). Prints `ready <mac>` once the link is up; ends on
// SIGTERM or after --lifetime seconds.
//
//   TAP_FD=N tap_bridge.js --link wt|ws --url URL [--hash H] [--lifetime S]
const fs = require('node:fs');
const { openLink } = require('./links');

const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(name) ? args[args.indexOf(name) + 1] : dflt);
const fd = Number(process.env.TAP_FD);
const lifetime = Number(opt('--lifetime', '120'));
const stats = { fromTap: 0, toTap: 0, refused: 0 };

setTimeout(() => process.exit(3), lifetime * 1000);
process.on('SIGTERM', () => {
  process.stderr.write(`tap bridge: ${JSON.stringify(stats)}\n`);
  process.exit(0);
});

async function main() {
  const c = await openLink(opt('--link', 'wt'), opt('--url'), opt('--hash'));
  // One read in flight: a TAP read returns exactly one frame, and two reads
  // racing in the thread pool could swap frames.
  const buf = Buffer.alloc(65536);
  const readNext = () => fs.read(fd, buf, 0, buf.length, null, (err, n) => {
    if (err) {
      process.stderr.write(`tap read: ${err.message}\n`);
      process.exit(1);
    }
    stats.fromTap++;
    // A copy: the WebSocket link may hold the buffer while it waits to go out.
    if (!c.link.send(Buffer.from(buf.subarray(0, n)))) stats.refused++;
    readNext();
  });
  readNext();
  const poll = () => {
    for (const f of c.link.recvAll()) {
      try {
        fs.writeSync(fd, f);
        stats.toTap++;
      } catch { /* the device is gone or full: as a lost frame */ }
    }
    setImmediate(poll);
  };
  poll();
  process.stdout.write(`ready ${c.mac.toString('hex')}\n`);
}

main().catch((err) => {
  process.stderr.write(`tap bridge: ${err.message}\n`);
  process.exit(1);
});
