#!/usr/bin/env node
// Soak: two clients in one process exchange frames through the reference
// relay at a steady rate for a while; the resident memory and open file
// descriptors of the client process and the relay are sampled at a fixed
// interval and printed as a table, with the frames delivered.
//
//   node bench/soak.js [--seconds 600] [--rate 10000] [--size 600] [--every 10] [--poll-ms 1]
//
// --rate is frames per second in all (half each way). Not a test.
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
  const ba = frameTo(a, b);
  let sent = 0;
  let received = 0;
  const tick = Number(pollMs);
  const perTick = Math.max(1, Math.round((Number(rate) / 2 / 1000) * tick));  // each way
  const end = Date.now() + Number(seconds) * 1000;
  let nextReport = Date.now() + Number(every) * 1000;
  while (Date.now() < end) {
    for (let i = 0; i < perTick; ++i) {
      if (a.send(ab)) ++sent;
      if (b.send(ba)) ++sent;
    }
    received += a.recvAll().length + b.recvAll().length;
    if (Date.now() >= nextReport) {
      nextReport += Number(every) * 1000;
      const m = process.memoryUsage();
      const mb = (v) => +(v / 1048576).toFixed(1);
      process.stdout.write(JSON.stringify({ sent, received, heapMb: mb(m.heapTotal), externalMb: mb(m.external) }) + '\n');
    }
    await sleep(tick);
  }
  received += a.recvAll().length + b.recvAll().length;
  process.stdout.write(JSON.stringify({ sent, received, done: true }) + '\n');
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
  console.log(`Soak: ${rate} frames/s of ${size} bytes in all, ${seconds} s, node ${process.version}\n`);
  console.log('| t (s) | client RSS MB | of it JS heap MB | of it Buffers MB | client fds | relay RSS MB | relay fds | sent | received |');
  console.log('|------:|--------------:|-----------------:|-----------------:|-----------:|-------------:|----------:|-----:|---------:|');
  const row = (counts) => {
    const c = procStats(child.pid);
    const r = procStats(relay.pid);
    const t = Math.round((Date.now() - t0) / 1000);
    console.log(`| ${t} | ${c.rssMb.toFixed(1)} | ${counts.heapMb ?? ''} | ${counts.externalMb ?? ''} | ${c.fds} | ${r.rssMb.toFixed(1)} | ${r.fds} | ${counts.sent} | ${counts.received} |`);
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
