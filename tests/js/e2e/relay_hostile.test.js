'use strict';
// The relay under attack from sessions that misbehave on purpose (the
// hostile client, tests/tools/hostile_client.cpp, speaks the real transport):
// idle sessions beyond the bounds, Register and MAC floods, chunks of frames
// that never complete, garbage, oversized datagrams and broadcast floods.
// Meanwhile a legitimate pair of clients exchanges numbered frames both ways;
// each case checks that the pair lost less than 1 %, that the relay's memory
// stayed bounded and that it is still running, and reads from the relay's
// counters why it dropped what the attacker sent.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { connectClient } = require('../helpers/fixtures');
const { readMetrics } = require('../helpers/metrics');
const { waitUntil } = require('../helpers/wait');
const { startHostileClient, hostileClientBuilt, HOSTILE_BIN } = require('../helpers/hostile_client');

const skip = hostileClientBuilt() ? false : process.env.CI ? false : `${HOSTILE_BIN} is not built`;

const MiB = 1024 * 1024;
// The pair's traffic during each attack: both ways, one size that travels
// whole and one that travels as two chunks.
const STREAM = { rateHz: 400, durationMs: 2000 };
const SIZES = { ab: 200, ba: 1514 };
// The hostile sessions connect from another address, so the per-address
// rules cannot mistake them for the pair.
const ATTACKER = '127.0.0.2';

const dropped = (m, reason) => m[`tolvane_relay_frames_dropped_total{reason="${reason}"}`];
const refused = (m, reason) => m[`tolvane_relay_sessions_refused_total{reason="${reason}"}`];

function rssBytes(pid) {
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

// The largest RSS seen until stop() is called.
function watchRss(pid) {
  let peak = rssBytes(pid);
  const timer = setInterval(() => {
    try { peak = Math.max(peak, rssBytes(pid)); } catch { /* exited: the case fails on that */ }
  }, 50);
  return { stop: () => { clearInterval(timer); return peak; } };
}

function lossOf(run) {
  const seen = new Set(run.arrivals.map(([seq]) => seq));
  return { lost: run.total - seen.size, total: run.total, share: (run.total - seen.size) / run.total, bad: run.bad };
}

// Each row: the relay's options, the attack and what the counters must show
// about it. `check(ctx)` runs while the hostile sessions are still up; ctx
// has before/after metrics, the attack's totals (done) and the hostile client.
const CASES = [
  {
    name: 'idle sessions beyond --max-sessions are closed at once as "relay full"',
    relayArgs: ['--max-sessions', '6'],
    attack: ['idle', { sessions: 8 }],
    async check({ hostile, after, before }) {
      // The pair holds two of the six slots.
      await waitUntil(() => hostile.ended.length >= 4, { timeoutMs: 5000, what: `4 sessions closed; ${hostile.describe()}` });
      const full = hostile.ended.filter((d) => /code 2, reason "relay full"/.test(d));
      assert.equal(full.length, 4, hostile.describe());
      assert.equal(hostile.ended.length, 4, hostile.describe());
      assert.equal(refused(after, 'relay_full') - refused(before, 'relay_full'), 4);
      assert.equal(after.tolvane_relay_sessions, 6);
    },
    // A slot comes free when a session ends: a client turned away while the
    // relay is full gets in on its next attempt.
    async afterAttack({ host, relay, hostile, name }) {
      const refusedBefore = refused(await readMetrics(relay), 'relay_full');
      await host.create(`${name}-late`, relay.url, relay.certHash);
      await waitUntil(async () => refused(await readMetrics(relay), 'relay_full') > refusedBefore, {
        timeoutMs: 5000, what: 'the late client to be turned away while the relay is full',
      });
      await hostile.stop();
      await waitUntil(async () => (await host.snapshot(`${name}-late`)).status === 2, {
        timeoutMs: 15000, what: 'the late client to register once slots are free',
      });
      await host.shutdown(`${name}-late`);
    },
  },
  {
    name: 'idle sessions from one address beyond --max-sessions-per-address are closed, others still get in',
    relayArgs: ['--max-sessions-per-address', '3'],
    attack: ['idle', { sessions: 8 }],
    async check({ hostile, after, before }) {
      await waitUntil(() => hostile.ended.length >= 5, { timeoutMs: 5000, what: `5 sessions closed; ${hostile.describe()}` });
      const limited = hostile.ended.filter((d) => /code 3, reason "too many sessions from this address"/.test(d));
      assert.equal(limited.length, 5, hostile.describe());
      assert.equal(refused(after, 'address_limit') - refused(before, 'address_limit'), 5);
    },
    async afterAttack({ host, relay, name }) {
      // From 127.0.0.1, while the attacker still holds its three.
      await connectClient(host, `${name}-late`, relay);
      await host.shutdown(`${name}-late`);
    },
  },
  {
    name: 'a Register flood with random MACs keeps one registration per session and evicts nobody',
    relayArgs: [],
    // Also claiming the pair's own MACs now and then, from another address.
    attack: ['register-flood', { sessions: 2, victims: 'pair' }],
    check({ after, before, done, pairAfter, pairBefore }) {
      assert.ok(done.sent >= 1000, JSON.stringify(done));
      // Sessions are counted once, however often they register anew.
      assert.equal(after.tolvane_relay_registrations_total - before.tolvane_relay_registrations_total, 2);
      assert.equal(after.tolvane_relay_registered_sessions, 4);
      // One registered MAC per hostile session; the pair's two and the extra
      // MAC a learned are all still there.
      assert.equal(after.tolvane_relay_learned_macs, before.tolvane_relay_learned_macs + 2);
      assert.ok(after.tolvane_relay_registrations_refused_total > before.tolvane_relay_registrations_refused_total,
        JSON.stringify(after));
      assert.deepEqual(pairAfter, pairBefore, 'the pair kept its sessions and addresses');
    },
  },
  {
    name: 'a flood of frames from random source MACs learns at most --max-macs-per-session of them',
    relayArgs: ['--max-macs-per-session', '16'],
    attack: ['mac-flood', { sessions: 2 }],
    check({ after, before, done }) {
      assert.ok(done.sent >= 1000, JSON.stringify(done));
      // Each hostile session: its registered MAC and 16 learned ones.
      assert.equal(after.tolvane_relay_learned_macs, before.tolvane_relay_learned_macs + 2 * 17);
      assert.ok(dropped(after, 'mac_limit') - dropped(before, 'mac_limit') >= 2 * 500, JSON.stringify(after));
    },
  },
  {
    name: 'a flood of chunks of frames that never complete keeps at most 32 pending frames per session',
    relayArgs: [],
    attack: ['chunk-flood', { sessions: 4 }],
    rssBoundMiB: 32, // without the bound the flood would pin 4 x 20,000 x 900 bytes (69 MiB)
    check({ after, before, done }) {
      assert.ok(done.sent >= 4 * 2000, JSON.stringify(done));
      // Beyond 32 pending frames per session, each new one makes the oldest go.
      assert.ok(dropped(after, 'incomplete') - dropped(before, 'incomplete') >= 4 * 1000, JSON.stringify(after));
    },
  },
  {
    name: 'garbage datagrams of every kind are dropped and end no session',
    relayArgs: [],
    attack: ['garbage', { sessions: 2 }],
    check({ after, before, done, hostile }) {
      assert.ok(done.sent >= 1000, JSON.stringify(done));
      assert.equal(hostile.ended.length, 0, hostile.describe());
      assert.equal(after.tolvane_relay_sessions, 4);
      assert.ok(dropped(after, 'too_short') > dropped(before, 'too_short'), JSON.stringify(after));
      assert.ok(dropped(after, 'bad_chunk') > dropped(before, 'bad_chunk'), JSON.stringify(after));
    },
  },
  {
    name: 'datagrams as large as the path carries and chunks adding up past the largest frame are dropped',
    relayArgs: [],
    attack: ['oversize', { sessions: 2 }],
    check({ after, before, done, hostile }) {
      // Datagrams beyond the relay's limit never leave the hostile client.
      assert.ok(done.refusedTooLarge > 0, JSON.stringify(done));
      assert.ok(done.sent >= 1000, JSON.stringify(done));
      assert.equal(hostile.ended.length, 0, hostile.describe());
      assert.ok(dropped(after, 'bad_chunk') > dropped(before, 'bad_chunk'), JSON.stringify(after));
    },
  },
  {
    name: 'a broadcast flood reaches the pair without crowding out its own frames',
    relayArgs: [],
    attack: ['broadcast', { sessions: 2 }],
    check({ after, before, done, runs }) {
      assert.ok(done.sent >= 1000, JSON.stringify(done));
      assert.ok(after.tolvane_relay_frames_forwarded_total - before.tolvane_relay_frames_forwarded_total >= done.sent,
        JSON.stringify(after));
      // The pair's receivers got broadcasts besides their numbered frames.
      assert.ok(runs.ab.bad + runs.ba.bad > 0, 'no broadcast reached the pair');
    },
  },
];

describe('the relay under hostile sessions', { skip, timeout: 120000 }, () => {
  let host;
  before(async () => {
    host = await ClientHost.start({ log: 'warn' });
  });
  after(async () => {
    await host?.close();
  });

  CASES.forEach((c, index) => {
    it(c.name, { timeout: 45000 }, async (t) => {
      const name = `case${index}`;
      const relay = await startRelay(['--metrics', '127.0.0.1:0', ...c.relayArgs]);
      let hostile = null;
      try {
        const [a, b] = [`${name}-a`, `${name}-b`];
        await connectClient(host, a, relay);
        await connectClient(host, b, relay);
        const aId = await host.identity(a);
        const bId = await host.identity(b);
        // a also speaks for a machine behind it, so the switch has a learned
        // entry of the pair's to lose.
        const behindA = [0x52, 0x54, 0x00, 0xbe, 0x4e, index];
        const announce = Buffer.alloc(60);
        Buffer.from(bId.macBytes).copy(announce, 0);
        Buffer.from(behindA).copy(announce, 6);
        announce.writeUInt16BE(0x88b5, 12);
        assert.equal(await host.send(a, announce), true);
        assert.equal((await host.collect(b, 1, 3000)).length, 1, 'the frame from behind a reached b');
        const pairState = async () => Promise.all([a, b].map(async (n) => {
          const { ip, attempts, connected } = await host.snapshot(n);
          return { ip, attempts, connected };
        }));
        const pairBefore = await pairState();
        const metricsBefore = await readMetrics(relay);
        const rssBefore = rssBytes(relay.proc.pid);
        const rss = watchRss(relay.proc.pid);

        const [kind, { victims, ...options }] = c.attack;
        hostile = startHostileClient(relay, kind, {
          // Bounded by time: as many datagrams as the connection takes in 2.5 s.
          seconds: 2.5, count: 10000000, from: ATTACKER, seed: index + 1, ...options,
          victims: victims === 'pair' ? [aId.mac, bId.mac] : [],
        });
        await hostile.waitUp();
        const [ab, ba] = await Promise.all([
          host.stream({ from: a, to: b, size: SIZES.ab, ...STREAM }),
          host.stream({ from: b, to: a, size: SIZES.ba, ...STREAM }),
        ]);
        const done = await hostile.waitDone();
        const metricsAfter = await readMetrics(relay);
        const peak = rss.stop();
        const pairAfter = await pairState();

        t.diagnostic(`pair lost ${lossOf(ab).lost}/${ab.total} (a to b) and ${lossOf(ba).lost}/${ba.total} (b to a); ` +
          `relay RSS ${(rssBefore / MiB).toFixed(1)} -> peak ${(peak / MiB).toFixed(1)} MiB; attack ${JSON.stringify(done)}`);
        for (const [dir, run] of [['a to b', ab], ['b to a', ba]]) {
          const loss = lossOf(run);
          assert.ok(loss.share < 0.01, `${dir}: lost ${loss.lost} of ${loss.total} frames; ${JSON.stringify(metricsAfter)}`);
        }
        const bound = (c.rssBoundMiB ?? 32) * MiB;
        assert.ok(peak - rssBefore < bound,
          `relay RSS grew from ${(rssBefore / MiB).toFixed(1)} to ${(peak / MiB).toFixed(1)} MiB`);
        await c.check({ hostile, done, before: metricsBefore, after: metricsAfter, runs: { ab, ba }, pairBefore, pairAfter });
        if (c.afterAttack) await c.afterAttack({ host, relay, hostile, name });
        await hostile.stop();
        hostile = null;
        assert.equal(relay.exited, false, `the relay exited: ${relay.stderrText.slice(-2000)}`);
        // Back to its idle state once the attacker is gone: only the pair's
        // sessions, and no more learned MACs than before the attack (the
        // attacker's go with its sessions); the pair still served.
        let settled;
        await waitUntil(async () => {
          settled = await readMetrics(relay);
          return settled.tolvane_relay_sessions === 2 &&
            settled.tolvane_relay_learned_macs <= metricsBefore.tolvane_relay_learned_macs;
        }, { timeoutMs: 10000, what: 'the relay back to the pair alone' }).catch(() => {
          assert.fail(`after the attack: ${settled.tolvane_relay_sessions} sessions, ` +
            `${settled.tolvane_relay_learned_macs} learned MACs (before: ${metricsBefore.tolvane_relay_learned_macs})`);
        });
        assert.equal(await host.send(a, announce), true);
        assert.equal((await host.collect(b, 1, 3000)).length, 1, 'after the attack the pair still exchanges frames');
        await host.shutdown(a);
        await host.shutdown(b);
      } finally {
        if (hostile) await hostile.stop();
        const code = await relay.stop();
        assert.equal(code, 0, `the relay did not stop cleanly: ${relay.stderrText.slice(-2000)}`);
      }
    });
  });
});
