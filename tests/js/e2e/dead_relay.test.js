'use strict';
// The relay's host goes silent for good (no answer at all, no ICMP) while
// the client sends a frame a second, or while it idles: the client must
// report itself disconnected within seconds, not at the 30 s idle time-out.
// A busy link notices once its next frame has gone unacknowledged for the
// transport's 3 s floor; an idle one once its keep-alive PING (10 s after
// the last packet) has.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { connectClient } = require('../helpers/fixtures');
const { startFaultProxy } = require('../helpers/fault_proxy');
const { waitUntil } = require('../helpers/wait');

const FLOOR_MS = 3000;       // nothing acknowledged for this long ends the connection
const KEEP_ALIVE_MS = 10000;  // an idle client's PING
// What the work takes, and slack for a loaded machine: the old behaviour
// (30 s busy, 40 s idle) stays far outside.
const SLACK_MS = 3000;

const cases = [
  { name: 'a client sending a frame a second', rateHz: 1, within: 1000 + FLOOR_MS + SLACK_MS },
  { name: 'an idle client', rateHz: 0, within: KEEP_ALIVE_MS + FLOOR_MS + SLACK_MS },
];

for (const c of cases) {
  it(`${c.name} notices a silent relay within seconds`, { timeout: 60000 }, async (t) => {
    const relay = await startRelay([]);
    const proxy = await startFaultProxy({ target: relay, seed: 11 });
    const host = await ClientHost.start({ log: 'warn,tolvane::transport=debug' });
    try {
      // Only a goes through the proxy; b stays reachable throughout.
      await connectClient(host, 'a', { url: proxy.url(), certHash: relay.certHash });
      await connectClient(host, 'b', relay);
      let darkAt = 0;
      const darken = () => {
        darkAt = Date.now();
        proxy.configure({ up: { loss: 1 }, down: { loss: 1 } });
      };
      let down;
      if (c.rateHz > 0) {
        // Just after a frame went out and was answered: the longest wait for the next.
        const timer = setTimeout(darken, 2100);
        const run = await host.stream({
          from: 'a', to: 'b', size: 200, rateHz: c.rateHz, durationMs: 2100 + c.within + 1000, drainMs: 0,
        });
        clearTimeout(timer);
        down = run.changes.a.find((s) => s.at > darkAt && !s.connected);
      } else {
        await host.watch('a');
        darken();
        await waitUntil(async () => (await host.watched('a')).some((s) => s.at > darkAt && !s.connected), {
          timeoutMs: c.within + 2000, what: 'a to report the silent relay',
        }).catch(() => {});
        down = (await host.unwatch('a')).find((s) => s.at > darkAt && !s.connected);
      }
      assert.ok(down, `a never reported isConnected() false; log:\n${host.log.dump()}`);
      const tookMs = down.at - darkAt;
      t.diagnostic(`disconnected ${tookMs} ms after the relay went silent`);
      assert.ok(tookMs <= c.within, `a reported the dead session after ${tookMs} ms`);
      const [record] = host.log.find(/^QUIC client connection to .* closed: /, 'DEBUG');
      assert.ok(record, 'the transport did not say why the connection ended');
      assert.match(record.message, /no progress/, record.message);
    } finally {
      await host.close();
      await proxy.close();
      await relay.stop();
    }
  });
}
