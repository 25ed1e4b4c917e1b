'use strict';
// The relay crashes (SIGKILL) and comes back on the same port with the same
// key, again and again, while two clients exchange frames: every time both
// are back and exchanging within the first back-off delay, and the client
// process ends the loop holding as many file descriptors as it began with
// and no more memory than a small bound: no session, socket or buffer is
// left behind by a restart.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { makeCertFiles } = require('../helpers/cert_files');
const { connectClient, ethFrame } = require('../helpers/fixtures');
const { sleep, waitUntil } = require('../helpers/wait');

const RESTARTS = 50;
const WARM_UP = 5;  // restarts before the first sample: allocator and JIT settle
const BACK_WITHIN_MS = 5000;  // the first back-off delay (2 s) and a handshake, on a loaded machine
// Measured on one machine: after the warm-up the RSS stays within about
// 2 MB (allocator and JIT noise); 45 restarts that each kept a session's
// state (its connection, TLS session and packet buffers, some hundreds of
// kB) would pass this bound.
const RSS_GROWTH_LIMIT = 8 * 1024 * 1024;

// The host's descriptors and RSS, sampled after a full collection so the
// JavaScript heap's own growth does not count.
async function processStats(host) {
  await host.memory();
  const pid = host.proc.pid;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    rss: Number(/VmRSS:\s+(\d+)/.exec(status)[1]) * 1024,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}

function killed(relay) {
  return new Promise((resolve) => {
    if (relay.exited) return resolve();
    relay.proc.once('exit', () => resolve());
    relay.proc.kill('SIGKILL');
  });
}

describe('a relay restarted again and again', { timeout: 400000 }, () => {
  let files;
  before(() => {
    files = makeCertFiles();
  });
  after(() => files?.remove());

  it(`${RESTARTS} crashes: each recovered, nothing left behind in the client process`, async (t) => {
    const args = ['--cert', files.cert, '--key', files.key];
    let relay = await startRelay(args);
    const port = relay.port;
    const host = await ClientHost.start({ log: 'warn', gc: true });
    let stopped = false;
    let sending;
    try {
      await connectClient(host, 'a', relay);
      await connectClient(host, 'b', relay);
      const a = (await host.identity('a')).macBytes;
      const b = (await host.identity('b')).macBytes;
      // Each sends to the other every 50 ms, as live links do: after a crash
      // the old sessions' next packets draw the resets.
      sending = (async () => {
        while (!stopped) {
          await Promise.all([host.send('a', ethFrame(b, a, 64)), host.send('b', ethFrame(a, b, 64))]).catch(() => {});
          await sleep(50);
        }
      })();

      const recoveries = [];
      let baseline;
      for (let n = 1; n <= RESTARTS; n++) {
        const attempts = { a: (await host.snapshot('a')).attempts, b: (await host.snapshot('b')).attempts };
        await killed(relay);
        relay = await startRelay(args, { listen: `127.0.0.1:${port}` });
        const restartedAt = Date.now();
        for (const name of ['a', 'b']) {
          await waitUntil(
            async () => {
              const s = await host.snapshot(name);
              return s.attempts > attempts[name] && s.status === 2 && s.connected;
            },
            { timeoutMs: 3 * BACK_WITHIN_MS, what: `restart ${n}: client ${name} back; log:\n${host.log.dump()}` },
          );
        }
        // Exchanging again: frames sent from now on arrive both ways.
        await host.call('a', 'recvAll');
        await host.call('b', 'recvAll');
        assert.ok((await host.collect('b', 1, BACK_WITHIN_MS)).length >= 1, `restart ${n}: nothing reached b`);
        assert.ok((await host.collect('a', 1, BACK_WITHIN_MS)).length >= 1, `restart ${n}: nothing reached a`);
        const tookMs = Date.now() - restartedAt;
        recoveries.push(tookMs);
        assert.ok(tookMs <= BACK_WITHIN_MS, `restart ${n}: exchanging again after ${tookMs} ms`);
        if (n === WARM_UP) baseline = await processStats(host);
      }
      const end = await processStats(host);
      const sorted = [...recoveries].sort((x, y) => x - y);
      t.diagnostic(`recovery ms: min ${sorted[0]}, median ${sorted[sorted.length >> 1]}, max ${sorted.at(-1)}`);
      t.diagnostic(`client process after restart ${WARM_UP}: ${baseline.fds} fds, RSS ${(baseline.rss / 1048576).toFixed(1)} MB;` +
                   ` after ${RESTARTS}: ${end.fds} fds, RSS ${(end.rss / 1048576).toFixed(1)} MB`);
      assert.equal(end.fds, baseline.fds, 'file descriptors left behind');
      assert.ok(end.rss - baseline.rss <= RSS_GROWTH_LIMIT,
                `RSS grew by ${((end.rss - baseline.rss) / 1048576).toFixed(1)} MB over ${RESTARTS - WARM_UP} restarts`);
    } finally {
      stopped = true;
      await sending;
      await host.close();
      await relay.stop();
    }
  });
});
