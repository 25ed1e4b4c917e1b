#!/usr/bin/env node
// The reference relay on 1, 2, 4 and 8 forwarding threads (--threads),
// beside the WebSocket relay of bench/ws_link, in one run: many clients in
// several client processes each send frames at a fixed rate, 64 and 1514
// bytes alternating, through the switch to a peer (client i to client
// i + n/2); every tenth frame is a ping the peer answers with a pong, for
// the round trip. The rate per client steps up until more than 1 % of the
// frames are lost; reported per relay and client count: the forwarded
// frames per second at the last rate within 1 % loss, and at 100 frames/s
// per client the loss, round trip p50/p99 and the relay's CPU (cores).
//
//   node bench/relay_threads.js [--quick] [--threads 1,2,4,8] [--clients 100,400] [--rates 100,200,400,800]
//                               [--seconds 4] [--processes 8] [--no-ws]
//
// --quick: rates 100,400,800 for 2 s each (about two minutes in all).
// The machine's cores are shared by the relay and the clients (and by
// whatever else runs): read ratios within one run. Not a test.
'use strict';

const { fork } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { children, startServer, stopServer } = require('./lib/servers');

const ROOT = path.join(__dirname, '..');
const RELAY_BIN = process.env.TOLVANE_RELAY_BIN || path.join(ROOT, 'build', 'tolvane-relay');
const WS_RELAY = path.join(__dirname, 'ws_link', 'relay.js');
const TICK_MS = 10;
const ETHERTYPE = 0x88b5;
const [DATA, PING, PONG] = [1, 2, 3];

function option(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
}
const list = (text) => text.split(',').map(Number);

// ---- client process ----

async function clientProcess() {
  const clients = [];
  let step = 0;
  const sent = new Map(); // step -> frames sent
  const received = new Map(); // step -> frames received
  const rtts = [];
  let sendTimer = null;

  const frame = (dst, src, kind, size, seq, time) => {
    const f = Buffer.alloc(size);
    f.set(dst, 0);
    f.set(src, 6);
    f.writeUInt16BE(ETHERTYPE, 12);
    f[14] = kind;
    f.writeUInt32BE(step, 15);
    f.writeUInt32BE(seq, 19);
    f.writeDoubleBE(time, 23);
    return f;
  };
  const onFrame = (c, f) => {
    if (f.length < 31 || f.readUInt16BE(12) !== ETHERTYPE) return;
    const kind = f[14];
    const s = f.readUInt32BE(15);
    if (kind === PONG) {
      if (s === step) rtts.push(performance.now() - f.readDoubleBE(23));
      return;
    }
    received.set(s, (received.get(s) || 0) + 1);
    if (kind === PING) c.send(frame(f.subarray(6, 12), c.mac, PONG, 64, 0, f.readDoubleBE(23)));
  };

  process.on('message', async (m) => {
    if (m.op === 'connect') {
      const macOf = (i) => Buffer.from([0x02, 0, 0, (i >> 16) & 255, (i >> 8) & 255, i & 255]);
      for (const i of m.indices) {
        const mac = macOf(i);
        const c = { mac, peer: macOf(m.peers[i]), seq: 0 };
        if (m.kind === 'ws') {
          const { WsLink } = require('./ws_link/client');
          const link = await WsLink.connect(m.url);
          c.send = (f) => link.send(f);
          link.ws.on('message', (data, isBinary) => isBinary && onFrame(c, data));
          c.close = () => link.shutdown();
        } else {
          const { connect } = require(path.join(ROOT, 'link.js'));
          const link = connect(m.url, {
            serverCertificateHashes: [{ algorithm: 'sha-256', value: m.hash }],
            mac: [...mac].map((b) => b.toString(16).padStart(2, '0')).join(':'),
          });
          link.on('frame', (f) => onFrame(c, f));
          await link.ready;
          c.send = (f) => link.send(f);
          c.close = () => link.close();
        }
        // Addressed to itself: the WebSocket relay learns the MAC, neither relay floods it.
        c.send(frame(mac, mac, DATA, 64, 0, 0));
        clients.push(c);
      }
      process.send({ op: 'connected' });
    } else if (m.op === 'run') {
      step = m.step;
      rtts.length = 0;
      sent.set(step, 0);
      const perTick = (m.rate * TICK_MS) / 1000;
      let owed = 0;
      const endAt = performance.now() + m.seconds * 1000;
      sendTimer = setInterval(() => {
        if (performance.now() >= endAt) {
          clearInterval(sendTimer);
          return;
        }
        owed += perTick;
        const n = Math.floor(owed);
        owed -= n;
        for (let k = 0; k < n; ++k) {
          for (const c of clients) {
            const seq = c.seq++;
            const size = seq % 2 ? 1514 : 64;
            const kind = seq % 10 === 0 ? PING : DATA;
            c.send(frame(c.peer, c.mac, kind, size, seq, performance.now()));
            sent.set(step, sent.get(step) + 1);
          }
        }
      }, TICK_MS);
      setTimeout(() => {
        process.send({ op: 'result', sent: sent.get(step), received: received.get(step) || 0, rtts });
      }, m.seconds * 1000 + 1500);
    } else if (m.op === 'close') {
      for (const c of clients) c.close();
      setTimeout(() => process.exit(0), 300);
    }
  });
}

// ---- parent ----

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in clock ticks of 10 ms
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function ask(proc, message, reply) {
  return new Promise((resolve) => {
    const on = (m) => {
      if (m.op !== reply) return;
      proc.off('message', on);
      resolve(m);
    };
    proc.on('message', on);
    proc.send(message);
  });
}

async function measure(link, clientCount, rates, seconds, processes) {
  const server =
    link.kind === 'ws'
      ? await startServer(process.execPath, [WS_RELAY, '--listen', '127.0.0.1:0'])
      : await startServer(RELAY_BIN, [
          '--listen', '127.0.0.1:0', '--threads', String(link.threads), '--sessions-per-thread', '0', '--handshake-rate', '0',
          '--max-sessions', String(clientCount + 16), '--pool-size', String(clientCount + 16),
          '--session-timeout', '120',
        ]);
  const url = link.kind === 'ws' ? `ws://${server.host}:${server.port}/` : `https://${server.host}:${server.port}/`;
  const peers = Array.from({ length: clientCount }, (_, i) => (i + clientCount / 2) % clientCount);
  const procs = [];
  for (let p = 0; p < processes; ++p) {
    const proc = fork(__filename, ['--client-process'], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
    children.add(proc);
    procs.push(proc);
  }
  await Promise.all(
    procs.map((proc, p) => {
      const indices = [];
      for (let i = p; i < clientCount; i += processes) indices.push(i);
      return ask(proc, { op: 'connect', kind: link.kind, url, hash: server.hash, indices, peers }, 'connected');
    }),
  );
  const rows = [];
  let step = 0;
  for (const rate of rates) {
    ++step;
    const cpuBefore = cpuSeconds(server.proc.pid);
    const t0 = performance.now();
    const results = await Promise.all(procs.map((proc) => ask(proc, { op: 'run', step, rate, seconds }, 'result')));
    const wall = (performance.now() - t0) / 1000;
    const cpu = (cpuSeconds(server.proc.pid) - cpuBefore) / wall;
    const sent = results.reduce((a, r) => a + r.sent, 0);
    const received = results.reduce((a, r) => a + r.received, 0);
    const rtts = results.flatMap((r) => r.rtts).sort((a, b) => a - b);
    const row = {
      rate,
      forwardedPerSecond: received / seconds,
      loss: sent ? 1 - received / sent : 0,
      p50: percentile(rtts, 50),
      p99: percentile(rtts, 99),
      cpu,
    };
    rows.push(row);
    if (row.loss > 0.01) break;
  }
  await Promise.all(procs.map((proc) => new Promise((resolve) => { proc.once('exit', resolve); proc.send({ op: 'close' }); })));
  await stopServer(server);
  return rows;
}

async function main() {
  const quick = process.argv.includes('--quick');
  const threads = list(option('--threads', '1,2,4,8'));
  const clientCounts = list(option('--clients', '100,400'));
  const rates = list(option('--rates', quick ? '100,400,800' : '100,200,400,800,1600'));
  const seconds = Number(option('--seconds', quick ? '2' : '4'));
  const processes = Number(option('--processes', '8'));
  const links = threads.map((n) => ({ name: `wt --threads ${n}`, kind: 'wt', threads: n }));
  if (!process.argv.includes('--no-ws')) links.push({ name: 'ws (bench/ws_link)', kind: 'ws' });

  console.log(`relay_threads: ${seconds} s per rate, rates ${rates.join(',')} frames/s per client, ${processes} client processes, ${require('node:os').cpus().length} cores shared by relay and clients`);
  const table = [];
  for (const clientCount of clientCounts) {
    for (const link of links) {
      const rows = await measure(link, clientCount, rates, seconds, processes);
      const within = rows.filter((r) => r.loss <= 0.01);
      const best = within.length ? within[within.length - 1] : null;
      const base = rows[0];
      table.push({
        relay: link.name,
        clients: clientCount,
        'fwd/s at <=1% loss': best ? Math.round(best.forwardedPerSecond) : 0,
        'at rate/client': best ? best.rate : '-',
        [`loss @${base.rate}/s`]: `${(base.loss * 100).toFixed(2)} %`,
        'rtt p50 ms': base.p50.toFixed(2),
        'rtt p99 ms': base.p99.toFixed(2),
        [`cpu @${base.rate}/s`]: base.cpu.toFixed(2),
        'cpu at best': best ? best.cpu.toFixed(2) : '-',
      });
      console.log(JSON.stringify({ relay: link.name, clients: clientCount, steps: rows }));
    }
  }
  console.table(table);
}

if (process.argv.includes('--client-process')) {
  clientProcess();
} else {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
