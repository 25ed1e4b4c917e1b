#!/usr/bin/env node
// Soak: two clients in one process exchange frames through the reference
// relay at a steady rate for a while; the resident memory and open file
// descriptors of the client process and the relay are sampled at a fixed
// interval and printed as a table, with the frames delivered, the round
// trips' loss and their p50/p99.
//
//   node bench/soak.js [--seconds 600] [--rate 10000] [--size 600] [--every 10] [--poll-ms 1] [--json]
//
// --json prints each row as a JSON line instead (for the bounded soak test).
//
// --rate is frames per second in all (half each way): a sends numbered
// frames carrying their send time, b sends each one back as it arrives, and
// a measures the round trip. Loss per row counts a's frames sent in the row's
// interval shifted back by one second (so each has had a second to return)
// that never came back. Not a test.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.join(__dirname, '..');
const RELAY_BIN = process.env.TOLVANE_RELAY_BIN || path.join(ROOT, 'build', 'tolvane-relay');

function option(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
}

function procStats(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
    const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    return { rssMb: rssKb / 1024, fds };
  } catch {
    return { rssMb: NaN, fds: NaN };
  }
}

async function clientMain([url, hash, seconds, rate, size, every, pollMs]) {
  const { WebTransportClient } = require(ROOT);
  const a = new WebTransportClient(url, hash);
  const b = new WebTransportClient(url, hash);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const deadline = Date.now() + 15000;
  while (!(a.isConnected() && b.isConnected() && a.assignedIp() && b.assignedIp())) {
    if (Date.now() > deadline) throw new Error('clients did not register');
    await sleep(20);
  }
  const macBytes = (c) => Buffer.from(c.macAddress().split(':').map((h) => parseInt(h, 16)));
  const frameTo = (to, from) => {
    const f = Buffer.alloc(Number(size), 0x5a);
    macBytes(to).copy(f, 0);
    macBytes(from).copy(f, 6);
    f.writeUInt16BE(0x88b5, 12);  // local experimental ethertype
    return f;
  };
  const ab = frameTo(b, a);
  const macA = macBytes(a);
  const macB = macBytes(b);
  const { performance } = require('node:perf_hooks');
  let sent = 0;
  let received = 0;
  let refused = 0;
  let refusedA = 0;
  const tick = Number(pollMs);
  const end = Date.now() + Number(seconds) * 1000;
  let nextReport = Date.now() + Number(every) * 1000;
  // Which of a's numbered frames came back, one bit each, made before the
  // first sample so it does not show as growth.
  const returned = new Uint8Array(Math.ceil((Number(rate) / 2) * (Number(seconds) + 60) / 8));
  let seq = 0;
  // One row's round trips, in room made once (twice what a row should
  // hold; beyond it a row keeps its first ones), so measuring them adds no
  // garbage of its own to the client's memory curve.
  const rtts = new Float64Array(Math.ceil(Number(rate) * Number(every)) + 1);
  let rttCount = 0;
  const marks = [];  // [time, next seq] every 100 ms: where each second-old window starts
  let lastMark = 0;
  let checkedUpTo = 0;  // a's frames below this number have been judged
  const seqSentBefore = (t) => {
    let found = checkedUpTo;
    for (const [at, n] of marks) if (at <= t) found = n;
    return found;
  };
  const judge = (upTo) => {
    let lost = 0;
    for (let n = checkedUpTo; n < upTo; n++) if (!(returned[n >> 3] & (1 << (n & 7)))) lost++;
    const checked = upTo - checkedUpTo;
    checkedUpTo = upTo;
    while (marks.length > 1 && marks[1][1] <= checkedUpTo) marks.shift();
    return { lost, checked };
  };
  const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN);
  const take = () => {
    for (const f of b.recvAll()) {
      ++received;
      // Back to a, the same bytes with the addresses swapped.
      macA.copy(f, 0);
      macB.copy(f, 6);
      if (b.send(f)) ++sent;
      else ++refused;
    }
    const now = performance.now();
    for (const f of a.recvAll()) {
      ++received;
      const n = f.readUInt32BE(14);
      returned[n >> 3] |= 1 << (n & 7);
      if (rttCount < rtts.length) rtts[rttCount++] = now - f.readDoubleBE(18);
    }
  };
  const report = (done) => {
    const m = process.memoryUsage();
    const mb = (v) => +(v / 1048576).toFixed(1);
    const { lost, checked } = judge(done ? seq : seqSentBefore(Date.now() - 1000));
    const sorted = rtts.subarray(0, rttCount).sort();
    rttCount = 0;
    const ms = (v) => +v.toFixed(3);
    process.stdout.write(JSON.stringify({
      sent, received, refused, lost, checked, rttP50Ms: ms(percentile(sorted, 0.5)), rttP99Ms: ms(percentile(sorted, 0.99)),
      rttMaxMs: ms(sorted.length ? sorted[sorted.length - 1] : NaN), heapMb: mb(m.heapTotal), externalMb: mb(m.external),
      ...(done ? { done: true } : {}),
    }) + '\n');
  };
  // Paced by the clock, not by the tick: a timer that fires late sends
  // what was due meanwhile, so the offered rate is the one asked for.
  const started = Date.now();
  const perSecond = Number(rate) / 2;
  while (Date.now() < end) {
    const due = Math.floor(((Date.now() - started) * perSecond) / 1000) - (seq + refusedA);
    for (let i = 0; i < due; ++i) {
      const f = Buffer.from(ab);
      f.writeUInt32BE(seq, 14);
      f.writeDoubleBE(performance.now(), 18);
      if (a.send(f)) {
        ++sent;
        ++seq;
      } else {
        ++refused;
        ++refusedA;
      }
    }
    take();
    if (Date.now() - lastMark >= 100) {
      lastMark = Date.now();
      marks.push([lastMark, seq]);
    }
    if (Date.now() >= nextReport) {
      nextReport += Number(every) * 1000;
      report(false);
    }
    await sleep(tick);
  }
  // What is still on its way has a second to return.
  const drainEnd = Date.now() + 1000;
  while (Date.now() < drainEnd) {
    take();
    await sleep(tick);
  }
  take();
  report(true);
  a.shutdown();
  b.shutdown();
  setTimeout(() => process.exit(0), 200);
}

async function main() {
  const seconds = option('--seconds', '600');
  const rate = option('--rate', '10000');
  const size = option('--size', '600');
  const every = option('--every', '10');
  const pollMs = option('--poll-ms', '1');
  const relay = spawn(RELAY_BIN, ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const { hash, port } = await new Promise((resolve, reject) => {
    let h = null;
    relay.once('exit', (code) => reject(new Error(`relay exited with ${code}`)));
    readline.createInterface({ input: relay.stdout }).on('line', (line) => {
      let m;
      if ((m = /^cert-sha256 ([0-9a-f]{64})$/.exec(line))) h = m[1];
      else if ((m = /^listening (.+):(\d+)$/.exec(line))) resolve({ hash: h, port: Number(m[2]) });
    });
  });
  const child = spawn(process.execPath, [__filename, '--client', `https://127.0.0.1:${port}/`, hash, seconds, rate, size, every, pollMs],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => {
    try { child.kill('SIGKILL'); } catch { /* gone */ }
    try { relay.kill('SIGKILL'); } catch { /* gone */ }
  };
  process.on('exit', stop);
  const t0 = Date.now();
  const json = process.argv.includes('--json');
  if (!json) console.log(`Soak: ${rate} frames/s of ${size} bytes in all, ${seconds} s, node ${process.version}\n`);
  if (!json) console.log('| t (s) | client RSS MB | of it JS heap MB | of it Buffers MB | client fds | relay RSS MB | relay fds | sent | received | refused | lost / judged | round trip p50 / p99 / max ms |');
  if (!json) console.log('|------:|--------------:|-----------------:|-----------------:|-----------:|-------------:|----------:|-----:|---------:|--------:|--------------:|------------------------------:|');
  const row = (counts) => {
    const c = procStats(child.pid);
    const r = procStats(relay.pid);
    const t = Math.round((Date.now() - t0) / 1000);
    if (json) {
      console.log(JSON.stringify({ t, client: c, relay: r, ...counts }));
      return;
    }
    const loss = counts.checked === undefined ? '' : `${counts.lost} / ${counts.checked} (${((100 * counts.lost) / Math.max(1, counts.checked)).toFixed(3)} %)`;
    const rtt = counts.rttP50Ms === undefined ? '' : `${counts.rttP50Ms} / ${counts.rttP99Ms} / ${counts.rttMaxMs}`;
    console.log(`| ${t} | ${c.rssMb.toFixed(1)} | ${counts.heapMb ?? ''} | ${counts.externalMb ?? ''} | ${c.fds} | ${r.rssMb.toFixed(1)} | ${r.fds} | ${counts.sent} | ${counts.received} | ${counts.refused ?? ''} | ${loss} | ${rtt} |`);
  };
  row({ sent: 0, received: 0 });
  await new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const counts = JSON.parse(line);
      row(counts);
      if (counts.done) resolve();
    });
    child.once('exit', resolve);
  });
  stop();
}

if (process.argv[2] === '--client') clientMain(process.argv.slice(3)).catch((e) => { console.error(e); process.exit(1); });
else main().catch((e) => { console.error(e); process.exit(1); });
