#!/usr/bin/env node
'use strict';
// Prints the results of run.sh (one JSON line per probe) as one table.
const fs = require('node:fs');
const os = require('node:os');

const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(name) ? args[args.indexOf(name) + 1] : dflt);
const rows = fs.readFileSync(args[0], 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const names = { wt: 'WebTransport (tolvane)', base: 'WebTransport, baseline build', ws: 'WebSocket (ws)' };

const cases = [];
for (const r of rows) {
  let c = cases.find((x) => x.delay === r.delay && x.loss === r.loss && x.link === r.link);
  if (!c) cases.push((c = { delay: r.delay, loss: r.loss, link: r.link }));
  c[r.probe] = r.r;
}

const f = (v, d = 1) => (v === null || v === undefined || Number.isNaN(v) ? '-' : v.toFixed(d));
const errors = [];
const cell = (r, fn) => {
  if (!r) return '-';
  if (!r.error) return fn(r);
  if (!errors.includes(r.error)) errors.push(r.error);
  return `error ${errors.indexOf(r.error) + 1}`;
};
const head = ['delay ms', 'loss %', 'link', 'rtt p50 ms', 'p99', 'p99.9', 'rtt lost %',
  '1514 B delivered/s', '1514 B loss %', 'iperf3 Mbit/s', 'retransmits', 'refused / relay drops'];
const body = cases.map((c) => [
  String(c.delay),
  String(c.loss),
  names[c.link] || c.link,
  cell(c.rtt, (r) => f(r.p50, 2)),
  cell(c.rtt, (r) => f(r.p99, 2)),
  cell(c.rtt, (r) => f(r.p999, 2)),
  cell(c.rtt, (r) => f(r.sent ? (100 * r.lost) / r.sent : null, 2) + (r.refused ? ` (${r.refused} refused)` : '')),
  cell(c.deliver, (r) => f(r.deliveredFps, 0)),
  cell(c.deliver, (r) => f(r.lossPct, 2) + (r.refused ? ` (${r.refused} refused)` : '') +
    (r.corrupt || r.duplicate ? ` (${r.corrupt} corrupt, ${r.duplicate} dup)` : '')),
  cell(c.iperf, (r) => f(r.mbps, 2)),
  cell(c.iperf, (r) => String(r.retransmits)),
  cell(c.iperf, (r) => (r.refused === undefined ? '-' : `${r.refused} / ${r.relayDrops}`)),
]);
const widths = head.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
console.log('refused / relay drops: frames of the iperf3 transfer that the bridges\' send refused (full queue) and ' +
  'that the relay dropped for a backed-up receiver');
const line = (cells) => `| ${cells.map((x, i) => (i === 2 ? x.padEnd(widths[i]) : x.padStart(widths[i]))).join(' | ')} |`;
console.log(`\nImpaired path, node ${process.version}, ${os.cpus().length} CPUs, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
console.log(`delay = added round trip (+-5 % jitter), loss = per direction; rtt: 64-byte frames at ` +
  `${opt('--rtt-rate')}/s for ${opt('--seconds')} s to an echoing relay, percentiles over those back; ` +
  `1514 B: ${opt('--deliver-rate')}/s offered for ${opt('--seconds')} s through the switch; iperf3: ` +
  `${opt('--iperf-seconds')} s, inner TCP ${opt('--inner-cc')}, the WebSocket link's own TCP ${opt('--outer-cc')}`);
console.log(line(head));
console.log(`|${widths.map((w, i) => (i === 2 ? '-'.repeat(w + 2) : `${'-'.repeat(w + 1)}:`)).join('|')}|`);
for (const b of body) console.log(line(b));
errors.forEach((e, i) => console.log(`error ${i + 1}: ${e}`));
const ccs = [...new Set(cases.map((c) => c.iperf && c.iperf.cc).filter(Boolean))];
if (ccs.length) console.log(`inner TCP congestion control reported by iperf3: ${ccs.join(', ')}`);
