#!/usr/bin/env node
'use strict';
// One measurement over one link, printed as a JSON line; asserts nothing.
//
//   probe.js rtt     --link wt|ws --url URL [--hash H] [--seconds S] [--rate R]
//       64-byte frames at R per second to an echoing relay, each numbered and
//       timed; one not back within --timeout-ms counts as lost.
//   probe.js deliver --link wt|ws --url URL [--hash H] [--seconds S] [--rate R]
//       1514-byte frames at R per second from one client through the relay's
//       switch to a second client; counts what arrives intact.
//
// Every wait is bounded, and a watchdog ends the process whatever the link
// does, so a dead path yields an {"error": ...} line, never a hang.
const { openLink, sleep } = require('./links');

const args = process.argv.slice(2);
const mode = args[0];
const opt = (name, dflt) => (args.includes(name) ? args[args.indexOf(name) + 1] : dflt);
const kind = opt('--link', 'wt');
const url = opt('--url');
const hash = opt('--hash');
const seconds = Number(opt('--seconds', '5'));
const rate = Number(opt('--rate', mode === 'rtt' ? '400' : '2000'));
const timeoutMs = Number(opt('--timeout-ms', '3000'));

const tick = () => new Promise((r) => setImmediate(r));
const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const out = (obj) => process.stdout.write(JSON.stringify({ mode, link: kind, ...obj }) + '\n');

const watchdog = setTimeout(() => {
  out({ error: 'watchdog: probe overran its time' });
  process.exit(2);
}, (seconds + 30 + timeoutMs / 1000) * 1000);

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * (sorted.length - 1)))];
}

async function roundTrips() {
  const c = await openLink(kind, url, hash);
  await sleep(200);
  c.link.recvAll();
  const frame = Buffer.alloc(64);
  frame.fill(0xff, 0, 6);
  c.mac.copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  frame.writeUInt32BE(process.pid, 22); // tells our echoes from anyone else's
  const sentAt = new Map();
  const samples = [];
  let sent = 0;
  let refused = 0;
  let stray = 0;
  const t0 = nowUs();
  const sendEnd = t0 + seconds * 1e6;
  let lastSend = t0;
  for (;;) {
    const now = nowUs();
    if (now < sendEnd) {
      const due = Math.floor(((now - t0) / 1e6) * rate) - sent - refused;
      for (let k = 0; k < due; k++) {
        frame.writeUInt32BE(sent + refused, 14);
        if (c.link.send(frame)) {
          sentAt.set(sent + refused, now);
          sent++;
        } else refused++;
      }
      lastSend = now;
    }
    for (const f of c.link.recvAll()) {
      const t = f.length === 64 && f.readUInt32BE(22) === process.pid ? sentAt.get(f.readUInt32BE(14)) : undefined;
      if (t === undefined) {
        stray++;
        continue;
      }
      sentAt.delete(f.readUInt32BE(14));
      samples.push(nowUs() - t);
    }
    if (now >= sendEnd && (sentAt.size === 0 || now - lastSend > timeoutMs * 1000)) break;
    await tick();
  }
  c.link.shutdown();
  samples.sort((a, b) => a - b);
  const ms = (v) => (v === null ? null : v / 1000);
  out({
    sent,
    refused,
    back: samples.length,
    lost: sentAt.size,
    stray,
    p50: ms(percentile(samples, 0.5)),
    p99: ms(percentile(samples, 0.99)),
    p999: ms(percentile(samples, 0.999)),
  });
}

async function delivery() {
  const a = await openLink(kind, url, hash);
  const b = await openLink(kind, url, hash);
  // Teach the switch both addresses, then drop whatever that flooded.
  for (const c of [b, a]) {
    const hello = Buffer.alloc(60);
    hello.fill(0xff, 0, 6);
    c.mac.copy(hello, 6);
    hello.writeUInt16BE(0x88b5, 12);
    c.link.send(hello);
  }
  await sleep(500);
  a.link.recvAll();
  b.link.recvAll();
  const size = 1514;
  const frame = Buffer.alloc(size);
  b.mac.copy(frame, 0);
  a.mac.copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  for (let i = 18; i < size; i++) frame[i] = i & 0xff;
  let sent = 0;
  let refused = 0;
  let delivered = 0;
  let corrupt = 0;
  let duplicate = 0;
  let reordered = 0;
  let lastSeq = -1;
  const seen = new Set();
  let lastDelivery = 0;
  const take = () => {
    for (const f of b.link.recvAll()) {
      if (f.length !== size || f[size - 1] !== ((size - 1) & 0xff)) {
        corrupt++;
        continue;
      }
      const seq = f.readUInt32BE(14);
      if (seen.has(seq)) {
        duplicate++;
        continue;
      }
      seen.add(seq);
      if (seq < lastSeq) reordered++;
      lastSeq = seq;
      delivered++;
      lastDelivery = nowUs();
    }
  };
  const t0 = nowUs();
  const sendEnd = t0 + seconds * 1e6;
  for (let now = nowUs(); now < sendEnd; now = nowUs()) {
    const due = Math.floor(((now - t0) / 1e6) * rate) - sent - refused;
    for (let k = 0; k < due; k++) {
      frame.writeUInt32BE(sent + refused, 14);
      // The WebSocket link never refuses; past 4 MB unsent it counts as
      // refused, as a full queue would.
      if (a.buffered() < 4 << 20 && a.link.send(frame)) sent++;
      else refused++;
    }
    take();
    await tick();
  }
  // Frames still in flight: wait until all arrived, or none for 2 s.
  let idleSince = nowUs();
  let count = delivered;
  const graceEnd = nowUs() + 15e6;
  for (let now = nowUs(); delivered < sent && now - idleSince < 2e6 && now < graceEnd; now = nowUs()) {
    take();
    if (delivered !== count) {
      count = delivered;
      idleSince = now;
    }
    await tick();
  }
  a.link.shutdown();
  b.link.shutdown();
  const spanS = Math.max(seconds, (lastDelivery - t0) / 1e6);
  out({
    sent,
    refused,
    delivered,
    lossPct: sent ? (100 * (sent - delivered)) / sent : null,
    deliveredFps: delivered / spanS,
    corrupt,
    duplicate,
    reordered,
  });
}

const run = mode === 'rtt' ? roundTrips : mode === 'deliver' ? delivery : null;
if (!run || !url) {
  process.stderr.write('usage: probe.js rtt|deliver --link wt|ws --url URL [--hash H] [--seconds S] [--rate R]\n');
  process.exit(64);
}
run()
  .catch((err) => out({ error: String(err.message || err) }))
  .finally(() => {
    clearTimeout(watchdog);
    setTimeout(() => process.exit(0), 100);
  });
