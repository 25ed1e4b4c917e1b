'use strict';
// A relay that is not running at all: the kernel reports the closed port,
// so the attempt fails as refused instead of waiting for the handshake
// time-out; the back-off after it is the usual 2 s.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ClientHost } = require('../helpers/child');
const { closedPortUrl } = require('../helpers/fixtures');

describe('a relay that is not running', { timeout: 40000 }, () => {
  let host;
  let url;
  let started;
  let failed;
  let attempt2;
  let during;
  before(async () => {
    url = await closedPortUrl();
    host = await ClientHost.start({ log: 'info' });
    started = await host.create('a', url, '00'.repeat(32));
    await host.log.waitFor(`[WebTransport] Connecting to ${url}...`, { timeoutMs: 3000 });
    during = await host.snapshot('a');
    failed = await host.log.waitFor(/^\[WebTransport\] Connection failed: ./, { timeoutMs: 35000 });
    attempt2 = await host.log.waitFor('[WebTransport] Reconnection attempt 2 (delay was 2s)...', { timeoutMs: 5000 });
  });
  after(async () => {
    await host?.close();
  });

  it('stays Disconnected while the first connect is pending', () => {
    assert.deepEqual(
      { status: during.status, connected: during.connected, registered: during.registered, attempts: during.attempts },
      { status: 0, connected: false, registered: false, attempts: 1 },
    );
  });

  it('logs the failed connect as an error naming the refusal', () => {
    assert.equal(failed.level, 'ERROR');
    assert.match(failed.message, /^\[WebTransport\] Connection failed: connection refused: no server listens at 127\.0\.0\.1:\d+$/);
    assert.ok(failed.time - started >= 0);
  });

  it('waits 2 s after the failure before attempt 2', async () => {
    const gap = attempt2.time - failed.time;
    assert.ok(gap >= 1000 && gap <= 3000, `attempt 2 began ${gap} ms after the failure`);
    const s = await host.snapshot('a');
    assert.equal(s.attempts, 2);
    assert.equal(s.status, 0);
  });
});
