#!/usr/bin/env node
'use strict';
// What many idle sessions cost a relay, beside the WebSocket relay in the
// same run: the relay's memory per registered idle session, its CPU per
// handshake (session set-up, registration included) and, for the WebSocket
// relay, per connection; and the round trip of a few active sessions
// before and after the idle ones came up.
//
//   node bench/idle_sessions.js [--sessions 10000] [--active 400] [--threads 1]
//        [--relay-cpus 13] [--load-cpus 14] [--base-relay BIN] [--no-ws]
//
// Idle sessions come up in load processes of 1,000 sessions each
// (build/tolvane-relay-load), one process after another so that the load's
// own handshakes do not time out on a small machine; each sends its
// Heartbeat as the link does and nothing else. CPU figures are the relay
// process's own (user + system, from /proc), so the load's CPU does not
// count; with --relay-cpus the relay is pinned, and handshakes per second
// per core is sessions divided by the relay's CPU seconds.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, stopServer, children } = require('./lib/servers');
const { startRelayLoad } = require('./lib/relay_load');

const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const sessions = Number(opt('--sessions', '10000'));
const active = Number(opt('--active', '400'));
const threads = opt('--threads', '1');
const relayCpus = opt('--relay-cpus', null);
const loadCpus = opt('--load-cpus', null);
const baseRelay = opt('--base-relay', null);
const withWs = !argv.includes('--no-ws');
const PER_PROCESS = 1000;
const RELAY_BIN = path.join(__dirname, '..', 'build', 'tolvane-relay');
const WS_RELAY = path.join(__dirname, 'ws_link', 'relay.js');
const CLK_TCK = 100;

if (sessions % PER_PROCESS !== 0 || active % 2 !== 0) {
  console.error(`--sessions must be a multiple of ${PER_PROCESS} and --active even`);
  process.exit(2);
}

function procStats(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpuSeconds = (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
  const rss = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return { cpuSeconds, rssKb: Number(rss[1]) };
}

function pinned(cpus, cmd, args) {
  return cpus ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args];
}

async function activeRoundTrip(load, step) {
  const r = await load.run(step, 100, 4, 1.5);
  return `${(r.rttP50Us / 1000).toFixed(2)} / ${(r.rttP99Us / 1000).toFixed(2)}`;
}

async function measureRelay(label, bin) {
  const [cmd, args] = pinned(relayCpus, bin, ['--listen', '127.0.0.1:0', '--threads', threads,
    '--max-sessions', String(sessions + active + 16), '--pool-size', '65000', '--handshake-rate', '0',
    '--session-timeout', '600']);
  const relay = await startServer(cmd, args);
  const url = `https://${relay.host}:${relay.port}/`;
  const pid = relay.proc.pid;  // taskset runs the relay in its own process
  const loads = [];
  try {
    const activeLoad = startRelayLoad(url, relay.hash, { sessions: active, macBase: 1, maxSeconds: 900, cpus: loadCpus });
    loads.push(activeLoad);
    await activeLoad.waitUp(60000);
    const rttAlone = await activeRoundTrip(activeLoad, 1);
    const before = procStats(pid);
    const started = process.hrtime.bigint();
    for (let i = 0; i < sessions / PER_PROCESS; i++) {
      const load = startRelayLoad(url, relay.hash, {
        sessions: PER_PROCESS, macBase: 100000 + i * PER_PROCESS, maxSeconds: 900, cpus: loadCpus,
      });
      loads.push(load);
      await load.waitUp(120000);
    }
    const wall = Number(process.hrtime.bigint() - started) / 1e9;
    const after = procStats(pid);
    await new Promise((r) => setTimeout(r, 2000));
    const settled = procStats(pid);
    const rttWithIdle = await activeRoundTrip(activeLoad, 2);
    const cpu = after.cpuSeconds - before.cpuSeconds;
    return {
      label, sessions, wall,
      perSessionKb: ((settled.rssKb - before.rssKb) * 1024) / sessions / 1000,
      rssMb: settled.rssKb / 1024,
      cpuMsPerSetup: (cpu * 1000) / sessions,
      setupsPerCoreSecond: sessions / cpu,
      rttAlone, rttWithIdle,
    };
  } finally {
    for (const load of loads) await load.stop();
    await stopServer(relay);
  }
}

// The WebSocket relay: as many connections, opened by a child Node process
// in batches of 100, each sending one frame so the switch learns its MAC,
// as a link that has just come up does.
async function measureWs() {
  const [cmd, args] = pinned(relayCpus, process.execPath, [WS_RELAY, '--listen', '127.0.0.1:0']);
  const relay = await startServer(cmd, args);
  const pid = relay.proc.pid;
  const script = `
    const WebSocket = require(${JSON.stringify(require.resolve('ws'))});
    const url = process.argv[1]; const count = Number(process.argv[2]); const sockets = [];
    function open(i) {
      return new Promise((resolve, reject) => {
        const ws = new WebSocket(url, { perMessageDeflate: false });
        ws.on('open', () => {
          // Addressed to itself: the switch learns its MAC and floods nothing.
          const frame = Buffer.alloc(64); frame.writeUInt16BE(0x0200, 6); frame.writeUInt32BE(i, 8);
          frame.copy(frame, 0, 6, 12);
          ws.send(frame); sockets.push(ws); resolve();
        });
        ws.on('error', reject);
      });
    }
    (async () => {
      for (let i = 0; i < count; i += 100) {
        const batch = [];
        for (let j = i; j < Math.min(count, i + 100); j++) batch.push(open(j));
        await Promise.all(batch);
      }
      console.log('up ' + sockets.length);
    })().catch((e) => { console.log('failed ' + e.message); process.exit(1); });
    process.stdin.on('end', () => process.exit(0)); process.stdin.resume();`;
  const [lcmd, largs] = pinned(loadCpus, process.execPath, ['-e', script, `ws://${relay.host}:${relay.port}`, String(sessions)]);
  const before = procStats(pid);
  const started = process.hrtime.bigint();
  const client = spawn(lcmd, largs, { stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(client);
  const line = await new Promise((resolve) => {
    let text = '';
    client.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    client.on('exit', () => resolve(text.trim() || 'exited'));
  });
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const after = procStats(pid);
  await new Promise((r) => setTimeout(r, 2000));
  const settled = procStats(pid);
  client.stdin.end();
  await stopServer(relay);
  if (!line.startsWith('up ')) throw new Error(`WebSocket connections: ${line}`);
  const cpu = after.cpuSeconds - before.cpuSeconds;
  return {
    label: 'WebSocket relay', sessions, wall,
    perSessionKb: ((settled.rssKb - before.rssKb) * 1024) / sessions / 1000,
    rssMb: settled.rssKb / 1024,
    cpuMsPerSetup: (cpu * 1000) / sessions,
    setupsPerCoreSecond: sessions / cpu,
    rttAlone: '', rttWithIdle: '',
  };
}

(async () => {
  const rows = [];
  rows.push(await measureRelay('this relay', RELAY_BIN));
  if (baseRelay) rows.push(await measureRelay(`base (${baseRelay})`, baseRelay));
  if (withWs) rows.push(await measureWs());
  console.log(`\n${sessions} idle sessions (+ ${active} active at 100 frames/s for the round trip), relay --threads ${threads}` +
    `${relayCpus ? ` on CPU ${relayCpus}` : ''}, load${loadCpus ? ` on CPU ${loadCpus}` : ''}; node ${process.version}\n`);
  console.log('| relay | idle sessions | set-up wall s | relay CPU ms per set-up | set-ups per core-second | RSS MB | kB per idle session | active RTT p50 / p99 ms alone | with the idle ones |');
  console.log('|---|---:|---:|---:|---:|---:|---:|---|---|');
  for (const r of rows) {
    console.log(`| ${r.label} | ${r.sessions} | ${r.wall.toFixed(1)} | ${r.cpuMsPerSetup.toFixed(3)} | ${r.setupsPerCoreSecond.toFixed(0)} | ` +
      `${r.rssMb.toFixed(1)} | ${r.perSessionKb.toFixed(1)} | ${r.rttAlone} | ${r.rttWithIdle} |`);
  }
  process.exit(0);
})().catch((err) => {
  console.error(err.stack || String(err));
  process.exit(1);
});
