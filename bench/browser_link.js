#!/usr/bin/env node
'use strict';
// The link from a web page: round trips of 64-byte frames, one in flight,
// between a page's tolvane-link/browser and a Node link (tolvane-link/link)
// through the relay's switch, beside a WebSocket from the same page to the
// WebSocket link's relay (bench/ws_link, switch mode) and a Node WebSocket
// peer, in the same run. The Node peers send every frame straight back. CPU
// per frame is the browser's whole process group (every process it forked:
// the page's renderer, the network service) from /proc, over the frames.
// Runs the browsers, as the interop tests do, only in a private network
// namespace with loopback alone.
//
//   node bench/browser_link.js [--frames 2000] [--browsers chromium,firefox] [--runs 1]
const path = require('node:path');
const fs = require('node:fs');
const { parseArgs } = require('node:util');

const ROOT = path.join(__dirname, '..');
const { runIsolated } = require(path.join(ROOT, 'tests', 'interop', 'lib', 'netns'));

// The run inside the namespace is this file again, without the arguments:
// they travel in the environment.
const ARGS_ENV = 'TOLVANE_BROWSER_BENCH_ARGS';
if (process.env[ARGS_ENV] === undefined) process.env[ARGS_ENV] = JSON.stringify(process.argv.slice(2));
const { values: opts } = parseArgs({
  args: JSON.parse(process.env[ARGS_ENV]),
  options: {
    frames: { type: 'string', default: '2000' },
    browsers: { type: 'string', default: 'chromium,firefox' },
    runs: { type: 'string', default: '1' },
  },
});

const mode = runIsolated(__filename, { timeoutMs: 600000 });
if (mode.skip) {
  console.error(`browser_link: ${mode.skip}`);
  process.exit(1);
}
if (mode.isolated) main().catch((err) => {
  console.error(err);
  process.exit(1);
});

const CLOCK_TICKS = 100;
// CPU ms of every process in the process group `pgid`.
function groupCpuMs(pgid) {
  let ticks = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(f[2]) === pgid) ticks += Number(f[11]) + Number(f[12]);
    } catch {
      // gone meanwhile
    }
  }
  return (ticks * 1000) / CLOCK_TICKS;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const us = (ms) => `${Math.round(ms * 1000)} µs`;

// A peer that sends every frame addressed to it back to its source.
const swapped = (frame) => {
  const back = Buffer.from(frame);
  frame.copy(back, 0, 6, 12);
  frame.copy(back, 6, 0, 6);
  return back;
};

async function main() {
  const { startServer, stopServer } = require('./lib/servers');
  const { PageServer } = require(path.join(ROOT, 'tests', 'interop', 'lib', 'page_server'));
  const { connect } = require(path.join(ROOT, 'link.js'));
  const { WsLink } = require('./ws_link/client');
  const launchers = {
    chromium: () => require(path.join(ROOT, 'tests', 'interop', 'lib', 'chromium')).launchChromium,
    firefox: () => require(path.join(ROOT, 'tests', 'interop', 'lib', 'firefox')).launchFirefox,
  };
  const frames = Number(opts.frames);

  const wt = await startServer(path.join(ROOT, 'build', 'tolvane-relay'), ['--listen', '127.0.0.1:0']);
  const ws = await startServer(process.execPath, [path.join(__dirname, 'ws_link', 'relay.js'), '--listen', '127.0.0.1:0']);
  const wtUrl = `https://127.0.0.1:${wt.port}/`;
  const peerMac = '525400cc0001';
  const wtPeer = connect(wtUrl, { mac: peerMac.match(/../g).join(':'), serverCertificateHashes: [{ algorithm: 'sha-256', value: wt.hash }] });
  wtPeer.on('frame', (f) => wtPeer.send(swapped(f)));
  await wtPeer.ready;
  const wsPeer = await WsLink.connect(`ws://127.0.0.1:${ws.port}/`);
  const wsPeerMac = '525400cc0002';
  // The WebSocket relay's switch learns a MAC from the frames it sees.
  const hello = Buffer.alloc(60, 0);
  hello.fill(0xff, 0, 6);
  Buffer.from(wsPeerMac, 'hex').copy(hello, 6);
  wsPeer.send(hello);
  wsPeer.ws.on('message', (data) => wsPeer.send(swapped(Buffer.from(data))));

  const rows = [];
  for (const name of opts.browsers.split(',')) {
    const server = await new PageServer({ crossOriginIsolated: true }).listen();
    const browser = launchers[name]()(server.url, { lifetimeS: 300 });
    try {
      const first = await server.attach(40000);
      if (!first.value.crossOriginIsolated) console.error(`${name}: the page is not cross-origin isolated; performance.now() is coarse`);
      for (let run = 0; run < Number(opts.runs); run++) {
        for (const kind of ['wt', 'ws']) {
          const cpuBefore = groupCpuMs(browser.pgid);
          const r = await server.call('roundTrips', {
            kind,
            url: kind === 'wt' ? wtUrl : `ws://127.0.0.1:${ws.port}/`,
            hashHex: wt.hash,
            selfMacHex: kind === 'wt' ? '525400dd0001' : '525400dd0002',
            peerMacHex: kind === 'wt' ? peerMac : wsPeerMac,
            count: frames,
          }, { timeoutMs: frames * 1000 + 60000 });
          const cpu = groupCpuMs(browser.pgid) - cpuBefore;
          const wallMs = r.elapsedMs;
          // The same browser idle for as long: what it spends anyway.
          const idleBefore = groupCpuMs(browser.pgid);
          await new Promise((resolve) => setTimeout(resolve, wallMs));
          const idle = groupCpuMs(browser.pgid) - idleBefore;
          const sorted = r.times.sort((a, b) => a - b);
          rows.push({
            browser: name,
            link: kind === 'wt' ? 'tolvane-link/browser → relay switch → Node link' : 'WebSocket → ws_link relay switch → Node ws',
            p50: quantile(sorted, 0.5), p99: quantile(sorted, 0.99), lost: r.lost,
            // Warm-up frames included in the CPU: 200 of them.
            cpuPerFrameUs: (cpu * 1000) / (frames + 200),
            idlePerFrameUs: (idle * 1000) / (frames + 200),
          });
        }
      }
    } finally {
      await server.close();
      await browser.close();
      browser.removeProfile();
    }
  }
  await wtPeer.close();
  wsPeer.shutdown();
  await stopServer(wt);
  await stopServer(ws);

  console.log(`\nround trip of a 64-byte frame, page <-> Node peer through the switch, one in flight, ${frames} frames\n`);
  console.log('| browser | link | p50 | p99 | lost | browser CPU per round trip | of which idle |');
  console.log('|---|---|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    console.log(`| ${r.browser} | ${r.link} | ${us(r.p50)} | ${us(r.p99)} | ${r.lost} | ${Math.round(r.cpuPerFrameUs)} µs | ${Math.round(r.idlePerFrameUs)} µs |`);
  }
}
