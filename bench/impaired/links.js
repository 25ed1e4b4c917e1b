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
  if (kind === 'ws') {
    const link = await WsLink.connect(url, { timeoutMs });
    const mac = Buffer.from([0x52, 0x54, 0, 0, 0xee, (process.pid + nextWsMac++) & 0xff]);
    return { link, mac, buffered: () => link.buffered() };
  }
  throw new Error(`unknown link ${kind}`);
}

module.exports = { openLink, sleep };
