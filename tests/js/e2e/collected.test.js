'use strict';
// A client object that JavaScript drops and the collector frees: its worker
// notices that nobody can send to it any more and ends, during a session and
// also while the relay is unreachable (at the next attempt's start).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ClientHost } = require('../helpers/child');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { sleep } = require('../helpers/wait');
const { connectClient, ethFrame } = require('../helpers/fixtures');
const { startRefuser } = require('../helpers/quic_refuser');

const DISCONNECTED = '[WebTransport] TX channel disconnected';

describe('a collected client during a session', { timeout: 30000 }, () => {
  let relay;
  let host;
  before(async () => {
    ({ relay, host } = await startRelayAndHost([], { log: 'info', gc: true }));
    await connectClient(host, 'a', relay);
    await connectClient(host, 'b', relay);
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('ends its worker with "TX channel disconnected" after sending what was queued', async () => {
    const macA = (await host.identity('a')).macBytes;
    const macB = (await host.identity('b')).macBytes;
    const frames = [60, 1514, 3000].map((n, i) => ethFrame(macB, macA, n, i));
    for (const f of frames) assert.equal(await host.send('a', f), true);
    await host.drop('a');
    const rec = await host.log.waitFor(DISCONNECTED, { timeoutMs: 5000 });
    assert.equal(rec.level, 'WARN');
    await sleep(2500);
    assert.equal(host.log.find(DISCONNECTED).length, 1);
    assert.deepEqual(host.log.find(/Scheduling reconnection|Reconnection attempt|Shutdown requested/), []);
    const got = await host.collect('b', frames.length, 3000);
    const key = (b) => b.toString('base64');
    assert.deepEqual(got.map(key).sort(), frames.map(key).sort());
  });

  it('leaves the other client of the process alone', async () => {
    const s = await host.snapshot('b');
    assert.equal(s.status, 2);
    assert.equal(s.connected, true);
    assert.equal(s.attempts, 1);
  });
});

describe('a collected client while its relay is unreachable', { timeout: 30000 }, () => {
  let host;
  let refuser;
  after(async () => {
    await host?.close();
    await refuser?.close();
  });

  it('ends its worker at the next attempt start', async () => {
    host = await ClientHost.start({ log: 'info', gc: true });
    refuser = await startRefuser();
    const url = refuser.url;
    await host.create('a', url);
    const failed = await host.log.waitFor(/^\[WebTransport\] Connection failed: /, { level: 'ERROR', timeoutMs: 5000 });
    await host.drop('a');
    const rec = await host.log.waitFor(DISCONNECTED, { timeoutMs: 5000 });
    assert.equal(rec.level, 'WARN');
    const after = rec.time - failed.time;
    assert.ok(after >= 1000 && after <= 3000, `ended ${after} ms after the failure (the wait is 2 s)`);
    // The attempt after that would start 4 s later; it must not.
    await sleep(4500);
    assert.equal(host.log.find(/^\[WebTransport\] Connection failed: /).length, 1, host.log.dump());
    assert.deepEqual(host.log.find(/Reconnection attempt 3|Connecting to .* \(delay was 4s\)/), []);
    assert.equal(host.log.find(`[WebTransport] Connecting to ${url}...`).length, 1);
  });
});
