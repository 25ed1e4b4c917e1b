#!/usr/bin/env node
// The reference relay on 1, 2, 4 and 8 forwarding threads (--threads),
// beside the WebSocket relay of bench/ws_link, in one run. Many clients
// send frames at a fixed rate each, 64 and 1514 bytes alternating, through
// the switch to a peer, which sends its own back the same way (pairs within
// one load process); every tenth frame is a ping the peer answers with a
// pong, for the round trip; sessions start at spread phases. The rate per
// client steps up until more than 1 % of the frames offered are lost (not
// received within the drain time, or refused by a backed-up sender), then
// is refined between the last rate within 1 % and the first beyond.
//
// The WebTransport load is build/tolvane-relay-load (bench/relay_load.cpp):
// all sessions in one process on a few threads, so the relay, not its
// clients, runs out first. The WebSocket load is a few Node processes with
// many sockets each (Node's sockets are light already).
//
//   node bench/relay_threads.js [--quick] [--threads 1,2,4,8] [--clients 100,400] [--rates 100,200,...]
//                               [--seconds 4] [--drain 1.5] [--refine 2] [--load-threads 6] [--ws-processes 8]
//                               [--sessions-per-thread 0] [--no-ws] [--no-wt] [--json FILE] [--base-relay BIN]
//
// --base-relay adds the same runs with another relay binary (before/after a change), each beside the other.
// Reported per relay and client count: the frames forwarded per second at
// the highest rate within 1 % loss; at 100 frames/s per client the loss,
// round trip p50/p99, the relay's CPU (cores) and the load's; and at every
// step what the relay shed whole and counted (its --metrics: frames dropped
// as overloaded or backed up) beside what the kernel dropped from the
// relay's sockets (/proc/net/udp; and from all UDP sockets, the load's
// included: /proc/net/snmp), and how long the relay's threads waited
// for a core though runnable ("runq"). Cores are CPU seconds per second
// of sending (the load's and the threads' include the drain's work). The machine's cores are shared by the
// relay, the load and whatever else runs: read ratios within one run. Not a test.
'use strict';

const { fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { children, startServer, stopServer } = require('./lib/servers');
const { startRelayLoad, LOAD_BIN } = require('./lib/relay_load');

const ROOT = path.join(__dirname, '..');
const RELAY_BIN = process.env.TOLVANE_RELAY_BIN || path.join(ROOT, 'build', 'tolvane-relay');
const WS_RELAY = path.join(__dirname, 'ws_link', 'relay.js');
const TICK_MS = 1;
const ETHERTYPE = 0x88b5;
const [DATA, PING, PONG] = [1, 2, 3];
// A WebSocket sender refuses frames beyond this many bytes not yet written
// (as the link's send() refuses beyond its 4,096 waiting datagrams).
const WS_MAX_BUFFERED = 4096 * 1024;

function option(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
}
const list = (text) => text.split(',').map(Number);

// ---- WebSocket client process: the same frames, pairing, phases and pings as relay_load ----

async function wsClientProcess() {
  const { WsLink } = require('./ws_link/client');
  const clients = [];
  let step = 0;
  let counts = null;
  const fresh = () => ({ sent: 0, refused: 0, received: 0, late: 0, rtts: [] });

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
    if (f.readUInt32BE(15) !== step || !counts) {
      if (kind !== PONG) counts && ++counts.late;
      return;
    }
    if (kind === PONG) {
      counts.rtts.push((performance.now() - f.readDoubleBE(23)) * 1000);
      return;
    }
    ++counts.received;
    if (kind === PING) c.send(frame(f.subarray(6, 12), c.mac, PONG, 64, 0, f.readDoubleBE(23)));
  };

  process.on('message', async (m) => {
    if (m.op === 'connect') {
      const macOf = (i) => Buffer.from([0x02, 0, 0, (i >> 16) & 255, (i >> 8) & 255, i & 255]);
      const half = m.count / 2;
      for (let i = 0; i < m.count; ++i) {
        const link = await WsLink.connect(m.url);
        const c = { mac: macOf(m.macBase + i), peer: macOf(m.macBase + ((i + half) % m.count)), seq: 0, owed: 0, phase: i / m.count };
        c.send = (f) => {
          if (link.buffered() > WS_MAX_BUFFERED) return false;
          return link.send(f);
        };
        link.ws.removeAllListeners('message');
        link.ws.on('message', (data, isBinary) => isBinary && onFrame(c, data));
        c.close = () => link.shutdown();
        // Addressed to itself: the WebSocket relay learns the MAC, nothing is flooded.
        link.send(frame(c.mac, c.mac, DATA, 64, 0, 0));
        clients.push(c);
      }
      process.send({ op: 'connected' });
    } else if (m.op === 'prepare') {
      step = m.step;
      counts = fresh();
      for (const c of clients) {
        c.seq = 0;
        c.owed = c.phase;
      }
      process.send({ op: 'prepared' });
    } else if (m.op === 'run') {
      const cpu0 = process.cpuUsage();
      const start = performance.now();
      const endAt = start + m.seconds * 1000;
      let last = start;
      const tick = () => {
        const now = performance.now();
        if (now >= endAt) return;
        const owed = (m.rate * (now - last)) / 1000;
        last = now;
        for (const c of clients) {
          c.owed += owed;
          while (c.owed >= 1) {
            c.owed -= 1;
            const seq = c.seq++;
            const size = seq % 2 ? 1514 : 64;
            const kind = seq % 10 === 0 ? PING : DATA;
            if (c.send(frame(c.peer, c.mac, kind, size, seq, performance.now()))) ++counts.sent;
            else ++counts.refused;
          }
        }
        setTimeout(tick, TICK_MS);
      };
      tick();
      setTimeout(() => {
        const cpu = process.cpuUsage(cpu0);
        const result = { op: 'result', ...counts, cpuSeconds: (cpu.user + cpu.system) / 1e6 };
        counts = null;
        step = 0;
        process.send(result);
      }, (m.seconds + m.drain) * 1000);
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

// Seconds the process's threads spent runnable but waiting for a core
// (/proc/PID/task/TID/schedstat): how much the machine's other work held it back.
function runQueueSeconds(pid) {
  let waited = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try { waited += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[1]) / 1e9; } catch { /* gone */ }
  }
  return waited;
}

// Datagrams the kernel dropped from full receive buffers of sockets bound to `port`.
function kernelDrops(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  let drops = 0;
  for (const file of ['/proc/net/udp', '/proc/net/udp6']) {
    let text = '';
    try { text = fs.readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 12 && f[1].endsWith(`:${hexPort}`)) drops += Number(f[12]);
    }
  }
  return drops;
}

// Datagrams the kernel dropped from any full UDP receive buffer of this
// network namespace (the load's sockets, the relay's, anyone else's).
function udpReceiveBufferErrors() {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/);
  return Number(lines[1].split(/\s+/)[names.indexOf('RcvbufErrors')]);
}

function getMetrics(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        const samples = {};
        for (const line of body.split('\n')) {
          if (!line || line.startsWith('#')) continue;
          const space = line.lastIndexOf(' ');
          samples[line.slice(0, space)] = Number(line.slice(space + 1));
        }
        resolve(samples);
      });
    }).on('error', reject);
  });
}

function relayCounts(samples) {
  const dropped = (reason) => samples[`tolvane_relay_frames_dropped_total{reason="${reason}"}`] || 0;
  const busy = Object.entries(samples)
    .filter(([k]) => k.startsWith('tolvane_relay_thread_busy_seconds_total{'))
    .map(([, v]) => v);
  return {
    forwarded: samples.tolvane_relay_frames_forwarded_total || 0,
    overloaded: dropped('overloaded'),
    backedUp: dropped('backed_up'),
    incomplete: dropped('incomplete'),
    // The relay's own count of the same (newer relays): see the kernel drops column.
    socketDrops: samples.tolvane_relay_socket_receive_drops_total,
    busy,
  };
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

// The WebTransport load: one relay_load process.
async function wtLoad(server, clientCount, settings) {
  const load = startRelayLoad(`https://${server.host}:${server.port}/`, server.hash, {
    sessions: clientCount,
    threads: settings.loadThreads,
    maxSeconds: 1800,
  });
  await load.waitUp(120000);
  return {
    pid: load.proc.pid,
    async step(step, rate, seconds, drain) {
      const r = await load.run(step, rate, seconds, drain);
      return { sent: r.sent, refused: r.refused, received: r.received, late: r.late, outOfOrder: r.outOfOrder,
        duplicates: r.duplicates, p50: r.rttP50Us / 1000, p99: r.rttP99Us / 1000, loadCpu: r.cpuSeconds };
    },
    close: () => load.stop(),
  };
}

// The WebSocket load: Node processes with many sockets each.
async function wsLoad(server, clientCount, settings) {
  const processes = Math.min(settings.wsProcesses, clientCount / 2);
  const procs = [];
  for (let p = 0; p < processes; ++p) {
    const proc = fork(__filename, ['--ws-client-process'], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
    children.add(proc);
    procs.push(proc);
  }
  // Even shares, so each process pairs its own clients.
  const shares = procs.map((_, p) => 2 * (Math.floor(clientCount / 2 / processes) + (p < (clientCount / 2) % processes ? 1 : 0)));
  let macBase = 1;
  await Promise.all(procs.map((proc, p) => {
    const message = { op: 'connect', url: `ws://${server.host}:${server.port}/`, count: shares[p], macBase };
    macBase += shares[p];
    return ask(proc, message, 'connected');
  }));
  return {
    async step(step, rate, seconds, drain) {
      await Promise.all(procs.map((proc) => ask(proc, { op: 'prepare', step }, 'prepared')));
      const results = await Promise.all(procs.map((proc) => ask(proc, { op: 'run', rate, seconds, drain }, 'result')));
      const sum = (key) => results.reduce((a, r) => a + r[key], 0);
      const rtts = results.flatMap((r) => r.rtts).sort((a, b) => a - b);
      return { sent: sum('sent'), refused: sum('refused'), received: sum('received'), late: sum('late'),
        p50: percentile(rtts, 50) / 1000, p99: percentile(rtts, 99) / 1000, loadCpu: sum('cpuSeconds') };
    },
    close: () => Promise.all(procs.map((proc) => new Promise((resolve) => { proc.once('exit', resolve); proc.send({ op: 'close' }); }))),
  };
}

async function measure(link, clientCount, settings) {
  const server =
    link.kind === 'ws'
      ? await startServer(process.execPath, [WS_RELAY, '--listen', '127.0.0.1:0'])
      : await startServer(link.bin || RELAY_BIN, [
          '--listen', '127.0.0.1:0', '--threads', String(link.threads),
          '--sessions-per-thread', String(settings.sessionsPerThread), '--handshake-rate', '0',
          '--max-sessions', String(clientCount + 16), '--pool-size', String(clientCount + 16),
          '--session-timeout', '120', '--metrics', '127.0.0.1:0',
        ], { timeoutMs: 20000 });
  const load = link.kind === 'ws' ? await wsLoad(server, clientCount, settings) : await wtLoad(server, clientCount, settings);
  const rows = [];
  let step = 0;
  const runRate = async (rate) => {
    ++step;
    const dropsBefore = kernelDrops(server.port);
    const allDropsBefore = udpReceiveBufferErrors();
    const before = server.metrics ? relayCounts(await getMetrics(server.metrics)) : null;
    // The relay's CPU over the seconds the load sends, not the drain after.
    const cpuBefore = cpuSeconds(server.proc.pid);
    const waitBefore = runQueueSeconds(server.proc.pid);
    let cpuSending = 0;
    let waitSending = 0;
    const sampler = setTimeout(() => {
      cpuSending = cpuSeconds(server.proc.pid) - cpuBefore;
      waitSending = runQueueSeconds(server.proc.pid) - waitBefore;
    }, settings.seconds * 1000);
    const r = await load.step(step, rate, settings.seconds, settings.drain);
    clearTimeout(sampler);
    const sending = settings.seconds;
    const after = server.metrics ? relayCounts(await getMetrics(server.metrics)) : null;
    const offered = r.sent + r.refused;
    const row = {
      rate,
      offeredPerSecond: offered / settings.seconds,
      forwardedPerSecond: r.received / settings.seconds,
      loss: offered ? 1 - r.received / offered : 0,
      refused: r.refused,
      late: r.late,
      p50: r.p50,
      p99: r.p99,
      relayCores: cpuSending / sending,
      relayWaitCores: waitSending / sending,
      loadCores: r.loadCpu / sending,
      kernelDrops: kernelDrops(server.port) - dropsBefore,
      allKernelDrops: udpReceiveBufferErrors() - allDropsBefore,
    };
    if (before && after) {
      row.shedOverloaded = after.overloaded - before.overloaded;
      row.shedBackedUp = after.backedUp - before.backedUp;
      row.incomplete = after.incomplete - before.incomplete;
      if (after.socketDrops !== undefined) row.relayCountedDrops = after.socketDrops - before.socketDrops;
      row.threadCores = after.busy.map((b, i) => +((b - (before.busy[i] || 0)) / sending).toFixed(2));
    }
    rows.push(row);
    console.log(JSON.stringify({ relay: link.name, clients: clientCount, ...row }));
    return row;
  };
  let good = null;
  let bad = null;
  for (const rate of settings.rates) {
    const row = await runRate(rate);
    if (row.loss > 0.01) { bad = rate; break; }
    good = rate;
  }
  // Refine between the last rate within 1 % and the first beyond it.
  for (let i = 0; i < settings.refine && good !== null && bad !== null; ++i) {
    const mid = Math.round(Math.sqrt(good * bad));
    if (mid <= good || mid >= bad) break;
    const row = await runRate(mid);
    if (row.loss > 0.01) bad = mid;
    else good = mid;
  }
  await load.close();
  await stopServer(server);
  return rows;
}

function fmt(x, digits = 2) {
  return Number.isFinite(x) ? x.toFixed(digits) : '-';
}

async function main() {
  const quick = process.argv.includes('--quick');
  const threads = list(option('--threads', '1,2,4,8'));
  const clientCounts = list(option('--clients', '100,400'));
  const settings = {
    rates: list(option('--rates', quick ? '100,400,1600' : '100,200,400,800,1600,3200')),
    seconds: Number(option('--seconds', quick ? '2' : '4')),
    drain: Number(option('--drain', '1.5')),
    refine: Number(option('--refine', quick ? '1' : '2')),
    loadThreads: Number(option('--load-threads', '6')),
    wsProcesses: Number(option('--ws-processes', '8')),
    sessionsPerThread: Number(option('--sessions-per-thread', '0')),
  };
  if (clientCounts.some((n) => n % 2 || n < 2 || n > 1000)) throw new Error('--clients: even counts from 2 to 1000');
  if (!fs.existsSync(LOAD_BIN)) throw new Error(`${LOAD_BIN} is not built (cmake --build build)`);
  const links = [];
  const baseBin = option('--base-relay', null);
  if (!process.argv.includes('--no-wt')) {
    for (const n of threads) {
      if (baseBin) links.push({ name: `base wt --threads ${n}`, kind: 'wt', threads: n, bin: baseBin });
      links.push({ name: `wt --threads ${n}`, kind: 'wt', threads: n });
    }
  }
  if (!process.argv.includes('--no-ws')) links.push({ name: 'ws (bench/ws_link)', kind: 'ws' });

  console.log(`relay_threads: ${settings.seconds} s per rate (+${settings.drain} s drain), rates ${settings.rates.join(',')} frames/s per client` +
    ` (refined ${settings.refine}x), WebTransport load: relay_load on ${settings.loadThreads} threads, WebSocket load: ${settings.wsProcesses} Node processes,` +
    ` --sessions-per-thread ${settings.sessionsPerThread}, ${os.cpus().length} cores shared, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  const table = [];
  const curve = [];
  for (const clientCount of clientCounts) {
    for (const link of links) {
      const rows = await measure(link, clientCount, settings);
      const within = rows.filter((r) => r.loss <= 0.01).sort((a, b) => a.rate - b.rate);
      const best = within.length ? within[within.length - 1] : null;
      const base = rows[0];
      const lossy = rows.filter((r) => r.loss > 0.01);
      table.push({
        relay: link.name,
        clients: clientCount,
        'fwd/s at <=1% loss': best ? Math.round(best.forwardedPerSecond) : 0,
        'at rate/client': best ? best.rate : '-',
        [`loss @${base.rate}/s`]: `${(base.loss * 100).toFixed(2)} %`,
        'rtt p50 ms': fmt(base.p50),
        'rtt p99 ms': fmt(base.p99),
        [`relay cores @${base.rate}/s`]: fmt(base.relayCores),
        'relay cores at best': best ? fmt(best.relayCores) : '-',
        'load cores at best': best ? fmt(best.loadCores) : '-',
        'shed / kernel-dropped beyond': lossy.length
          ? `${(lossy[0].shedOverloaded ?? 0) + (lossy[0].shedBackedUp ?? 0)} / ${lossy[0].kernelDrops}` : '-',
      });
      for (const r of [...rows].sort((a, b) => a.rate - b.rate)) {
        curve.push({
          relay: link.name,
          clients: clientCount,
          rate: r.rate,
          'offered/s': Math.round(r.offeredPerSecond),
          'fwd/s': Math.round(r.forwardedPerSecond),
          loss: `${(r.loss * 100).toFixed(2)} %`,
          'p50 ms': fmt(r.p50),
          'p99 ms': fmt(r.p99),
          'relay cores': fmt(r.relayCores),
          'relay runq': fmt(r.relayWaitCores),
          'load cores': fmt(r.loadCores),
          shed: r.shedOverloaded === undefined ? '-' : `${r.shedOverloaded} ovl + ${r.shedBackedUp} bku`,
          'kernel drops relay/all (relay counted)': `${r.kernelDrops}/${r.allKernelDrops} (${r.relayCountedDrops ?? '-'})`,
          threads: r.threadCores ? r.threadCores.join(' ') : '-',
        });
      }
    }
  }
  console.log('\nThe curve (every step):');
  console.table(curve);
  console.log('\nSummary:');
  console.table(table);
  const jsonFile = option('--json', null);
  if (jsonFile) fs.writeFileSync(jsonFile, JSON.stringify({ settings, table, curve }, null, 1));
}

if (process.argv.includes('--ws-client-process')) {
  wsClientProcess();
} else {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
