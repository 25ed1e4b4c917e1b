#!/usr/bin/env node
'use strict';
// What one 64-byte round trip costs each link, in system calls, wake-ups,
// timer re-arms and packets: this WebTransport link and the WebSocket link
// of bench/ws_link, each against its echoing relay, one frame in flight,
// driven by a setImmediate poll loop as an application would. `perf trace`
// watches the client process and the relay while the round trips run; the
// client's WebTransport worker thread is told apart from Node's own. Runs in
// a private network namespace with loopback alone, so the namespace's UDP
// and TCP counters count exactly this run's packets. Prints tables; asserts
// nothing. Root (strace, the namespace).
//
//   node bench/round_trip_budget.js [--round-trips N] [--links wt,ws] [--untraced]
//
// --untraced runs without strace, at full speed, and counts per round trip
// what the kernel keeps anyway: each thread's CPU time (schedstat) and
// wake-ups (voluntary context switches), the packets on the wire, and the
// round trip itself. Under strace a round trip takes milliseconds, so what
// depends on an answer coming quickly (an acknowledgement riding with it,
// a worker still awake) only shows untraced.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..');
const RELAY_BIN = process.env.TOLVANE_RELAY_BIN || path.join(ROOT, 'build', 'tolvane-relay');
const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(name) ? args[args.indexOf(name) + 1] : dflt);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tick = () => new Promise((r) => setImmediate(r));
const tids = (pid) => fs.readdirSync(`/proc/${pid}/task`).map(Number);

// ------------------------------------------------------------ the client child

async function driverMain(kind, url, hash, count) {
  const before = new Set(tids(process.pid));
  let link;
  if (kind === 'wt') {
    const { WebTransportClient } = require(process.env.TOLVANE_ADDON || ROOT);
    link = new WebTransportClient(url, hash);
    const deadline = Date.now() + 10000;
    while (link.status() !== 2) {
      if (Date.now() > deadline) throw new Error('WebTransport client did not register');
      await sleep(5);
    }
  } else {
    const { WsLink } = require('./ws_link/client');
    link = await WsLink.connect(url);
  }
  const frame = Buffer.alloc(64);
  frame.fill(0xff, 0, 6);
  let latencies = [];
  const roundTrips = async (n) => {
    let lost = 0;
    latencies = [];
    for (let i = 0; i < n; i++) {
      frame.writeUInt32BE(i, 14);
      const sent = process.hrtime.bigint();
      link.send(frame);
      const limit = process.hrtime.bigint() + 1_000_000_000n;
      for (;;) {
        const f = link.recv();
        if (f && f.readUInt32BE(14) === i) {
          latencies.push(Number(process.hrtime.bigint() - sent) / 1e3);
          break;
        }
        if (!f) {
          if (process.hrtime.bigint() > limit) {
            lost++;
            break;
          }
          await tick();
        }
      }
    }
    return lost;
  };
  await roundTrips(500);
  const added = tids(process.pid).filter((t) => !before.has(t));
  process.stdout.write(JSON.stringify({ ready: true, added }) + '\n');
  await new Promise((r) => process.stdin.once('data', r));
  const t0 = process.hrtime.bigint();
  const lost = await roundTrips(count);
  const us = Number(process.hrtime.bigint() - t0) / 1e3;
  latencies.sort((a, b) => a - b);
  const at = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  process.stdout.write(JSON.stringify({ done: true, lost, us, p50: at(0.5), p99: at(0.99) }) + '\n');
  // The worker's counts are read before it ends.
  await new Promise((r) => { process.stdin.once('data', r); setTimeout(r, 5000); });
  link.shutdown();
  setTimeout(() => process.exit(0), 200);
}

// ------------------------------------------------------------ orchestration

const procs = new Set();
process.on('exit', () => {
  for (const p of procs) try { p.kill('SIGKILL'); } catch { /* gone */ }
});

function lines(proc, onLine) {
  readline.createInterface({ input: proc.stdout }).on('line', onLine);
}

function startRelay(kind) {
  const cmd = kind === 'wt'
    ? [RELAY_BIN, ['--listen', '127.0.0.1:0', '--echo']]
    : [process.execPath, [path.join(__dirname, 'ws_link', 'relay.js'), '--listen', '127.0.0.1:0', '--echo']];
  return new Promise((resolve, reject) => {
    const proc = spawn(cmd[0], cmd[1], { stdio: ['ignore', 'pipe', 'inherit'] });
    procs.add(proc);
    let hash;
    const timer = setTimeout(() => reject(new Error('relay did not start')), 10000);
    lines(proc, (l) => {
      let m;
      if ((m = /^cert-sha256 (\w+)/.exec(l))) hash = m[1];
      else if ((m = /^listening (.+):(\d+)$/.exec(l))) {
        clearTimeout(timer);
        const url = kind === 'wt' ? `https://${m[1]}:${m[2]}/` : `ws://${m[1]}:${m[2]}/`;
        resolve({ proc, url, hash });
      }
    });
  });
}

function snmp() {
  const text = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n');
  const out = {};
  for (let i = 0; i + 1 < text.length; i += 2) {
    const [proto, ...keys] = text[i].replace(':', '').split(/\s+/);
    const vals = text[i + 1].split(/\s+/).slice(1).map(Number);
    keys.forEach((k, j) => { out[`${proto}${k}`] = vals[j]; });
  }
  return out;
}

// strace -f lines: "TID name(args) = ret", or split in two around a wait:
// "TID name(args <unfinished ...>" and "TID <... name resumed>...) = ret".
function parseTrace(file) {
  const calls = [];
  const re = /^(\d+)\s+(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>).*\)\s+=\s+(-?\d+)/;
  for (const l of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = re.exec(l);
    if (m) calls.push({ tid: Number(m[1]), name: m[2], ret: Number(m[3]) });
  }
  return calls;
}

// CPU time (ns) and voluntary context switches of every thread of `pid`.
function threadStats(pid) {
  const out = new Map();
  for (const tid of tids(pid)) {
    try {
      const cpu = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const m = /voluntary_ctxt_switches:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8'));
      out.set(tid, { cpu, wakes: Number(m[1]) });
    } catch { /* ended meanwhile */ }
  }
  return out;
}

function statsDelta(before, after, pick) {
  let cpu = 0;
  let wakes = 0;
  for (const [tid, a] of after) {
    const b = before.get(tid);
    if (!b || !pick(tid)) continue;
    cpu += a.cpu - b.cpu;
    wakes += a.wakes - b.wakes;
  }
  return { cpu, wakes };
}

// The client child, and a wait for its next message carrying `key`.
function startDriver(kind, relay, count) {
  const child = spawn(process.execPath, [__filename, '--driver', kind, relay.url, relay.hash || '-', String(count)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  procs.add(child);
  const messages = [];
  let notify = () => {};
  lines(child, (l) => {
    try { messages.push(JSON.parse(l)); } catch { /* not ours */ }
    notify();
  });
  const next = async (key, ms) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = messages.find((x) => x[key]);
      if (m) return m;
      if (Date.now() > deadline) throw new Error(`${kind}: driver gave no ${key}`);
      await new Promise((r) => { notify = r; setTimeout(r, 100); });
    }
  };
  return { child, next };
}

async function measureUntraced(kind, count) {
  const relay = await startRelay(kind);
  const { child, next } = startDriver(kind, relay, count);
  const ready = await next('ready', 20000);
  const c0 = threadStats(child.pid);
  const r0 = threadStats(relay.proc.pid);
  const s0 = snmp();
  child.stdin.write('go\n');
  const done = await next('done', 120000);
  const s1 = snmp();
  const c1 = threadStats(child.pid);
  const r1 = threadStats(relay.proc.pid);
  child.stdin.write('bye\n');
  relay.proc.kill('SIGTERM');
  const groups = {
    'client JavaScript thread': statsDelta(c0, c1, (t) => t === child.pid),
    'client worker thread': statsDelta(c0, c1, (t) => ready.added.includes(t)),
    'client, other threads': statsDelta(c0, c1, (t) => t !== child.pid && !ready.added.includes(t)),
    relay: statsDelta(r0, r1, () => true),
  };
  if (kind === 'ws') delete groups['client worker thread'];
  return {
    kind, count, lost: done.lost, usPerRt: done.us / count, p50: done.p50, p99: done.p99,
    udp: (s1.UdpOutDatagrams - s0.UdpOutDatagrams) / count,
    tcp: (s1.TcpOutSegs - s0.TcpOutSegs) / count,
    groups: Object.fromEntries(Object.entries(groups).map(([k, g]) => [k, { cpuUs: g.cpu / 1e3 / count, wakes: g.wakes / count }])),
  };
}

function printUntraced(results) {
  const f = (v) => v.toFixed(2);
  console.log(`\nPer 64-byte round trip (one in flight, echoing relay, loopback), untraced, node ${process.version}, ` +
    `load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log('| link | thread | CPU µs | wake-ups |');
  console.log('|---|---|---:|---:|');
  for (const r of results)
    for (const [name, g] of Object.entries(r.groups)) console.log(`| ${r.kind} | ${name} | ${f(g.cpuUs)} | ${f(g.wakes)} |`);
  console.log('\n| link | round trips | not back | p50 µs | p99 µs | UDP datagrams on the wire | TCP segments |');
  console.log('|---|---:|---:|---:|---:|---:|---:|');
  for (const r of results)
    console.log(`| ${r.kind} | ${r.count} | ${r.lost} | ${f(r.p50)} | ${f(r.p99)} | ${f(r.udp)} | ${f(r.tcp)} |`);
}

async function measure(kind, count) {
  const relay = await startRelay(kind);
  const { child, next } = startDriver(kind, relay, count);
  const ready = await next('ready', 20000);
  const traceFile = path.join(os.tmpdir(), `rt-budget-${process.pid}-${kind}.txt`);
  // strace, not perf trace: perf drops events at these rates and says so
  // only sometimes; strace slows every call but misses none.
  const tracer = spawn('strace', ['-f', '-qq', '-o', traceFile, '-p', String(child.pid), '-p', String(relay.proc.pid)],
    { stdio: 'ignore' });
  procs.add(tracer);
  await sleep(1500); // strace attaches to every thread
  const s0 = snmp();
  child.stdin.write('go\n');
  const done = await next('done', 120000);
  const s1 = snmp();
  child.stdin.write('bye\n');
  // Read while the relay still runs: its forwarding threads end with it.
  const relayTids = new Set(tids(relay.proc.pid));
  tracer.kill('SIGINT');
  await new Promise((r) => { tracer.once('exit', r); setTimeout(r, 10000); });
  relay.proc.kill('SIGTERM');
  const calls = parseTrace(traceFile);
  fs.rmSync(traceFile, { force: true });
  const isRelay = (c) => relayTids.has(c.tid);
  const groups = {
    'client JavaScript thread (poll loop)': (c) => c.tid === child.pid,
    'client worker thread': (c) => ready.added.includes(c.tid),
    'client, other threads': (c) => c.tid !== child.pid && !ready.added.includes(c.tid) && !isRelay(c),
    relay: isRelay,
  };
  if (kind === 'ws') delete groups['client worker thread'];
  if (process.env.TOLVANE_BUDGET_DUMP) {
    // The worker's (or the JavaScript thread's) calls in order, for reading.
    const tid = kind === 'wt' ? ready.added[0] : child.pid;
    const seq = calls.filter((c) => c.tid === tid || isRelay(c)).slice(0, 400);
    fs.writeFileSync(`${process.env.TOLVANE_BUDGET_DUMP}.${kind}`,
      seq.map((c) => `${isRelay(c) ? 'relay ' : 'client'} ${c.name} = ${c.ret}`).join('\n') + '\n');
  }
  const out = { kind, count, lost: done.lost, usPerRt: done.us / count, groups: {} };
  for (const [name, pick] of Object.entries(groups)) {
    const mine = calls.filter(pick);
    const by = {};
    for (const c of mine) by[c.name] = (by[c.name] || 0) + 1;
    const sum = (names) => mine.filter((c) => names.includes(c.name) && c.ret > 0)
      .reduce((a, c) => a + (c.name.endsWith('mmsg') ? c.ret : 1), 0);
    out.groups[name] = {
      total: mine.length / count,
      by: Object.fromEntries(Object.entries(by).sort((a, b) => b[1] - a[1]).map(([k, v]) => [k, v / count])),
      waits: mine.filter((c) => c.name.startsWith('epoll_wait') || c.name === 'epoll_pwait').length / count,
      rearms: (by.timerfd_settime || 0) / count,
      sentPackets: sum(['sendmmsg', 'sendmsg', 'sendto']) / count,
      recvPackets: sum(['recvmmsg', 'recvmsg', 'recvfrom']) / count,
    };
  }
  out.udp = (s1.UdpOutDatagrams - s0.UdpOutDatagrams) / count;
  out.tcp = (s1.TcpOutSegs - s0.TcpOutSegs) / count;
  return out;
}

function print(results) {
  const f = (v) => (v === undefined ? '-' : v.toFixed(2));
  console.log(`\nPer 64-byte round trip (one in flight, echoing relay, loopback), node ${process.version}, ` +
    `load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}; counted under strace, which slows every call`);
  console.log('| link | thread | system calls | epoll waits | timerfd_settime | packets sent | packets received | top calls |');
  console.log('|---|---|---:|---:|---:|---:|---:|---|');
  for (const r of results) {
    for (const [name, g] of Object.entries(r.groups)) {
      const top = Object.entries(g.by).slice(0, 7).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ');
      console.log(`| ${r.kind} | ${name} | ${f(g.total)} | ${f(g.waits)} | ${f(g.rearms)} | ${f(g.sentPackets)} | ` +
        `${f(g.recvPackets)} | ${top} |`);
    }
  }
  console.log('\n| link | round trips | not back | µs per round trip (traced) | UDP datagrams on the wire | TCP segments |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const r of results) {
    console.log(`| ${r.kind} | ${r.count} | ${r.lost} | ${f(r.usPerRt)} | ${f(r.udp)} | ${f(r.tcp)} |`);
  }
}

async function main() {
  if (!process.env.TOLVANE_BUDGET_NETNS) {
    // Into a namespace of our own, loopback only: the packet counters are ours.
    const r = spawnSync('unshare', ['--net', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath,
      __filename, ...args], { stdio: 'inherit', env: { ...process.env, TOLVANE_BUDGET_NETNS: '1' }, timeout: 600000 });
    process.exit(r.status ?? 1);
  }
  const count = Number(opt('--round-trips', '3000'));
  const untraced = args.includes('--untraced');
  const results = [];
  for (const kind of opt('--links', 'wt,ws').split(',')) {
    process.stderr.write(`${kind}: ${count} round trips${untraced ? '' : ' under strace'}...\n`);
    results.push(untraced ? await measureUntraced(kind, count) : await measure(kind, count));
  }
  if (untraced) printUntraced(results);
  else print(results);
  setTimeout(() => process.exit(0), 100);
}

if (args[0] === '--driver') {
  driverMain(args[1], args[2], args[3] === '-' ? undefined : args[3], Number(args[4])).catch((e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  });
}
