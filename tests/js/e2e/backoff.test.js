'use strict';
// A relay that cannot be reached from the start, at an address where every
// connect fails at once: attempts begin at about 0, 2, 6 and 14 s (waits of
// 2, 4 and 8 s), each failing, and the status never leaves Disconnected.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ClientHost } = require('../helpers/child');
const { startRefuser } = require('../helpers/quic_refuser');

const TOLERANCE_MS = 1000;
const ATTEMPTS = [
  { n: 1, at: 0, record: (url) => `[WebTransport] Starting connection to ${url}...` },
  { n: 2, at: 2000, record: () => '[WebTransport] Reconnection attempt 2 (delay was 2s)...' },
  { n: 3, at: 6000, record: () => '[WebTransport] Reconnection attempt 3 (delay was 4s)...' },
  { n: 4, at: 14000, record: () => '[WebTransport] Reconnection attempt 4 (delay was 8s)...' },
];

describe('a relay that is down from the start', { timeout: 40000 }, () => {
  let host;
  let url;
  let started;
  let changes;
  let hash;
  let refuser;
  before(async () => {
    hash = '00'.repeat(32);
    refuser = await startRefuser();
    url = refuser.url;
    host = await ClientHost.start({ log: 'info' });
    started = await host.create('a', url, hash);
    await host.watch('a', { intervalMs: 5 });
    await host.log.waitFor(ATTEMPTS[3].record(url), { timeoutMs: 14000 + 3 * TOLERANCE_MS + 2000 });
    await host.log.waitForCount(/^\[WebTransport\] Connection failed: /, 4, { timeoutMs: 5000 });
    changes = await host.unwatch('a');
  });
  after(async () => {
    await host?.close();
    await refuser?.close();
  });

  for (const a of ATTEMPTS) {
    it(`starts attempt ${a.n} at about ${a.at / 1000} s`, () => {
      const recs = host.log.find(a.record(url), 'INFO');
      assert.equal(recs.length, 1, host.log.dump());
      const offset = recs[0].time - started;
      assert.ok(Math.abs(offset - a.at) <= TOLERANCE_MS, `attempt ${a.n} record at ${offset} ms`);
      // connectionAttempts() reaches n at the same moment.
      const seen = changes.find((c) => c.attempts === a.n);
      if (a.n > 1) {
        assert.ok(seen, `connectionAttempts() never was ${a.n}`);
        assert.ok(Math.abs(seen.at - started - a.at) <= TOLERANCE_MS, `connectionAttempts() ${a.n} at ${seen.at - started} ms`);
      }
    });
  }

  it('logs each failure as an error, with no reconnection scheduled after it', () => {
    const failures = host.log.find(/^\[WebTransport\] Connection failed: ./);
    assert.ok(failures.length >= 4);
    for (const f of failures) assert.equal(f.level, 'ERROR');
    assert.equal(refuser.packets() >= 4, true, 'the attempts never reached the address');
    assert.equal(host.log.find(`[WebTransport] Connecting to ${url}...`, 'INFO').length, 4);
    assert.deepEqual(host.log.find(/Scheduling reconnection/), []);
  });

  it('stays Disconnected and counts every attempt', () => {
    for (const c of changes) {
      assert.equal(c.status, 0, JSON.stringify(c));
      assert.equal(c.connected, false);
      assert.equal(c.registered, false);
      assert.equal(c.ip, null);
    }
    const counts = changes.map((c) => c.attempts);
    assert.deepEqual([...new Set(counts)].filter((n) => n > 0), [1, 2, 3, 4]);
  });
});
