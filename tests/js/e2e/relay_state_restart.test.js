'use strict';
// A relay with --state-dir that crashes (SIGKILL) and is started again on
// the same port: it resets the sessions it had served as soon as it is up,
// so clients that send nothing (a guest that only answers) learn of the
// restart at once rather than at their next keep-alive, and come back
// after their first back-off delay (2 s), each with the address it had.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { connectClient } = require('../helpers/fixtures');
const { waitUntil } = require('../helpers/wait');

// The first back-off delay (2 s) plus a handshake, with room for a loaded
// machine; the keep-alive (10 s) alone would take longer.
const BACK_WITHIN_MS = 5000;
const CLIENTS = ['a', 'b'];

function killed(relay) {
  return new Promise((resolve) => {
    if (relay.exited) return resolve();
    relay.proc.once('exit', () => resolve());
    relay.proc.kill('SIGKILL');
  });
}

function lines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
  } catch {
    return [];
  }
}

describe('a relay with --state-dir restarted after a crash', { timeout: 60000 }, () => {
  // With two threads and no packing the sessions are spread over the
  // threads: those of the other thread are kept as well.
  for (const threads of [1, 2]) it(`tells its idle clients at once and gives each its old address (${threads} threads)`, async () => {
    const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-state-'));
    const args = ['--state-dir', stateDir, '--threads', String(threads), '--sessions-per-thread', '0'];
    const relay = await startRelay(args);
    const host = await ClientHost.start({ log: 'info,tolvane::transport=debug' });
    let again;
    try {
      const before = {};
      for (const name of CLIENTS) {
        await connectClient(host, name, relay);
        before[name] = (await host.snapshot(name)).ip;
      }
      assert.notEqual(before.a, before.b);
      // What the crash would lose is on disk once both are there.
      await waitUntil(
        () => lines(path.join(stateDir, 'leases')).length === 2 && lines(path.join(stateDir, 'peers')).length === 2,
        { timeoutMs: 5000, what: 'the relay to keep both clients in its state directory' },
      );
      await killed(relay);
      again = await startRelay(args, { listen: `127.0.0.1:${relay.port}` });
      assert.equal(again.certHash, relay.certHash);
      const restartedAt = Date.now();
      const back = {};
      for (const name of CLIENTS) {
        back[name] = await waitUntil(
          async () => {
            const s = await host.snapshot(name);
            return s.attempts >= 2 && s.status === 2 && s.connected && s;
          },
          { timeoutMs: 3 * BACK_WITHIN_MS, what: `client ${name} to register again; log:\n${host.log.dump()}` },
        );
      }
      const tookMs = Date.now() - restartedAt;
      console.log(`both clients registered again ${tookMs} ms after the restart`);
      assert.ok(tookMs <= BACK_WITHIN_MS, `registered again ${tookMs} ms after the restart`);
      for (const name of CLIENTS) {
        assert.equal(back[name].attempts, 2, `${name} reconnected on the first back-off`);
        assert.equal(back[name].ip, before[name], `${name} kept its address`);
      }
      const closed = host.log.find(/^QUIC client connection to .* closed: /, 'DEBUG');
      assert.ok(closed.some((c) => /stateless reset/.test(c.message)), 'no client was reset');
    } finally {
      await host.close();
      await again?.stop();
      await relay.stop();
      fs.rmSync(stateDir, { recursive: true, force: true });
    }
  });
});
