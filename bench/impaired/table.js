#!/usr/bin/env node
'use strict';
// Prints the results of run.sh (one JSON line per probe) as markdown
// tables: the guests' TCP goodput of each of this package's links against
// the WebSocket link's (ratio) per congestion control and flow count; the
// latencies; and what the receiving guest saw.
const fs = require('node:fs');
const os = require('node:os');

const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(name) ? args[args.indexOf(name) + 1] : dflt);
const rows = fs.readFileSync(args[0], 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const names = {
  wt: 'this link, polled (tolvane-link)', ev: 'this link, events (tolvane-link/link)',
  base: 'baseline build, polled', 'base-ev': 'baseline build, events', ws: 'WebSocket link (ws)',
};

const uniq = (xs) => [...new Set(xs)];
const delays = uniq(rows.map((r) => r.delay));
const losses = uniq(rows.map((r) => r.loss));
const ccs = uniq(rows.map((r) => r.cc));
const links = uniq(rows.map((r) => r.link));
const ours = links.filter((l) => l !== 'ws');
const get = (delay, loss, cc, link, probe) =>
  rows.find((r) => r.delay === delay && r.loss === loss && r.cc === cc && r.link === link && r.probe === probe)?.r;

const f = (v, d = 1) => (v === null || v === undefined || Number.isNaN(v) ? '-' : Number(v).toFixed(d));
const errors = [];
const cell = (r, fn) => {
  if (!r) return '-';
  if (!r.error) return fn(r);
  if (!errors.includes(r.error)) errors.push(r.error);
  return `error ${errors.indexOf(r.error) + 1}`;
};
const mbps = (v) => (v >= 10 ? f(v, 0) : f(v, 1));
const table = (head, body) => {
  console.log(`| ${head.join(' | ')} |`);
  console.log(`|${head.map((_, i) => (i === 0 ? '---' : '---:')).join('|')}|`);
  for (const b of body) console.log(`| ${b.join(' | ')} |`);
  console.log('');
};

console.log(`Impaired path, node ${process.version}, ${os.cpus().length} CPUs, load ` +
  `${os.loadavg().map((l) => l.toFixed(1)).join(' ')}; added round trip +-5 % jitter, loss per direction; ` +
  `congestion control set in every namespace (the guests' TCP and the WebSocket link's own TCP); iperf3 ` +
  `${opt('--iperf-seconds')} s per run` +
  (opt('--relay-args') ? `; this link's relays with ${opt('--relay-args')}` : '') +
  (opt('--client-options') ? `; the events link's connect() with ${opt('--client-options')}` : '') + '\n');

// Goodput: one table per link of this package, each cell "ours / ws (ratio)".
const flowProbes = uniq(rows.map((r) => r.probe).filter((p) => /^iperf\d+$/.test(p)))
  .sort((a, b) => Number(a.slice(5)) - Number(b.slice(5)));
const goodputProbes = [...flowProbes, ...(rows.some((r) => r.probe === 'bidir') ? ['bidir'] : [])];
if (goodputProbes.length && links.includes('ws')) {
  for (const link of ours) {
    console.log(`Guest TCP goodput, Mbit/s: ${names[link] || link} / WebSocket link (ratio)`);
    const head = ['added RTT / loss each way'];
    for (const cc of ccs) {
      for (const p of goodputProbes) head.push(p === 'bidir' ? `${cc}, both ways` : `${cc}, ${p.slice(5)} flow${p === 'iperf1' ? '' : 's'}`);
    }
    const body = [];
    for (const delay of delays) {
      for (const loss of losses) {
        const line = [`${delay} ms / ${loss} %`];
        for (const cc of ccs) {
          for (const p of goodputProbes) {
            const a = get(delay, loss, cc, link, p);
            const w = get(delay, loss, cc, 'ws', p);
            line.push(a && w && !a.error && !w.error
              ? `${mbps(a.mbps)} / ${mbps(w.mbps)} (${f(w.mbps > 0 ? a.mbps / w.mbps : NaN, 2)})`
              : `${cell(a, (r) => mbps(r.mbps))} / ${cell(w, (r) => mbps(r.mbps))}`);
          }
        }
        body.push(line);
      }
    }
    table(head, body);
  }
}

// Latency: the 64-byte round trip on an idle path (the link's own probe),
// the guests' idle ping, and their ping during one bulk flow.
if (rows.some((r) => ['rtt', 'ping', 'iperf1'].includes(r.probe))) {
  console.log(`Latency, ms: 64-byte frames to an echoing relay at ${opt('--rtt-rate')}/s for ${opt('--seconds')} s ` +
    '(p50 / p99 / p99.9, and the share not back); the guests\' idle ping at 10/s (p50 / p99, lost %); ' +
    'their ping every 50 ms during one bulk flow (p50 / p99)');
  const body = [];
  for (const delay of delays) {
    for (const loss of losses) {
      for (const cc of ccs) {
        for (const link of links) {
          const rtt = get(delay, loss, cc, link, 'rtt');
          const ping = get(delay, loss, cc, link, 'ping');
          const load = get(delay, loss, cc, link, 'iperf1');
          body.push([`${delay} ms / ${loss} % / ${cc}`, names[link] || link,
            cell(rtt, (r) => `${f(r.p50, 1)} / ${f(r.p99, 1)} / ${f(r.p999, 1)}`),
            cell(rtt, (r) => f(r.sent ? (100 * r.lost) / r.sent : null, 2)),
            cell(ping, (r) => `${f(r.p50, 1)} / ${f(r.p99, 1)}`),
            cell(ping, (r) => f(r.lostPct, 1)),
            cell(load, (r) => `${f(r.loadPingP50, 1)} / ${f(r.loadPingP99, 1)}`)]);
        }
      }
    }
  }
  table(['added RTT / loss / cc', 'link', '64 B round trip', 'not back %', 'idle ping', 'ping lost %',
    'ping under load'], body);
}

// What the guests saw during the one bulk flow.
if (rows.some((r) => r.probe === 'iperf1')) {
  console.log('What the guests saw in the 1-flow run: B\'s segments queued out of order (of those received), ' +
    'A\'s reorderings detected, loss recoveries and retransmitted segments; numbered UDP datagrams A -> B at ' +
    '200/s (lost / reordered / duplicated); frames the relay dropped for a backed-up receiver, and the ' +
    'bridges\' refused sends over the whole session');
  const body = [];
  for (const delay of delays) {
    for (const loss of losses) {
      for (const cc of ccs) {
        for (const link of links) {
          const r1 = get(delay, loss, cc, link, 'iperf1');
          const refused = get(delay, loss, cc, link, 'refused');
          body.push([`${delay} ms / ${loss} % / ${cc}`, names[link] || link,
            cell(r1, (r) => `${r.ofoQueued} (${f(r.inSegs ? (100 * r.ofoQueued) / r.inSegs : null, 1)} %)`),
            cell(r1, (r) => `${r.reorderSeen} / ${r.lossRecoveries} / ${r.retransSegs}`),
            cell(r1, (r) => (r.udpSent === undefined ? '-' : `${r.udpLost} / ${r.udpReordered} / ${r.udpDuplicated}`)),
            cell(r1, (r) => String(r.relayDrops)),
            cell(refused, (r) => String(r.refused))]);
        }
      }
    }
  }
  table(['added RTT / loss / cc', 'link', 'B out of order', 'A reorder / recoveries / retransmits',
    'UDP lost / reordered / dup', 'relay drops', 'refused'], body);
}

// The 1514-byte delivery probe, when it ran.
if (rows.some((r) => r.probe === 'deliver')) {
  console.log(`1514-byte frames at ${opt('--deliver-rate')}/s offered for ${opt('--seconds')} s from one client ` +
    'through the relay\'s switch to another');
  const body = [];
  for (const delay of delays) {
    for (const loss of losses) {
      for (const cc of ccs) {
        for (const link of links) {
          const d = get(delay, loss, cc, link, 'deliver');
          body.push([`${delay} ms / ${loss} % / ${cc}`, names[link] || link, cell(d, (r) => f(r.deliveredFps, 0)),
            cell(d, (r) => f(r.lossPct, 2) + (r.corrupt || r.duplicate ? ` (${r.corrupt} corrupt, ${r.duplicate} dup)` : ''))]);
        }
      }
    }
  }
  table(['added RTT / loss / cc', 'link', 'delivered/s', 'loss %'], body);
}

errors.forEach((e, i) => console.log(`error ${i + 1}: ${e}`));
const reported = uniq(rows.map((r) => r.r && r.r.cc).filter(Boolean));
if (reported.length) console.log(`congestion control the guests' iperf3 reported: ${reported.join(', ')}`);
