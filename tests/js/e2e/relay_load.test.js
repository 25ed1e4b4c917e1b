'use strict';
// The relay benchmark's load generator (bench/relay_load.cpp) against a
// real relay on two threads: what it says it sent and received must agree
// with what the relay forwarded, each step counts only its own frames, and
// its sessions leave the relay when it quits.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { startRelay } = require('../helpers/relay');
const { readMetrics } = require('../helpers/metrics');
const { waitUntil } = require('../helpers/wait');
const { startRelayLoad, LOAD_BIN } = require('../../../bench/lib/relay_load');

const SESSIONS = 8;
const built = fs.existsSync(LOAD_BIN);
const skip = !built && !process.env.CI ? `${LOAD_BIN} is not built` : false;

describe('the relay load generator', { timeout: 60000, skip }, () => {
  it('reports counts that match what the relay forwarded, step by step', async () => {
    const relay = await startRelay(['--threads', '2', '--sessions-per-thread', '2', '--metrics', '127.0.0.1:0']);
    const load = startRelayLoad(relay.url, relay.certHash, { sessions: SESSIONS, threads: 2, maxSeconds: 50 });
    try {
      assert.equal(await load.waitUp(), SESSIONS);
      const steps = [
        { step: 1, rate: 50, seconds: 1 },
        { step: 2, rate: 20, seconds: 1 },
      ];
      let forwarded = 0;
      for (const { step, rate, seconds } of steps) {
        const r = await load.run(step, rate, seconds, 1);
        const detail = JSON.stringify(r);
        // A session never sends more than its rate allows within the step.
        assert.ok(r.sent > 0 && r.sent <= SESSIONS * rate * seconds, `sent within the step's budget: ${detail}`);
        assert.equal(r.refused, 0, detail);
        // Loopback at this rate loses nothing; a frame of the earlier step
        // would show as late, not as received.
        assert.equal(r.received, r.sent, detail);
        assert.equal(r.lost, 0, detail);
        assert.equal(r.duplicates, 0, detail);
        assert.equal(r.late, 0, detail);
        // Every tenth frame of a session is a ping; each pong gives a round trip.
        assert.ok(r.rttCount > 0 && r.rttCount <= Math.ceil(r.sent / 10) + SESSIONS, detail);
        assert.ok(r.rttP50Us > 0 && r.rttP50Us <= r.rttP99Us, detail);
        assert.ok(r.cpuSeconds > 0, detail);
        forwarded += r.received + r.rttCount;
      }
      // The relay forwarded each frame and each pong once: nothing the tool
      // did not count, nothing it counted that did not cross the switch.
      const metrics = await readMetrics(relay);
      assert.equal(metrics['tolvane_relay_frames_forwarded_total'], forwarded);
      assert.equal(metrics['tolvane_relay_registered_sessions'], SESSIONS);

      assert.equal((await load.stop()).code, 0, load.describe());
      await waitUntil(async () => (await readMetrics(relay))['tolvane_relay_sessions'] === 0, {
        timeoutMs: 5000,
        what: 'the sessions to close when the load generator quits',
      });
    } finally {
      await load.stop();
      await relay.stop();
    }
  });

  it('refuses options it cannot honour, naming them', () => {
    const cases = [
      { args: ['--sessions', '7'], says: '--sessions must be even' },
      { args: ['--sessions', '2000'], says: '--sessions must be even' },
      { args: ['--threads', '0'], says: '--threads must be 1 to 64' },
      { args: ['--bogus', '1'], says: 'unknown option' },
    ];
    for (const { args, says } of cases) {
      const r = spawnSync(LOAD_BIN, ['https://127.0.0.1:1/', '00'.repeat(32), ...args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, new RegExp(says), args.join(' '));
    }
  });
});
