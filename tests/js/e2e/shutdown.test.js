'use strict';
// shutdown(): right after construction, during a session, during a back-off
// wait, and for one of two clients in a process.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { waitUntil, sleep } = require('../helpers/wait');
const { connectClient, pattern } = require('../helpers/fixtures');
const { startRefuser } = require('../helpers/quic_refuser');

const SIGNALED = '[WebTransport] Shutdown signaled';
const EXITING = '[WebTransport] Shutdown requested, exiting';
const DURING = '[WebTransport] Shutdown requested during connection';

// The worker has ended once send() no longer finds its queue.
async function waitForWorkerEnd(host, name, timeoutMs) {
  await waitUntil(async () => (await host.send(name, Buffer.from([1]))) === false, {
    timeoutMs,
    what: `the worker of ${name} to end; log:\n${host.log.dump()}`,
  });
}

describe('shutdown right after construction', { timeout: 30000 }, () => {
  let relay;
  before(async () => {
    relay = await startRelay(['--echo']);
  });
  after(async () => {
    await relay?.stop();
  });

  it('towards a reachable relay ends the worker before or at its first session', async () => {
    const host = await ClientHost.start({ log: 'info' });
    try {
      await host.createShutdown('a', relay.url, relay.certHash);
      await waitForWorkerEnd(host, 'a', 5000);
      const s = await host.snapshot('a');
      assert.equal(host.log.find(SIGNALED, 'INFO').length, 1);
      // The worker may or may not have begun its first attempt when the flag
      // was raised; either way it ends without a reconnection.
      if (s.attempts === 0) {
        assert.equal(host.log.find(EXITING, 'INFO').length, 1);
        assert.deepEqual(host.log.find(/Starting connection|Connecting to/), []);
        assert.equal(s.status, 0);
      } else {
        assert.equal(s.attempts, 1);
        assert.equal(host.log.find(DURING, 'INFO').length + host.log.find(EXITING, 'INFO').length, 1);
      }
      await sleep(2500);
      assert.equal((await host.snapshot('a')).attempts, s.attempts);
      assert.deepEqual(host.log.find(/Scheduling reconnection|Reconnection attempt/), []);
    } finally {
      await host.close();
    }
  });

  it('towards an unreachable relay ends the worker with "Shutdown requested, exiting"', async () => {
    const host = await ClientHost.start({ log: 'info' });
    const refuser = await startRefuser();
    try {
      const { attempts } = await host.createShutdown('a', refuser.url, relay.certHash);
      assert.ok(attempts <= 1);
      // If the first attempt had begun, its failure is followed by the full
      // 2 s wait before the flag is looked at again.
      const rec = await host.log.waitFor(EXITING, { level: 'INFO', timeoutMs: 5000 });
      assert.ok(rec);
      await waitForWorkerEnd(host, 'a', 2000);
      const s = await host.snapshot('a');
      assert.ok(s.attempts <= 1, `attempts ${s.attempts}`);
      assert.equal(s.status, 0);
      assert.deepEqual(host.log.find(/Reconnection attempt/), []);
    } finally {
      await host.close();
      await refuser.close();
    }
  });
});

describe('shutdown during a back-off wait', { timeout: 30000 }, () => {
  it('takes effect when the wait is over', async () => {
    const host = await ClientHost.start({ log: 'info' });
    const refuser = await startRefuser();
    try {
      await host.create('a', refuser.url);
      const failed = await host.log.waitFor(/^\[WebTransport\] Connection failed: /, { level: 'ERROR', timeoutMs: 5000 });
      await host.shutdown('a');
      const rec = await host.log.waitFor(EXITING, { level: 'INFO', timeoutMs: 5000 });
      const waited = rec.time - failed.time;
      assert.ok(waited >= 1000 && waited <= 3000, `ended ${waited} ms after the failure`);
      assert.equal((await host.snapshot('a')).attempts, 1);
      assert.deepEqual(host.log.find(/Reconnection attempt/), []);
    } finally {
      await host.close();
      await refuser.close();
    }
  });
});

describe('shutdown during a session', { timeout: 30000 }, () => {
  let relay;
  let host;
  let echoed;
  before(async () => {
    ({ relay, host } = await startRelayAndHost(['--echo'], { log: 'info' }));
    await connectClient(host, 'a', relay);
    echoed = pattern(120, 9);
    assert.equal(await host.send('a', echoed), true);
    await sleep(500); // the echo is now waiting in the client
    await host.shutdown('a');
    await host.shutdown('a');
    await host.log.waitFor(DURING, { level: 'INFO', timeoutMs: 3000 });
    await sleep(2500); // longer than the first back-off wait would be
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('ends the worker without scheduling a reconnection', () => {
    assert.equal(host.log.find(DURING, 'INFO').length, 1);
    assert.deepEqual(host.log.find(/Scheduling reconnection|Reconnection attempt|Connection lost|TX channel/), []);
  });

  it('logs every shutdown() call', () => {
    assert.equal(host.log.find(SIGNALED, 'INFO').length, 2);
  });

  it('keeps the last state and refuses new frames', async () => {
    const s = await host.snapshot('a');
    assert.deepEqual(
      { status: s.status, connected: s.connected, registered: s.registered, attempts: s.attempts, ip: s.ip },
      { status: 2, connected: true, registered: true, attempts: 1, ip: '10.0.0.2' },
    );
    assert.equal(await host.send('a', pattern(10)), false);
  });

  it('still hands out the frame that arrived before the end', async () => {
    const got = await host.call('a', 'recv');
    assert.ok(got && Buffer.from(got).equals(echoed));
    assert.equal(await host.call('a', 'recv'), null);
    assert.deepEqual(await host.call('a', 'recvAll'), []);
  });
});

describe('two clients in one process', { timeout: 30000 }, () => {
  let relay;
  let host;
  before(async () => {
    ({ relay, host } = await startRelayAndHost(['--echo'], { log: 'info' }));
    await Promise.all([connectClient(host, 'a', relay), connectClient(host, 'b', relay)]);
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('shutting one down leaves the other connected', async () => {
    await host.shutdown('b');
    await host.log.waitFor(DURING, { level: 'INFO', timeoutMs: 3000 });
    await waitForWorkerEnd(host, 'b', 3000);
    await sleep(500);
    const a = await host.snapshot('a');
    assert.equal(a.status, 2);
    assert.equal(a.connected, true);
    assert.equal(a.attempts, 1);
    const probe = pattern(500, 4);
    assert.equal(await host.send('a', probe), true);
    const got = await host.collect('a', 1, 5000);
    assert.ok(got[0]?.equals(probe));
    assert.equal(host.log.find(DURING).length, 1);
    assert.deepEqual(host.log.find(/Connection lost|Scheduling reconnection/), []);
  });
});
