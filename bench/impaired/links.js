'use strict';
// Opens either link behind one polling surface (send, recv, recvAll,
// shutdown) so every probe drives both the same way. Each open is bounded:
// a path that never lets the session up rejects instead of hanging.
const path = require('node:path');
const { WsLink } = require('../ws_link/client');

const ROOT = path.resolve(__dirname, '..', '..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let nextWsMac = 1;

async function openLink(kind, url, hash, { timeoutMs = 20000 } = {}) {
  if (kind === 'wt' || kind === 'base') {
    // `base`: the same link from another build, to compare two builds in one run.
    const addon = kind === 'base' ? process.env.TOLVANE_BASELINE_ADDON : process.env.TOLVANE_ADDON || ROOT;
    const { WebTransportClient } = require(addon);
    const link = new WebTransportClient(url, hash);
    const deadline = Date.now() + timeoutMs;
    while (link.status() !== 2) {
      if (Date.now() > deadline) {
        link.shutdown();
        throw new Error(`WebTransport client did not register within ${timeoutMs} ms (status ${link.status()})`);
      }
      await sleep(10);
    }
    return { link, mac: Buffer.from(link.macBytes()), buffered: () => 0 };
  }
  if (kind === 'ev' || kind === 'base-ev') {
    // The link API (tolvane-link/link): frames come as events, gathered here
    // for the probes' polling loop. TOLVANE_CLIENT_OPTIONS (JSON) adds
    // connect() options, to compare a run with and without one.
    const root = kind === 'base-ev' ? process.env.TOLVANE_BASELINE_ROOT : process.env.TOLVANE_ADDON || ROOT;
    const { connect } = require(path.join(root, 'link.js'));
    const extra = process.env.TOLVANE_CLIENT_OPTIONS ? JSON.parse(process.env.TOLVANE_CLIENT_OPTIONS) : {};
    const hex = hash || url.match(/[?&]hash=([0-9a-f]{64})/)?.[1];
    const pins = hex ? { serverCertificateHashes: [{ algorithm: 'sha-256', value: hex }] } : {};
    const events = connect(url, { ...pins, ...extra, logger: () => {} });
    const inbox = [];
    events.on('frame', (frame) => inbox.push(frame));
    events.on('error', () => {});
    const timer = setTimeout(() => events.close(), timeoutMs);
    try {
      await events.ready;
    } catch (err) {
      throw new Error(`link did not register within ${timeoutMs} ms: ${err.message}`);
    } finally {
      clearTimeout(timer);
    }
    const link = {
      send: (frame) => events.send(frame),
      recvAll: () => inbox.splice(0, inbox.length),
      shutdown: () => events.close(),
    };
    return { link, mac: Buffer.from(events.mac.split(':').map((b) => parseInt(b, 16))), buffered: () => 0 };
  }
  if (kind === 'ws') {
    const link = await WsLink.connect(url, { timeoutMs });
    const mac = Buffer.from([0x52, 0x54, 0, 0, 0xee, (process.pid + nextWsMac++) & 0xff]);
    return { link, mac, buffered: () => link.buffered() };
  }
  throw new Error(`unknown link ${kind}`);
}

module.exports = { openLink, sleep };
