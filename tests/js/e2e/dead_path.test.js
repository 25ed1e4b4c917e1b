'use strict';
// A path that goes dead while frames flow: the client must not go on
// reporting itself connected while it carries nothing. It gives the session
// up (nothing acknowledged for 8 s while data waits), reconnects once the
// path is back, registers again and carries frames again, by itself.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { connectClient } = require('../helpers/fixtures');
const { startFaultProxy } = require('../helpers/fault_proxy');

const DARK_AFTER_MS = 1000;
// The progress time-out is 8 s; the rest is slack for a loaded machine.
const GIVE_UP_WITHIN_MS = 12000;

it('a client whose path goes dead gives the session up and recovers once the path is back', { timeout: 60000 }, async () => {
  const relay = await startRelay([]);
  const proxy = await startFaultProxy({ target: relay, seed: 7 });
  // Warnings, and the transport's own record of why the connection ended;
  // info would record every chunked frame.
  const host = await ClientHost.start({ log: 'warn,tolvane::transport=debug' });
  try {
    // Only a goes through the proxy; b stays reachable throughout.
    await connectClient(host, 'a', { url: proxy.url(), certHash: relay.certHash });
    await connectClient(host, 'b', relay);

    let darkAt = 0;
    let restoredAt = 0;
    const darken = setTimeout(() => {
      darkAt = Date.now();
      proxy.configure({ up: { loss: 1 }, down: { loss: 1 } });
    }, DARK_AFTER_MS);
    // The session loop reports the end as a lost connection or as a failed
    // send, whichever source it looks at first; the transport says why.
    const lost = host.log.waitFor(/^QUIC client connection to .* closed: /, { level: 'DEBUG', timeoutMs: 30000 })
      .then((record) => {
        restoredAt = Date.now();
        proxy.configure({ up: { loss: 0 }, down: { loss: 0 } });
        return record;
      });
    const run = await host.stream({ from: 'a', to: 'b', size: 1514, rateHz: 200, durationMs: 18000, drainMs: 2000 });
    clearTimeout(darken);
    const record = await lost;

    assert.match(record.message, /no progress/, record.message);
    const changes = run.changes.a;
    const down = changes.find((c) => c.at > darkAt && !c.connected);
    assert.ok(down, `a never reported isConnected() false: ${JSON.stringify(changes)}`);
    assert.ok(down.at - darkAt <= GIVE_UP_WITHIN_MS, `a reported the dead session for ${down.at - darkAt} ms`);
    const back = changes.find((c) => c.at > restoredAt && c.connected && c.status === 2);
    assert.ok(back, `a did not register again: ${JSON.stringify(changes)}`);
    assert.ok(back.attempts >= 2, `a registered again without a new attempt: ${JSON.stringify(back)}`);
    const afterRecovery = run.arrivals.filter(([seq]) => run.sentAt[seq] > back.at);
    assert.ok(afterRecovery.length > 0, 'no frame sent after the recovery arrived');
    assert.equal(run.bad, 0);
  } finally {
    await host.close();
    await proxy.close();
    await relay.stop();
  }
});
