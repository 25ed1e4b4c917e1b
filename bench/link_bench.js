#!/usr/bin/env node
'use strict';
// Link benchmark: the WebTransport link against the WebSocket link emulator
// users run today and a raw UDP echo as the floor, side by side on loopback.
// Every link is driven the way an application drives one: a tight
// setImmediate loop that polls recv/recvAll. Prints a table; asserts nothing.
// TOLVANE_ADDON and TOLVANE_RELAY_BIN choose another build, to compare two
// builds beside the same WebSocket link.
//
//   node bench/link_bench.js [--frames N] [--seconds S] [--idle-seconds S]
//                            [--links wt,ws,udp] [--no-idle] [--relay-busy-poll-us N] [--relay-threads N]
//                            [--load-seconds S] [--no-load] [--no-events]
//
//   round trip   64-byte frames, one in flight, through a relay that echoes
//   throughput   1514-byte frames from one client through the relay's switch
//                to another (over the WebTransport link each is two chunks)
//   idle CPU     a child process holding one connected, idle client, minus a
//                child holding none
//   events       the same round trips with delivery pushed by events: the
//                event-driven link (tolvane-link/link) and the WebSocket link's
//                'message', beside the polled client: to the echoing relay,
//                with the process's CPU per 10,000 round trips, and between
//                two links through the switch, the second answering from its
//                own listener; and the idle CPU of a connected event-driven
//                link (--no-events skips it)
//   under load   the switch round trip of a 64-byte ping (ICMP) while the same
//                client sends one unpaced bulk flow of 1514-byte TCP frames
//                to the same peer (--load-seconds S, --no-load skips it)
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..');
const RELAY_BIN = process.env.TOLVANE_RELAY_BIN || path.join(ROOT, 'build', 'tolvane-relay');
const WS_RELAY = path.join(__dirname, 'ws_link', 'relay.js');

// ------------------------------------------------------------ child roles


// Raw UDP floor: `echo` returns every datagram to its sender; `forward`
// sends it to every other peer that has said hello (a one-byte datagram).
function udpRelayMain(mode) {
  const sock = dgram.createSocket('udp4');
  const peers = new Map();
  sock.on('message', (msg, rinfo) => {
    const key = `${rinfo.address}:${rinfo.port}`;
    if (mode === 'echo') return sock.send(msg, rinfo.port, rinfo.address);
    if (msg.length === 1) return peers.set(key, rinfo);
    for (const [k, p] of peers) if (k !== key) sock.send(msg, p.port, p.address);
  });
  sock.bind(0, '127.0.0.1', () => {
    const a = sock.address();
    process.stdout.write(`listening ${a.address}:${a.port}\n`);
  });
  process.on('SIGTERM', () => process.exit(0));
}

// Holds one connected client (or none, for the baseline) and reports the
// process's CPU time over `seconds` of idleness.
async function idleChildMain([mode, seconds, url, hash]) {
  let client = null;
  let link = null;
  if (mode === 'link') {
    const { connect } = require(path.join(ROOT, 'link.js'));
    link = connect(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }] });
    link.on('frame', () => {});
    await Promise.race([link.ready, sleep(10000).then(() => { throw new Error('link did not connect'); })]).catch((err) => {
      process.stdout.write(JSON.stringify({ error: err.message }) + '\n');
      process.exit(1);
    });
    await sleep(500);
  } else if (mode === 'client') {
    const { WebTransportClient } = require(process.env.TOLVANE_ADDON || ROOT);
    client = new WebTransportClient(url, hash);
    const deadline = Date.now() + 10000;
    while (client.status() !== 2) {
      if (Date.now() > deadline) {
        process.stdout.write(JSON.stringify({ error: 'client did not connect' }) + '\n');
        process.exit(1);
      }
      await sleep(20);
    }
    await sleep(500); // let the session settle (first heartbeat, handshake tail)
  }
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  await sleep(Number(seconds) * 1000);
  const c = process.cpuUsage(c0);
  const wallUs = Number(process.hrtime.bigint() - t0) / 1e3;
  const result = { userUs: c.user, systemUs: c.system, wallUs, status: client ? client.status() : link ? link.state : null };
  if (client) client.shutdown();
  if (link) await link.close();
  process.stdout.write(JSON.stringify(result) + '\n');
  setTimeout(() => process.exit(0), 50);
}

// ------------------------------------------------------------ processes

const { children, startServer, stopServer } = require('./lib/servers');

function runChild(args, timeoutMs) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    children.add(proc);
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    proc.once('exit', () => {
      clearTimeout(timer);
      children.delete(proc);
      try {
        resolve(JSON.parse(out.trim().split('\n').pop()));
      } catch {
        reject(new Error(`child printed no result: ${out}`));
      }
    });
  });
}

// ------------------------------------------------------------ links

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tick = () => new Promise((r) => setImmediate(r));

async function wtLink(server) {
  const { WebTransportClient } = require(process.env.TOLVANE_ADDON || ROOT);
  const client = new WebTransportClient(`https://${server.host}:${server.port}/`, server.hash);
  const deadline = Date.now() + 10000;
  while (client.status() !== 2) {
    if (Date.now() > deadline) throw new Error(`WebTransport client did not connect (status ${client.status()})`);
    await sleep(5);
  }
  return { link: client, mac: Buffer.from(client.macBytes()), close: () => client.shutdown() };
}

let nextMac = 1;
async function wsLink(server) {
  const { WsLink } = require('./ws_link/client');
  const link = await WsLink.connect(`ws://${server.host}:${server.port}/`);
  return { link, mac: Buffer.from([0x52, 0x54, 0, 0, 0xee, nextMac++]), close: () => link.shutdown() };
}

class UdpLink {
  constructor(sock, port) {
    this.sock = sock;
    this.port = port;
    this.inbox = [];
    sock.on('message', (m) => this.inbox.push(m));
  }
  send(frame) {
    this.sock.send(frame, this.port, '127.0.0.1');
    return true;
  }
  recv() {
    return this.inbox.length ? this.inbox.shift() : null;
  }
  recvAll() {
    const all = this.inbox;
    this.inbox = [];
    return all;
  }
  shutdown() {
    this.sock.close();
  }
}

async function udpLink(server) {
  const sock = dgram.createSocket('udp4');
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  const link = new UdpLink(sock, server.port);
  link.send(Buffer.from([0])); // hello, for the forwarding mode
  await sleep(20);
  link.recvAll();
  return { link, mac: Buffer.from([0x52, 0x54, 0, 0, 0xdd, nextMac++]), close: () => link.shutdown() };
}

// ------------------------------------------------------------ measurements

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * (sorted.length - 1)))];
}

// One 64-byte frame in flight at a time; the echo must carry the same
// sequence number. Returns round-trip times in microseconds.
async function roundTrip(link, count, warmup = 500) {
  const frame = Buffer.alloc(64);
  frame.fill(0xff, 0, 6);
  const samples = [];
  let lost = 0;
  for (let i = 0; i < warmup + count; i++) {
    frame.writeUInt32BE(i, 14);
    link.recvAll();
    const t0 = process.hrtime.bigint();
    link.send(frame);
    const limit = t0 + 1_000_000_000n;
    let got = false;
    for (;;) {
      const f = link.recv();
      if (f && f.length === 64 && f.readUInt32BE(14) === i) {
        got = true;
        break;
      }
      if (!f) {
        if (process.hrtime.bigint() > limit) break;
        await tick();
      }
    }
    const t1 = process.hrtime.bigint();
    if (!got) lost++;
    else if (i >= warmup) samples.push(Number(t1 - t0) / 1e3);
  }
  samples.sort((a, b) => a - b);
  return { p50: percentile(samples, 0.5), p99: percentile(samples, 0.99), n: samples.length, lost };
}

// The round trip of roundTrip with delivery pushed by the link's own
// events: `link.onFrame(cb)` subscribes, nothing polls. Also the process's
// CPU time (all threads: the worker's too) over the measured round trips.
async function eventRoundTrip(link, count, warmup = 500, frame = Buffer.alloc(64).fill(0xff, 0, 6)) {
  let expected = -1;
  let arrived = null;
  link.onFrame((f) => {
    if (arrived && f.length === 64 && f.readUInt32BE(14) === expected) {
      const resolve = arrived;
      arrived = null;
      resolve(true);
    }
  });
  const samples = [];
  let lost = 0;
  let timedOut = null;
  const watchdog = setTimeout(() => timedOut?.(), 1000);
  let cpu0 = null;
  for (let i = 0; i < warmup + count; i++) {
    if (i === warmup) cpu0 = process.cpuUsage();
    expected = i;
    frame.writeUInt32BE(i, 14);
    const got = new Promise((resolve) => {
      arrived = resolve;
      timedOut = () => resolve(false);
    });
    watchdog.refresh();
    const t0 = process.hrtime.bigint();
    link.send(frame);
    const ok = await got;
    const t1 = process.hrtime.bigint();
    if (!ok) lost++;
    else if (i >= warmup) samples.push(Number(t1 - t0) / 1e3);
  }
  const cpu = process.cpuUsage(cpu0);
  clearTimeout(watchdog);
  samples.sort((a, b) => a - b);
  const cpuMsPer10k = ((cpu.user + cpu.system) / 1e3) * (10000 / count);
  return { p50: percentile(samples, 0.5), p99: percentile(samples, 0.99), n: samples.length, lost, cpuMsPer10k };
}

// roundTrip (polled) with the same CPU accounting as eventRoundTrip.
async function polledRoundTrip(link, count, warmup = 500) {
  await roundTrip(link, warmup, 0);
  const cpu0 = process.cpuUsage();
  const result = await roundTrip(link, count, 0);
  const cpu = process.cpuUsage(cpu0);
  return { ...result, cpuMsPer10k: ((cpu.user + cpu.system) / 1e3) * (10000 / count) };
}

async function eventLink(server) {
  const { connect } = require(path.join(ROOT, 'link.js'));
  const link = connect(`https://${server.host}:${server.port}/`, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: server.hash }],
  });
  const info = await Promise.race([link.ready, sleep(10000).then(() => { throw new Error('event link did not connect'); })]);
  return {
    link: { send: (f) => link.send(f), onFrame: (cb) => link.on('frame', cb) },
    mac: Buffer.from(info.mac.split(':').map((h) => parseInt(h, 16))),
    close: () => link.close(),
  };
}

async function wsEventLink(server) {
  const { WsLink } = require('./ws_link/client');
  const ws = await WsLink.connect(`ws://${server.host}:${server.port}/`);
  return {
    link: { send: (f) => ws.send(f), onFrame: (cb) => ws.ws.on('message', (data, isBinary) => isBinary && cb(data)) },
    mac: Buffer.from([0x52, 0x54, 0, 0, 0xed, nextMac++]),
    close: () => ws.shutdown(),
  };
}

// eventRoundTrip between two links through the switch: `b` answers every
// frame from its 'frame' listener, as a peer host's stack would.
async function eventSwitchRoundTrip(a, b, count, warmup = 500) {
  const { frame, answer } = await switchFrames(a, b);
  b.link.onFrame((f) => {
    if (f.length !== 64) return;
    answer.writeUInt32BE(f.readUInt32BE(14), 14);
    b.link.send(answer);
  });
  return eventRoundTrip(a.link, count, warmup, frame);
}

// A 64-byte frame from `a` to `b` and its answer, once the switch has
// learnt both addresses.
async function switchFrames(a, b) {
  const frame = Buffer.alloc(64);
  b.mac.copy(frame, 0);
  a.mac.copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  const answer = Buffer.from(frame);
  a.mac.copy(answer, 0);
  b.mac.copy(answer, 6);
  for (const c of [a, b]) c.link.send(Buffer.concat([Buffer.alloc(6, 0xff), c.mac, Buffer.alloc(48)]));
  await sleep(200);
  return { frame, answer };
}

// Like roundTrip, but between two clients through the switch: `b` answers
// every frame it receives from the same poll loop, as a peer host would.
async function switchRoundTrip(a, b, count, warmup = 500) {
  const { frame, answer } = await switchFrames(a, b);
  a.link.recvAll();
  b.link.recvAll();
  const samples = [];
  let lost = 0;
  for (let i = 0; i < warmup + count; i++) {
    frame.writeUInt32BE(i, 14);
    const t0 = process.hrtime.bigint();
    a.link.send(frame);
    const limit = t0 + 1_000_000_000n;
    let got = false;
    for (;;) {
      for (const f of b.link.recvAll()) {
        answer.writeUInt32BE(f.readUInt32BE(14), 14);
        b.link.send(answer);
      }
      const f = a.link.recv();
      if (f && f.length === 64 && f.readUInt32BE(14) === i) {
        got = true;
        break;
      }
      if (!f) {
        if (process.hrtime.bigint() > limit) break;
        await tick();
      }
    }
    const t1 = process.hrtime.bigint();
    if (!got) lost++;
    else if (i >= warmup) samples.push(Number(t1 - t0) / 1e3);
  }
  samples.sort((x, y) => x - y);
  return { p50: percentile(samples, 0.5), p99: percentile(samples, 0.99), n: samples.length, lost };
}

// 1514-byte frames from `a` to `b` for `seconds`: at `rate` frames per
// second (paced on every loop turn), or as fast as the loop goes with `batch`
// frames per turn when rate is 0. The receiver polls in the same loop. Loss
// is counted after a grace period for frames still in flight.
async function throughput(a, b, { seconds, batch, rate = 0, frameSize = 1514, maxBuffered = 4 << 20 }) {
  // Teach the switch both addresses, then drop whatever that flooded.
  const hello = (from) => {
    const f = Buffer.alloc(60);
    f.fill(0xff, 0, 6);
    from.mac.copy(f, 6);
    f.writeUInt16BE(0x88b5, 12);
    from.link.send(f);
  };
  hello(b);
  hello(a);
  await sleep(200);
  a.link.recvAll();
  b.link.recvAll();

  const frame = Buffer.alloc(frameSize);
  b.mac.copy(frame, 0);
  a.mac.copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  for (let i = 18; i < frameSize; i++) frame[i] = i & 0xff;

  let sent = 0;
  let delivered = 0;
  let corrupt = 0;
  let reordered = 0;
  let lastSeq = -1;
  let lastDelivery = 0n;
  const t0 = process.hrtime.bigint();
  const sendEnd = t0 + BigInt(Math.round(seconds * 1e9));
  let sendStop = 0n;
  const take = () => {
    for (const f of b.link.recvAll()) {
      if (f.length !== frameSize || f[frameSize - 1] !== ((frameSize - 1) & 0xff)) {
        corrupt++;
        continue;
      }
      const seq = f.readUInt32BE(14);
      if (seq < lastSeq) reordered++;
      lastSeq = seq;
      delivered++;
      lastDelivery = process.hrtime.bigint();
    }
  };
  for (;;) {
    const now = process.hrtime.bigint();
    if (now >= sendEnd) {
      sendStop = now;
      break;
    }
    const room = !a.link.buffered || a.link.buffered() < maxBuffered;
    const due = rate > 0 ? Math.floor((Number(now - t0) / 1e9) * rate) - sent : batch;
    for (let k = 0; room && k < due; k++) {
      frame.writeUInt32BE(sent, 14);
      if (a.link.send(frame)) sent++;
    }
    take();
    await tick();
  }
  // Grace period: until everything arrived, or nothing arrived for 500 ms.
  let idleSince = process.hrtime.bigint();
  let seen = delivered;
  for (;;) {
    take();
    const now = process.hrtime.bigint();
    if (delivered !== seen) {
      seen = delivered;
      idleSince = now;
    }
    if (delivered >= sent || now - idleSince > 500_000_000n) break;
    await tick();
  }
  const sendSecs = Number(sendStop - t0) / 1e9;
  const deliverSecs = Number((lastDelivery || sendStop) - t0) / 1e9;
  return {
    sent,
    delivered,
    offeredFps: sent / sendSecs,
    deliveredFps: delivered / Math.max(deliverSecs, sendSecs),
    loss: sent ? 1 - delivered / sent : 0,
    corrupt,
    reordered,
  };
}

// An IPv4 frame from `a` to `b`: TCP (protocol 6, one 5-tuple) or ICMP, so
// the two are different flows to a fair queue.
// Addresses follow the MACs (the relay's source guard drops IPv4 from an
// address another port has used).
function ipv4Frame(a, b, protocol, size) {
  const f = Buffer.alloc(size);
  b.mac.copy(f, 0);
  a.mac.copy(f, 6);
  f.writeUInt16BE(0x0800, 12);
  f[14] = 0x45;
  f.writeUInt16BE(size - 14, 16);
  f[22] = 64;
  f[23] = protocol;
  Buffer.from([10, 0, a.mac[4], a.mac[5], 10, 0, b.mac[4], b.mac[5]]).copy(f, 26);
  if (protocol === 6) {
    f.writeUInt16BE(40000, 34); // ports
    f.writeUInt16BE(5001, 36);
  }
  return f;
}

// The round trip of a 64-byte ping from `a` to `b` and back, one in flight,
// while `a` sends `b` a bulk flow of 1514-byte frames as fast as the link
// takes them (`batch` per loop turn; the WebSocket link up to `maxBuffered`
// bytes unsent, as an application would bound it). `b` answers pings from
// the same loop and drops the bulk.
async function pingUnderLoad(a, b, { seconds, batch, maxBuffered = 4 << 20 }) {
  await switchFrames(a, b);
  a.link.recvAll();
  b.link.recvAll();
  const ping = ipv4Frame(a, b, 1, 64);
  const answer = ipv4Frame(b, a, 1, 64);
  const bulk = ipv4Frame(a, b, 6, 1514);
  const samples = [];
  let lost = 0;
  let bulkSent = 0;
  let bulkGot = 0;
  const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
  let seq = 0;
  let t0 = 0n;
  let waiting = false;
  for (;;) {
    const now = process.hrtime.bigint();
    if (!waiting) {
      if (now >= end) break;
      ping.writeUInt32BE(seq, 38);
      t0 = now;
      waiting = a.link.send(ping);
    } else if (now - t0 > 2_000_000_000n) {
      lost++;
      seq++;
      waiting = false;
      continue;
    }
    const room = !a.link.buffered || a.link.buffered() < maxBuffered;
    for (let k = 0; room && k < batch; k++) if (a.link.send(bulk)) bulkSent++;
    for (const f of b.link.recvAll()) {
      if (f.length === 64 && f[23] === 1) {
        answer.writeUInt32BE(f.readUInt32BE(38), 38);
        b.link.send(answer);
      } else {
        bulkGot++;
      }
    }
    for (const f of a.link.recvAll()) {
      if (waiting && f.length === 64 && f[23] === 1 && f.readUInt32BE(38) === seq) {
        samples.push(Number(process.hrtime.bigint() - t0) / 1e3);
        seq++;
        waiting = false;
      }
    }
    await tick();
  }
  samples.sort((x, y) => x - y);
  return {
    p50: percentile(samples, 0.5),
    p99: percentile(samples, 0.99),
    n: samples.length,
    lost,
    bulkMBps: (bulkGot * 1514) / 1e6 / seconds,
    bulkSent,
  };
}

async function idleCpu(server, seconds) {
  const url = `https://${server.host}:${server.port}/`;
  const timeout = (seconds + 20) * 1000;
  const script = __filename;
  const [withClient, baseline, withLink] = await Promise.all([
    runChild([script, '--idle-child', 'client', String(seconds), url, server.hash], timeout),
    runChild([script, '--idle-child', 'none', String(seconds)], timeout),
    runChild([script, '--idle-child', 'link', String(seconds), url, server.hash], timeout),
  ]);
  if (withClient.error) throw new Error(withClient.error);
  if (withLink.error) throw new Error(withLink.error);
  const pct = (r) => ((r.userUs + r.systemUs) / r.wallUs) * 100;
  return {
    client: pct(withClient), baseline: pct(baseline), net: pct(withClient) - pct(baseline), status: withClient.status,
    link: pct(withLink), linkNet: pct(withLink) - pct(baseline), linkState: withLink.status,
  };
}

// ------------------------------------------------------------ main

function option(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
}

async function main() {
  const frames = Number(option('--frames', '10000'));
  const seconds = Number(option('--seconds', '3'));
  const idleSeconds = Number(option('--idle-seconds', '10'));
  const batch = Number(option('--batch', '16'));
  const rates = option('--rates', '10000,25000,50000,max').split(',').map((r) => (r === 'max' ? 0 : Number(r)));
  const links = option('--links', 'wt,ws,udp').split(',');
  const doIdle = !process.argv.includes('--no-idle');
  // The reference relay can trade CPU for latency; 0 lets it sleep at once.
  const busyPoll = option('--relay-busy-poll-us', '0');
  const threads = option('--relay-threads', null);
  const loadSeconds = Number(option('--load-seconds', '5'));
  const doLoad = !process.argv.includes('--no-load');
  const results = [];
  const log = (m) => process.stderr.write(`${m}\n`);

  const kinds = {
    wt: {
      name: 'WebTransport link (tolvane)',
      start: (echo) =>
        startServer(RELAY_BIN, ['--listen', '127.0.0.1:0', '--busy-poll-us', busyPoll, ...(threads ? ['--threads', threads] : []),
          ...(echo ? ['--echo'] : [])]),
      connect: wtLink,
    },
    ws: {
      name: 'WebSocket link (ws)',
      start: (echo) => startServer(process.execPath, [WS_RELAY, '--listen', '127.0.0.1:0', ...(echo ? ['--echo'] : [])]),
      connect: wsLink,
    },
    udp: {
      name: 'raw UDP (node dgram), floor',
      start: (echo) => startServer(process.execPath, [__filename, '--udp-relay', echo ? 'echo' : 'forward']),
      connect: udpLink,
    },
  };

  // The idle measurement runs in children while nothing else is measured.
  let idle = null;
  if (doIdle && links.includes('wt')) {
    log(`idle CPU: ${idleSeconds} s with one connected client...`);
    const server = await kinds.wt.start(false);
    try {
      idle = await idleCpu(server, idleSeconds);
    } finally {
      await stopServer(server);
    }
  }

  for (const key of links) {
    const kind = kinds[key];
    const row = { name: kind.name };
    log(`${kind.name}: round trip over ${frames} frames...`);
    let server = await kind.start(true);
    try {
      const c = await kind.connect(server);
      row.rtt = await roundTrip(c.link, frames);
      c.close();
    } finally {
      await stopServer(server);
    }
    log(`${kind.name}: round trip between two clients through the switch...`);
    server = await kind.start(false);
    try {
      const a = await kind.connect(server);
      const b = await kind.connect(server);
      row.switchRtt = await switchRoundTrip(a, b, frames);
      a.close();
      b.close();
    } finally {
      await stopServer(server);
    }
    row.tput = [];
    for (const rate of rates) {
      log(`${kind.name}: throughput for ${seconds} s at ${rate || 'the most the loop offers'} fps...`);
      server = await kind.start(false);
      try {
        const a = await kind.connect(server);
        const b = await kind.connect(server);
        row.tput.push({ rate, ...(await throughput(a, b, { seconds, batch, rate })) });
        a.close();
        b.close();
      } finally {
        await stopServer(server);
      }
    }
    if (doLoad && key !== 'udp') {
      log(`${kind.name}: ping under one bulk flow for ${loadSeconds} s...`);
      server = await kind.start(false);
      try {
        const a = await kind.connect(server);
        const b = await kind.connect(server);
        row.load = await pingUnderLoad(a, b, { seconds: loadSeconds, batch });
        a.close();
        b.close();
      } finally {
        await stopServer(server);
      }
    }
    if (key === 'wt' && idle) row.idle = idle;
    results.push(row);
  }

  const eventRows = [];
  if (!process.argv.includes('--no-events')) {
    const variants = [
      ['WebTransport link, events (tolvane-link/link)', kinds.wt, eventLink, eventRoundTrip, eventSwitchRoundTrip],
      ['WebTransport client, polled (setImmediate loop)', kinds.wt, wtLink, polledRoundTrip, switchRoundTrip],
      ['WebSocket link, events (ws \'message\')', kinds.ws, wsEventLink, eventRoundTrip, eventSwitchRoundTrip],
      ['WebSocket link, polled (setImmediate loop)', kinds.ws, wsLink, polledRoundTrip, switchRoundTrip],
    ];
    for (const [name, kind, open, measure, measureSwitch] of variants) {
      log(`${name}: round trip over ${frames} frames...`);
      let server = await kind.start(true);
      const row = { name };
      try {
        const c = await open(server);
        Object.assign(row, await measure(c.link, frames));
        await c.close();
      } finally {
        await stopServer(server);
      }
      log(`${name}: round trip between two links through the switch...`);
      server = await kind.start(false);
      try {
        const a = await open(server);
        const b = await open(server);
        row.switchRtt = await measureSwitch(a, b, frames);
        await a.close();
        await b.close();
      } finally {
        await stopServer(server);
      }
      eventRows.push(row);
    }
  }

  printTable(results, { frames, seconds, batch, idleSeconds, eventRows, idle, loadSeconds });
  setTimeout(() => process.exit(0), 100);
}

function printTable(rows, cfg) {
  const f = (n, d = 0) => (n === undefined || Number.isNaN(n) ? '-' : n.toFixed(d));
  const table = (title, head, body) => {
    const widths = head.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
    const line = (cells) => `| ${cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join(' | ')} |`;
    console.log(`\n${title}`);
    console.log(line(head));
    console.log(`|${widths.map((w, i) => (i === 0 ? '-'.repeat(w + 2) : `${'-'.repeat(w + 1)}:`)).join('|')}|`);
    for (const b of body) console.log(line(b));
  };
  console.log(`\nLoopback, node ${process.version}, ${require('node:os').cpus().length} CPUs`);
  table(
    `Round trip of a 64-byte frame, one in flight, ${cfg.frames} frames: to an echoing relay, and to a second` +
      ' client (answering from the same poll loop) through the switch',
    ['link', 'echo p50 µs', 'echo p99 µs', 'switch p50 µs', 'switch p99 µs', 'timed out'],
    rows.map((r) => [
      r.name,
      f(r.rtt?.p50, 1),
      f(r.rtt?.p99, 1),
      f(r.switchRtt?.p50, 1),
      f(r.switchRtt?.p99, 1),
      String((r.rtt?.lost ?? 0) + (r.switchRtt?.lost ?? 0)),
    ]),
  );
  table(
    `Throughput of 1514-byte frames, one client to another through the relay's switch, ${cfg.seconds} s per rate` +
      ` ("max": ${cfg.batch} frames per loop turn, unpaced)`,
    ['link', 'offered', 'offered fps', 'delivered fps', 'loss %', 'MB/s', 'out of order', 'corrupt'],
    rows.flatMap((r) => (r.tput || []).map((t) => [
      r.name,
      t.rate ? String(t.rate) : 'max',
      f(t.offeredFps),
      f(t.deliveredFps),
      f(t.loss * 100, 2),
      f((t.deliveredFps * 1514) / 1e6, 1),
      String(t.reordered),
      String(t.corrupt),
    ])),
  );
  if (rows.some((r) => r.load)) {
    table(
      `Round trip of a 64-byte ping between two clients through the switch, one in flight, while the first sends` +
        ` the second one unpaced bulk flow of 1514-byte frames (${cfg.batch} per loop turn), ${cfg.loadSeconds} s;` +
        ' idle: the switch round trip above',
      ['link', 'idle p50 µs', 'idle p99 µs', 'loaded p50 µs', 'loaded p99 µs', 'pings', 'timed out', 'bulk MB/s'],
      rows.filter((r) => r.load).map((r) => [r.name, f(r.switchRtt?.p50, 1), f(r.switchRtt?.p99, 1), f(r.load.p50, 1),
        f(r.load.p99, 1), String(r.load.n), String(r.load.lost), f(r.load.bulkMBps, 1)]),
    );
  }
  if (cfg.eventRows.length) {
    table(
      `Round trip of a 64-byte frame, ${cfg.frames} frames: to an echoing relay, with the process's CPU time ` +
        '(all its threads) per 10,000 round trips; and between two links in the process through the switch, the ' +
        'second answering from its own delivery (events: its listener; polled: the same loop)',
      ['link', 'echo p50 µs', 'echo p99 µs', 'echo CPU ms / 10k', 'switch p50 µs', 'switch p99 µs', 'switch CPU ms / 10k', 'timed out'],
      cfg.eventRows.map((r) => [r.name, f(r.p50, 1), f(r.p99, 1), f(r.cpuMsPer10k, 0), f(r.switchRtt?.p50, 1),
        f(r.switchRtt?.p99, 1), f(r.switchRtt?.cpuMsPer10k, 0), String(r.lost + (r.switchRtt?.lost ?? 0))]),
    );
  }
  if (cfg.idle) {
    console.log(`\nIdle CPU of a connected event-driven link over ${cfg.idleSeconds} s (share of one core): ` +
      `${cfg.idle.link.toFixed(4)} % for the process with the link, ${cfg.idle.baseline.toFixed(4)} % for one ` +
      `without; difference ${cfg.idle.linkNet.toFixed(4)} % (link state ${cfg.idle.linkState})`);
  }
  for (const r of rows) {
    if (!r.idle) continue;
    console.log(`\nIdle CPU of a connected client over ${cfg.idleSeconds} s (share of one core): ` +
      `${r.idle.client.toFixed(4)} % for the process with the client, ${r.idle.baseline.toFixed(4)} % for one ` +
      `without; difference ${r.idle.net.toFixed(4)} % (client status ${r.idle.status})`);
  }
}

if (process.argv[2] === '--udp-relay') udpRelayMain(process.argv[3]);
else if (process.argv[2] === '--idle-child') idleChildMain(process.argv.slice(3));
else main().catch((err) => {
  console.error(err.stack || String(err));
  process.exit(1);
});
