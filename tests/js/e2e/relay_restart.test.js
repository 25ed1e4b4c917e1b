'use strict';
// A relay that restarts on the same port with the same certificate and key:
// after a crash (SIGKILL) it answers the old session's next packet with a
// stateless reset, after a clean stop (SIGTERM) it has closed every session
// on its way out; either way the client reconnects after its first back-off
// delay (2 s), not at its 30 s idle time-out. A relay that stays down is
// still noticed.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { makeCertFiles } = require('../helpers/cert_files');
const { connectClient, ethFrame } = require('../helpers/fixtures');
const { sleep, waitUntil } = require('../helpers/wait');

// The first back-off delay (2 s) plus a handshake, with room for a loaded machine.
const BACK_WITHIN_MS = 5000;
const DOWN_FOR_MS = 1000;
// An idle client's keep-alive goes out 10 s after the last packet; 3 s
// without its acknowledgement end the session.
const KEEP_ALIVE_MS = 10000;
const NO_PROGRESS_MS = 3000;
const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

function killed(relay) {
  return new Promise((resolve) => {
    if (relay.exited) return resolve();
    relay.proc.once('exit', () => resolve());
    relay.proc.kill('SIGKILL');
  });
}

// Sends a broadcast frame every 100 ms, as a live link does: after a crash
// the old session's next packet is what draws the reset.
function keepSending(host, name, mac) {
  let stopped = false;
  const frame = ethFrame(BROADCAST, mac, 64);
  const done = (async () => {
    while (!stopped) {
      await host.send(name, frame).catch(() => {});
      await sleep(100);
    }
  })();
  return async () => {
    stopped = true;
    await done;
  };
}

describe('a relay that goes away', { timeout: 110000 }, () => {
  let files;
  before(() => {
    files = makeCertFiles();
  });
  after(() => files?.remove());

  const relayArgs = () => ['--cert', files.cert, '--key', files.key];

  // Connects one client, stops the relay with `stop`, restarts it on the
  // same port after DOWN_FOR_MS and measures until the client is
  // registered on a new session.
  async function restartCase(stop) {
    const relay = await startRelay(relayArgs());
    const host = await ClientHost.start({ log: 'info,tolvane::transport=debug' });
    let again;
    try {
      await connectClient(host, 'a', relay);
      const { macBytes: mac } = await host.identity('a');
      const stopSending = keepSending(host, 'a', mac);
      try {
        await stop(relay);
        await sleep(DOWN_FOR_MS);
        again = await startRelay(relayArgs(), { listen: `127.0.0.1:${relay.port}` });
        assert.equal(again.certHash, relay.certHash);
        const restartedAt = Date.now();
        const back = await waitUntil(
          async () => {
            const s = await host.snapshot('a');
            return s.attempts >= 2 && s.status === 2 && s.connected && s;
          },
          { timeoutMs: 3 * BACK_WITHIN_MS, what: `client a to register again; log:\n${host.log.dump()}` },
        );
        const tookMs = Date.now() - restartedAt;
        assert.ok(tookMs <= BACK_WITHIN_MS, `registered again ${tookMs} ms after the restart`);
        assert.equal(back.attempts, 2, 'reconnected on the first back-off');
        return host.log;
      } finally {
        await stopSending();
      }
    } finally {
      await host.close();
      await again?.stop();
      await relay.stop();
    }
  }

  it('after a crash (SIGKILL), resets the old session and the client is back within 5 s', async () => {
    const log = await restartCase(killed);
    const closed = log.find(/^QUIC client connection to .* closed: /, 'DEBUG');
    assert.ok(closed.length >= 1, 'the transport recorded no close');
    assert.match(closed[0].message, /connection reset by peer \(stateless reset\)/);
    assert.ok(log.find('[WebTransport] Scheduling reconnection in 2s...', 'INFO').length >= 1);
  });

  it('after a clean stop (SIGTERM), the client is back within 5 s', async () => {
    const log = await restartCase(async (relay) => assert.equal(await relay.stop(), 0));
    assert.ok(log.find('[WebTransport] Scheduling reconnection in 2s...', 'INFO').length >= 1);
    assert.equal(log.find(/stateless reset/).length, 0, 'the relay said goodbye: no reset was needed');
  });

  it('a relay that stays down is noticed by an idle client after its next keep-alive', async () => {
    const relay = await startRelay(relayArgs());
    const host = await ClientHost.start({ log: 'info,tolvane::transport=debug' });
    try {
      await connectClient(host, 'a', relay);
      await killed(relay);
      // No answer to its keep-alive: the session ends as without progress,
      // long before the 30 s idle time-out, and the client goes on trying.
      const lost = await host.log.waitFor(/^\[WebTransport\] Connection lost: /, {
        timeoutMs: KEEP_ALIVE_MS + NO_PROGRESS_MS + 15000,
      });
      assert.equal(lost.level, 'WARN');
      const closed = host.log.find(/^QUIC client connection to .* closed: no progress/, 'DEBUG');
      assert.equal(closed.length, 1, 'the transport did not record the unanswered keep-alive');
      await host.log.waitFor('[WebTransport] Scheduling reconnection in 2s...', { timeoutMs: 5000 });
      assert.equal((await host.snapshot('a')).connected, false);
    } finally {
      await host.close();
      await relay.stop();
    }
  });
});
