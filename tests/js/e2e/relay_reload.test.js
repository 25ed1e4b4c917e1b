'use strict';
// SIGHUP in a loop on a relay of several forwarding threads that requires
// tokens: while the main thread rereads the token file again and again, the
// forwarding threads admit new sessions (each CONNECT is compared with every
// token) and forward their frames. The token the clients hold is in every
// version of the file, so every session is admitted and every frame arrives;
// under ThreadSanitizer (scripts/tsan.sh) a race between the reload and the
// admissions is reported as well. And a SIGHUP or SIGTERM sent as soon as
// the relay says it is listening is handled, not the default that ends it.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { ethFrame } = require('../helpers/fixtures');
const { readMetrics } = require('../helpers/metrics');
const { startHostileClient, hostileClientBuilt, HOSTILE_BIN } = require('../helpers/hostile_client');
const { waitUntil } = require('../helpers/wait');

const THREADS = 4;
const ROUNDS = 3;
const CLIENTS_PER_ROUND = 4; // polled clients, each sending a frame to the next
const HOSTILE_SESSIONS = 16; // more CONNECTs a round, from one process; they stay idle
const TOKEN = 'kept-client-token';
// Many tokens: a CONNECT takes a while to compare, and each reload frees a
// set of some size.
const tokenFileText = (version) => {
  const lines = ['# version ' + version, TOKEN];
  for (let i = 0; i < 1500 + (version % 2) * 500; i++) lines.push(`other-${version}-${i}`);
  return lines.join('\n') + '\n';
};
const MAX_RELOADS = 5000; // a bound on the loop whatever the rounds take

describe('SIGHUP in a loop while clients connect and send', { timeout: 180000 }, () => {
  let dir;
  let tokenFile;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-reload-'));
    tokenFile = path.join(dir, 'tokens');
    fs.writeFileSync(tokenFile, tokenFileText(0));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // Whoever waits for "listening" may signal at once: the signal is the
  // relay's to handle from then on, never the default that ends it.
  for (const signal of ['SIGHUP', 'SIGTERM']) {
    it(`handles a ${signal} sent as soon as it says it is listening`, async () => {
      for (let i = 0; i < 5; i++) {
        const relay = await startRelay(['--token-file', tokenFile, '--threads', String(THREADS)], {
          env: { TOLVANE_LOG: 'tolvane::relay=info' },
        });
        try {
          if (signal === 'SIGHUP') {
            relay.proc.kill('SIGHUP');
            await waitUntil(() => relay.exited || relay.stderrText.includes(`tokens read from ${tokenFile}`), {
              timeoutMs: 10000,
              what: 'the reload',
            });
            assert.ok(!relay.exited, `start ${i}: ended by the SIGHUP (exit ${relay.proc.exitCode}, signal ${relay.proc.signalCode})`);
          }
        } finally {
          // stop() sends SIGTERM: at once for the second test.
          assert.equal(await relay.stop(), 0, `start ${i}: the relay exits 0 on SIGTERM`);
        }
      }
    });
  }

  it('admits every session with the kept token and delivers every frame', { skip: !hostileClientBuilt() && `${HOSTILE_BIN} not built` }, async () => {
    const relay = await startRelay(
      ['--token-file', tokenFile, '--threads', String(THREADS), '--sessions-per-thread', '0', '--metrics', '127.0.0.1:0'],
      { env: { TOLVANE_LOG: 'tolvane::relay=info' } },
    );
    const host = await ClientHost.start();
    const url = `${relay.url}?token=${TOKEN}`;
    let reloads = 0;
    // Each version is written beside the file and renamed over it, so the
    // relay reads one whole version or the next.
    const reload = () => {
      if (relay.exited || reloads >= MAX_RELOADS) return;
      reloads++;
      const next = `${tokenFile}.next`;
      fs.writeFileSync(next, tokenFileText(reloads));
      fs.renameSync(next, tokenFile);
      relay.proc.kill('SIGHUP');
    };
    const loop = setInterval(reload, 2);
    let hostile = null;
    let registered = 0;
    try {
      for (let round = 0; round < ROUNDS; round++) {
        hostile = startHostileClient({ url, certHash: relay.certHash }, 'idle', {
          sessions: HOSTILE_SESSIONS, seconds: 1, seed: round + 1,
        });
        const names = Array.from({ length: CLIENTS_PER_ROUND }, (_, i) => `r${round}c${i}`);
        for (const name of names) await host.create(name, url, relay.certHash);
        await waitUntil(async () => (await Promise.all(names.map((n) => host.snapshot(n)))).every((s) => s.status === 2), {
          timeoutMs: 30000,
          what: `round ${round}'s clients to register; relay log:\n${relay.stderrText.slice(-3000)}`,
        });
        const macs = await Promise.all(names.map(async (n) => (await host.identity(n)).macBytes));
        const sent = names.map((name, i) => ethFrame(macs[(i + 1) % names.length], macs[i], 1514, round * 16 + i));
        for (const [i, name] of names.entries()) assert.equal(await host.send(name, sent[i]), true);
        for (const [i, name] of names.entries()) {
          const from = (i + names.length - 1) % names.length;
          const got = await host.collect(name, 1, 15000);
          assert.deepEqual(got.map((f) => f.toString('hex')), [sent[from].toString('hex')], `frame at ${name}`);
        }
        assert.equal(await hostile.waitUp(30000), HOSTILE_SESSIONS, hostile.describe());
        await hostile.waitDone(30000);
        assert.deepEqual(hostile.ended, [], `no hostile session was refused or closed; ${hostile.describe()}`);
        await hostile.stop();
        hostile = null;
        for (const name of names) await host.shutdown(name);
        registered += CLIENTS_PER_ROUND;
      }
      clearInterval(loop);
      assert.ok(!relay.exited, `the relay is still running; its log:\n${relay.stderrText.slice(-3000)}`);
      assert.ok(reloads >= ROUNDS, `reloads: ${reloads}`);
      assert.ok(!relay.stderrText.includes('keeping the previous tokens'), relay.stderrText.slice(-3000));

      // Reloads still take effect after the loop.
      fs.writeFileSync(tokenFile, `${TOKEN}\nlast-token\n`);
      relay.proc.kill('SIGHUP');
      await waitUntil(() => relay.stderrText.includes(`SIGHUP: 2 tokens read from ${tokenFile}`), {
        timeoutMs: 10000,
        what: 'the reload after the loop',
      });
      await host.create('after', url, relay.certHash);
      await waitUntil(async () => (await host.snapshot('after')).status === 2, { timeoutMs: 30000, what: 'the last client to register' });
      registered++;

      const m = await readMetrics(relay);
      assert.equal(m['tolvane_relay_sessions_refused_total{reason="no_token"}'], 0, JSON.stringify(m));
      assert.equal(m['tolvane_relay_sessions_refused_total{reason="wrong_token"}'], 0, JSON.stringify(m));
      assert.equal(m.tolvane_relay_registrations_total, registered, JSON.stringify(m));
      assert.equal(await relay.stop(), 0, 'the relay exits cleanly');
    } finally {
      clearInterval(loop);
      await hostile?.stop();
      await host.close();
      if (!relay.exited) await relay.stop();
    }
  });
});
