#!/usr/bin/env node
'use strict';
// The link over a damaged network, measured: two clients reach the relay
// through the tests' seeded UDP fault proxy; a sends numbered frames to b at
// a fixed rate, b sends each one back, a counts what returns. Prints one row
// per case; asserts nothing.
//
//   node bench/lossy_link_bench.js [--seconds 10] [--rate 500] [--sizes 64,1514,9000]
//                                  [--cases none,1,5,20,shuffle,up5,down5] [--seed N]
//                                  [--order on,off]
//
// --order runs each case with in-order delivery per flow (the relay agrees
// to the clients' "order" extension) and without it (--no-order), in the
// same run; "out of order" counts frames that arrived after a later-sent
// one of the same flow, as b (a -> b) and a (the way back) see them.
//
// TOLVANE_ADDON and TOLVANE_RELAY_BIN choose another build (to compare one
// commit with another in the same run).
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const { startRelay } = require(path.join(ROOT, 'tests/js/helpers/relay'));
const { startFaultProxy } = require(path.join(ROOT, 'tests/js/helpers/fault_proxy'));
const { WebTransportClient } = require(process.env.TOLVANE_ADDON || ROOT);

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const SECONDS = Number(option('seconds', 10));
const RATE = Number(option('rate', 500));
const SIZES = option('sizes', '64,1514,9000').split(',').map(Number);
const SEED = Number(option('seed', 1));
const shuffle = { reorder: 0.1, reorderBy: 3, reorderMaxMs: 20, duplicate: 0.05 };
const CASES = {
  none: { label: 'none', faults: {} },
  1: { label: '1 % both ways', faults: { up: { loss: 0.01 }, down: { loss: 0.01 } } },
  5: { label: '5 % both ways', faults: { up: { loss: 0.05 }, down: { loss: 0.05 } } },
  20: { label: '20 % both ways', faults: { up: { loss: 0.2 }, down: { loss: 0.2 } } },
  shuffle: { label: '10 % reorder + 5 % dup', faults: { up: shuffle, down: shuffle } },
  up5: { label: '5 % up only', faults: { up: { loss: 0.05 } } },
  down5: { label: '5 % down only', faults: { down: { loss: 0.05 } } },
};
const ORDERS = option('order', 'on').split(',').filter((o) => o === 'on' || o === 'off');
const chosen = option('cases', 'none,1,5,20,shuffle,up5,down5').split(',').map((k) => CASES[k]).filter(Boolean);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ETHERTYPE = 0x88b5;  // local experimental

function frame(dst, src, size, seq, sentAt) {
  const f = Buffer.alloc(size);
  for (let i = 26; i < size; i++) f[i] = (seq + i) & 0xff;
  dst.copy(f, 0);
  src.copy(f, 6);
  f.writeUInt16BE(ETHERTYPE, 12);
  f.writeUInt32BE(seq, 14);
  f.writeDoubleBE(sentAt, 18);
  return f;
}

function intact(f, size) {
  if (f.length !== size) return false;
  const seq = f.readUInt32BE(14);
  for (let i = 26; i < size; i++) if (f[i] !== ((seq + i) & 0xff)) return false;
  return true;
}

async function runCase(c, size, order) {
  const relay = await startRelay(order === 'off' ? ['--no-order'] : []);
  const proxy = await startFaultProxy({ target: relay, seed: SEED, ...c.faults });
  const a = new WebTransportClient(proxy.url(), relay.certHash);
  const b = new WebTransportClient(proxy.url(), relay.certHash);
  try {
    const t0 = Date.now();
    while ((a.status() !== 2 || b.status() !== 2) && Date.now() - t0 < 60000) await sleep(2);
    const registeredMs = Date.now() - t0;
    if (a.status() !== 2 || b.status() !== 2) return { registeredMs: null };
    const am = Buffer.from(a.macBytes());
    const bm = Buffer.from(b.macBytes());
    const total = Math.round(RATE * SECONDS);
    let sent = 0;
    let refused = 0;
    let bad = 0;
    let repeated = 0;
    const seen = new Set();
    const seenAtB = new Set();
    let newestAtB = -1;
    let newestAtA = -1;
    let lateAtB = 0;
    let lateAtA = 0;
    let repeatedAtB = 0;
    const rtts = [];
    let lastBack = 0;
    let maxGap = 0;
    const start = performance.now();
    const end = start + SECONDS * 1000;
    const drainEnd = end + 2000;
    lastBack = start;
    for (;;) {
      const now = performance.now();
      const due = Math.min(total, Math.floor(((now - start) * RATE) / 1000));
      while (sent + refused < due) {
        if (a.send(frame(bm, am, size, sent + refused, performance.now()))) sent++;
        else refused++;
      }
      for (const f of b.recvAll()) {
        if (!intact(f, size)) { bad++; continue; }
        const seqAtB = f.readUInt32BE(14);
        if (seenAtB.has(seqAtB)) repeatedAtB++;
        seenAtB.add(seqAtB);
        if (seqAtB < newestAtB) lateAtB++;
        newestAtB = Math.max(newestAtB, seqAtB);
        am.copy(f, 0);
        bm.copy(f, 6);
        b.send(f);
      }
      const at = performance.now();
      for (const f of a.recvAll()) {
        if (!intact(f, size)) { bad++; continue; }
        const seq = f.readUInt32BE(14);
        if (seen.has(seq)) { repeated++; continue; }
        seen.add(seq);
        if (seq < newestAtA) lateAtA++;
        newestAtA = Math.max(newestAtA, seq);
        rtts.push(at - f.readDoubleBE(18));
        if (at <= end) maxGap = Math.max(maxGap, at - lastBack);
        lastBack = at;
      }
      if (now > drainEnd || (now > end && seen.size === sent)) break;
      await sleep(1);
    }
    maxGap = Math.max(maxGap, Math.min(end, performance.now()) - lastBack);
    rtts.sort((x, y) => x - y);
    const q = (p) => (rtts.length ? rtts[Math.min(rtts.length - 1, Math.floor(p * rtts.length))] : NaN);
    return {
      registeredMs, sent, refused, back: seen.size, bad, repeated, lateAtB, lateAtA, repeatedAtB, p50: q(0.5), p99: q(0.99), maxGap,
      connected: a.isConnected() && b.isConnected(), attempts: `${a.connectionAttempts()}/${b.connectionAttempts()}`,
    };
  } finally {
    a.shutdown();
    b.shutdown();
    await proxy.close();
    await relay.stop();
  }
}

(async () => {
  console.log(`Lossy link: ${RATE} frames/s for ${SECONDS} s per case, a -> b -> a through the relay's switch, seed ${SEED}`);
  console.log(`addon ${process.env.TOLVANE_ADDON || ROOT}`);
  console.log('| loss on the path | size | order | back / sent | refused | out of order at b, at a | rtt p50 | rtt p99 | longest gap | registered after | attempts | bad, repeated at b, at a |');
  console.log('|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const c of chosen) {
    for (const size of SIZES) {
      for (const order of ORDERS) {
        const r = await runCase(c, size, order);
        if (r.registeredMs === null) {
          console.log(`| ${c.label} | ${size} | ${order} | – | – | – | – | – | – | not in 60 s | – | – |`);
          continue;
        }
        const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : '–');
        console.log(`| ${c.label} | ${size} | ${order} | ${r.back} / ${r.sent} | ${r.refused} | ${r.lateAtB}, ${r.lateAtA} | ` +
          `${ms(r.p50)} | ${ms(r.p99)} | ${ms(r.maxGap)} | ${r.registeredMs} ms | ${r.attempts} | ` +
          `${r.bad}, ${r.repeatedAtB}, ${r.repeated} |`);
      }
    }
  }
  process.exit(0);
})();
