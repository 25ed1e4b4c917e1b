#!/usr/bin/env node
'use strict';
// Lone frames over a lossy path: 64-byte frames, each alone on the path
// (--interval-ms apart, longer than the round trip), to an echoing relay
// through the userspace fault proxy of the tests (loss and delay each way,
// on loopback). A lone datagram's loss is found only by QUIC's probe
// timeout, so this shows whether repair covers it: the share of frames not
// back, and the round trip of those back. Prints one markdown table;
// asserts nothing.
//
//   node bench/lone_frames.js [--frames N] [--interval-ms MS] [--delay-ms D]
//                             [--losses "1 3"] [--relay-args "..."]
//
// TOLVANE_ADDON and TOLVANE_RELAY_BIN choose another build (run twice to
// compare two builds; the seeds are the same, so are the losses).
const path = require('node:path');
const { startRelay } = require('../tests/js/helpers/relay');
const { startFaultProxy } = require('../tests/js/helpers/fault_proxy');

const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(name) ? args[args.indexOf(name) + 1] : dflt);
const frames = Number(opt('--frames', '300'));
const intervalMs = Number(opt('--interval-ms', '60'));
const delayMs = Number(opt('--delay-ms', '10')); // each way
const losses = opt('--losses', '1 3').split(/\s+/).filter(Boolean).map(Number);
const relayArgs = opt('--relay-args', '').split(/\s+/).filter(Boolean);
const timeoutMs = 3000;
const { WebTransportClient } = require(process.env.TOLVANE_ADDON || path.resolve(__dirname, '..'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * (sorted.length - 1)))] : NaN);

async function run(loss) {
  const relay = await startRelay(['--echo', ...relayArgs]);
  const fault = { loss: loss / 100, delayMs };
  const proxy = await startFaultProxy({ target: relay, seed: 7, up: fault, down: fault });
  const client = new WebTransportClient(proxy.url(), relay.certHash);
  try {
    const until = Date.now() + 20000;
    while (client.status() !== 2) {
      if (Date.now() > until) throw new Error('the client did not register within 20 s');
      await sleep(10);
    }
    await sleep(1000); // the round trip estimate settles
    client.recvAll();
    const frame = Buffer.alloc(64);
    frame.fill(0xff, 0, 6);
    Buffer.from(client.macBytes()).copy(frame, 6);
    frame.writeUInt16BE(0x88b5, 12);
    const sentAt = new Map();
    const rtts = [];
    for (let n = 0; n < frames; n++) {
      frame.writeUInt32BE(n, 16);
      sentAt.set(n, nowMs());
      client.send(Buffer.from(frame));
      const next = nowMs() + intervalMs;
      while (nowMs() < next) {
        for (const echo of client.recvAll()) {
          const id = echo.readUInt32BE(16);
          if (sentAt.has(id)) {
            rtts.push(nowMs() - sentAt.get(id));
            sentAt.delete(id);
          }
        }
        await sleep(1);
      }
    }
    const drainUntil = nowMs() + timeoutMs;
    while (sentAt.size && nowMs() < drainUntil) {
      for (const echo of client.recvAll()) {
        const id = echo.readUInt32BE(16);
        if (sentAt.has(id)) {
          rtts.push(nowMs() - sentAt.get(id));
          sentAt.delete(id);
        }
      }
      await sleep(5);
    }
    rtts.sort((a, b) => a - b);
    const stats = client.getStats ? client.getStats() : {};
    return { loss, lost: sentAt.size, p50: pct(rtts, 0.5), p99: pct(rtts, 0.99), max: rtts[rtts.length - 1], stats };
  } finally {
    client.shutdown();
    await proxy.close();
    await relay.stop();
  }
}

(async () => {
  const rows = [];
  for (const loss of losses) rows.push(await run(loss));
  console.log(`Lone 64-byte frames, ${frames} per row, ${intervalMs} ms apart, ${2 * delayMs} ms added round trip, ` +
    `loss each way as given; build ${process.env.TOLVANE_RELAY_BIN || 'build/'}${relayArgs.length ? `, relay ${relayArgs.join(' ')}` : ''}`);
  console.log('| loss % each way | frames not back | not back % | rtt p50 ms | p99 | max |');
  console.log('|---:|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    console.log(`| ${r.loss} | ${r.lost} | ${((100 * r.lost) / frames).toFixed(2)} | ${r.p50.toFixed(1)} | ` +
      `${r.p99.toFixed(1)} | ${r.max.toFixed(1)} |`);
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
