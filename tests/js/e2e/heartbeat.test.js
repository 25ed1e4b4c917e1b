'use strict';
// Heartbeats: one as the session starts, then one every 15 s, also when the
// relay never answers Register; they are what keeps an otherwise silent
// session open at a relay that closes silent sessions.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { waitUntil, sleep } = require('../helpers/wait');

const HEARTBEAT = '[WebTransport] Heartbeat sent';

describe('heartbeats of an unanswered session', { timeout: 45000 }, () => {
  let relay;
  let host;
  let connectedAt;
  before(async () => {
    // Silent for 17 s means closed: only the heartbeats can keep it open.
    ({ relay, host } = await startRelayAndHost(['--no-assign', '--session-timeout', '17'], { log: 'tolvane::napi_bindings=trace' }));
    await host.create('a', relay.url, relay.certHash);
    await waitUntil(async () => (await host.snapshot('a')).connected, { timeoutMs: 8000, what: 'connected' });
    connectedAt = Date.now();
    await host.log.waitForCount(HEARTBEAT, 2, { timeoutMs: 19000 });
    await sleep(Math.max(0, connectedAt + 19000 - Date.now())); // past the relay's 17 s
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('sends one at once and the next 15 s later', () => {
    const beats = host.log.find(HEARTBEAT, 'TRACE');
    assert.equal(beats.length, 2, host.log.dump());
    assert.ok(beats[0].time - connectedAt < 1000, `first heartbeat ${beats[0].time - connectedAt} ms after connecting`);
    const gap = beats[1].time - beats[0].time;
    assert.ok(gap >= 14000 && gap <= 16000, `heartbeats ${gap} ms apart`);
  });

  it('keeps the session open, still Connecting, without reconnecting', async () => {
    const s = await host.snapshot('a');
    assert.deepEqual(s, { status: 1, connected: true, registered: false, attempts: 1, ip: null, ipBytes: null });
    assert.deepEqual(host.log.find(/Connection lost|Scheduling reconnection/), []);
  });
});
