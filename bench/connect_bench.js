#!/usr/bin/env node
'use strict';
// Connect benchmark: how long a new link takes until it can carry frames,
// for the WebTransport link beside the WebSocket link (bench/ws_link) in one
// run, on loopback. Prints a table; asserts nothing.
//
//   node bench/connect_bench.js [--connects 50]
//
//   WebTransport, polled   `new WebTransportClient` until status() is
//                          Connected (session up and registered), polled from
//                          a setImmediate loop as an application would
//   WebTransport, events   `connect()` of tolvane-link/link until `ready`
//                          resolves (session up and registered)
//   WebSocket              `new WebSocket` until its 'open' event
//
// Connects run one after another, the three kinds taking turns, so a change
// in the machine's load touches all of them alike; each link is closed before
// the next one starts.
// TOLVANE_ADDON and TOLVANE_RELAY_BIN choose another build (to compare one
// with another in the same run of the machine).
const path = require('node:path');


const ROOT = path.resolve(__dirname, '..');
const ADDON = process.env.TOLVANE_ADDON || ROOT;
const RELAY_BIN = process.env.TOLVANE_RELAY_BIN || path.join(ROOT, 'build', 'tolvane-relay');
const WS_RELAY = path.join(__dirname, 'ws_link', 'relay.js');
const CONNECT_TIMEOUT_MS = 10000;

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

const { startServer, stopServer } = require('./lib/servers');

const tick = () => new Promise((r) => setImmediate(r));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function connectWebTransport(server) {
  const { WebTransportClient, ConnectionStatus } = require(ADDON);
  const started = process.hrtime.bigint();
  const client = new WebTransportClient(`https://${server.host}:${server.port}/`, server.hash);
  try {
    while (client.status() !== ConnectionStatus.Connected) {
      if (Number(process.hrtime.bigint() - started) / 1e6 > CONNECT_TIMEOUT_MS)
        throw new Error(`WebTransport client did not connect (status ${client.status()})`);
      await tick();
    }
    return Number(process.hrtime.bigint() - started) / 1e6;
  } finally {
    client.shutdown();
  }
}

async function connectLink(server) {
  const { connect } = require(path.join(ADDON, 'link'));
  const started = process.hrtime.bigint();
  const link = connect(`https://${server.host}:${server.port}/`, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: server.hash }],
  });
  const timer = setTimeout(() => link.close(), CONNECT_TIMEOUT_MS);
  try {
    await link.ready;
    return Number(process.hrtime.bigint() - started) / 1e6;
  } finally {
    clearTimeout(timer);
    await link.close();
  }
}

async function connectWebSocket(server) {
  const WebSocket = require('ws');
  const started = process.hrtime.bigint();
  const ws = new WebSocket(`ws://${server.host}:${server.port}/`, { perMessageDeflate: false });
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('WebSocket connect timed out')), CONNECT_TIMEOUT_MS);
      ws.once('open', () => { clearTimeout(timer); resolve(); });
      ws.once('error', (err) => { clearTimeout(timer); reject(err); });
    });
    return Number(process.hrtime.bigint() - started) / 1e6;
  } finally {
    ws.close();
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * (sorted.length - 1)))];
}

function summary(times) {
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 0.5), p90: percentile(times, 0.9), min: times[0], max: times[times.length - 1] };
}

// kinds: [name, connect, server]; returns [name, summary] in the same order.
async function measure(kinds, count) {
  const times = kinds.map(() => []);
  for (let i = 0; i < count; i++) {
    for (const [k, [, connect, server]] of kinds.entries()) {
      times[k].push(await connect(server));
      await sleep(20); // let the closed link's teardown finish off the clock
    }
  }
  return kinds.map(([name], k) => [name, summary(times[k])]);
}

async function main() {
  const count = option('--connects', 50);
  const wt = await startServer(RELAY_BIN, ['--listen', '127.0.0.1:0']);
  const ws = await startServer(process.execPath, [WS_RELAY, '--listen', '127.0.0.1:0']);
  try {
    // One warm-up each: the first connect of a process loads code and the trust set-up.
    await connectWebTransport(wt);
    await connectLink(wt);
    await connectWebSocket(ws);
    const rows = await measure([
      ['WebTransport link, polled (tolvane-link)', connectWebTransport, wt],
      ['WebTransport link, events (tolvane-link/link)', connectLink, wt],
      ['WebSocket link (ws)', connectWebSocket, ws],
    ], count);
    const ms = (v) => `${v.toFixed(2)} ms`;
    console.log(`\nconnect time, ${count} connects each, loopback (addon ${ADDON})\n`);
    console.log('| link | p50 | p90 | min | max |');
    console.log('|---|---:|---:|---:|---:|');
    for (const [name, r] of rows) console.log(`| ${name} | ${ms(r.p50)} | ${ms(r.p90)} | ${ms(r.min)} | ${ms(r.max)} |`);
    const wsP50 = rows[2][1].p50;
    console.log(`\np50 / WebSocket p50: polled ${(rows[0][1].p50 / wsP50).toFixed(1)}x, ` +
                `events ${(rows[1][1].p50 / wsP50).toFixed(1)}x`);
  } finally {
    await stopServer(wt);
    await stopServer(ws);
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
