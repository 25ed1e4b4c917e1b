'use strict';
// In-order delivery per flow through a path that reorders and duplicates:
// two links reach the relay through the fault proxy, a sends numbered frames
// (whole and chunked, one flow) to b. With the "order" extension, which
// both ends agree to by default, b's application gets them in the order a
// sent them and never twice; a frame may come after a later one only where
// a gap was given up on, and then the relay or b has counted it. With the
// relay's --no-order the same path hands b frames out of order, which shows
// the fixture reorders.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { connect } = require('tolvane-link/link');
const { startRelay } = require('../helpers/relay');
const { startFaultProxy } = require('../helpers/fault_proxy');
const { readMetrics } = require('../helpers/metrics');
const { numberedFrame } = require('../helpers/fixtures');
const { withTimeout, waitUntil, sleep } = require('../helpers/wait');

const FRAMES = 400;
const BURST = 10;         // frames sent together, so later ones overtake those the proxy holds back
const BURST_GAP_MS = 5;
const SIZES = [64, 2000];  // a whole frame and one of three chunks, alternating
const shuffle = { reorder: 0.3, reorderBy: 3, reorderMaxMs: 20, duplicate: 0.1 };
const SEED = Number(process.env.TOLVANE_FAULT_SEED ?? 20250125);
const A_MAC = [0x52, 0x54, 0x00, 0x0a, 0x00, 0x01];
const B_MAC = [0x52, 0x54, 0x00, 0x0a, 0x00, 0x02];

async function run(relayArgs) {
  const relay = await startRelay(['--metrics', '127.0.0.1:0', ...relayArgs]);
  const proxy = await startFaultProxy({ target: relay, seed: SEED, up: shuffle, down: shuffle });
  const pinned = (mac) => ({ serverCertificateHashes: [{ algorithm: 'sha-256', value: relay.certHash }], mac: Uint8Array.from(mac) });
  const a = connect(proxy.url(), pinned(A_MAC));
  const b = connect(proxy.url(), pinned(B_MAC));
  try {
    await withTimeout(Promise.all([a.ready, b.ready]), 15000, 'both links ready');
    const arrivals = [];
    b.on('frame', (f) => {
      const seq = f.length >= 18 ? f.readUInt32BE(14) : -1;
      const intact = seq >= 0 && seq < FRAMES && f.equals(numberedFrame(B_MAC, A_MAC, SIZES[seq % 2], seq));
      arrivals.push(intact ? seq : -1);
    });
    for (let seq = 0; seq < FRAMES; seq++) {
      assert.equal(a.send(numberedFrame(B_MAC, A_MAC, SIZES[seq % 2], seq)), true, `frame ${seq} accepted`);
      if (seq % BURST === BURST - 1) await sleep(BURST_GAP_MS);
    }
    // The proxy loses nothing, so every frame comes; duplicates, if any
    // got through, would come with them or not at all.
    await waitUntil(() => new Set(arrivals).size >= FRAMES, { timeoutMs: 20000, what: `${FRAMES} frames at b` });
    await sleep(200);
    let late = 0;
    let newest = -1;
    for (const seq of arrivals) {
      if (seq < newest) late++;
      newest = Math.max(newest, seq);
    }
    const metrics = await readMetrics(relay);
    const relayGaps = Object.entries(metrics)
      .filter(([name]) => name.startsWith('tolvane_relay_order_gaps_passed_total'))
      .reduce((sum, [, value]) => sum + value, 0);
    const stats = b.getStats().order;
    return {
      arrivals,
      late,
      damaged: arrivals.filter((s) => s < 0).length,
      twice: arrivals.length - new Set(arrivals).size,
      gapsPassed: relayGaps + stats.gapsPassedAfterHold + stats.gapsPassedForBound,
      agreed: a.getStats().order.agreed && stats.agreed,
      proxy: JSON.stringify(proxy.stats()),
    };
  } finally {
    await Promise.all([a.close(), b.close()]);
    await proxy.close();
    await relay.stop();
  }
}

describe('in-order delivery per flow through a reordering, duplicating path', { timeout: 120000 }, () => {
  it('with the order extension b gets a flow in order, once each, but for counted gaps', async () => {
    const r = await run([]);
    assert.equal(r.agreed, true, 'both links agreed to the extension');
    assert.equal(r.damaged, 0);
    assert.equal(r.twice, 0, 'no frame twice');
    assert.ok(r.late <= r.gapsPassed, `${r.late} frames out of order, but only ${r.gapsPassed} gaps given up on (proxy ${r.proxy})`);
  });

  it('without it (the relay\'s --no-order) the same path delivers out of order', async () => {
    const r = await run(['--no-order']);
    assert.equal(r.agreed, false);
    assert.equal(r.damaged, 0);
    assert.equal(r.gapsPassed, 0);
    assert.ok(r.late > 0, `the path reordered nothing (proxy ${r.proxy})`);
  });
});
