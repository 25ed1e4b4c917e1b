'use strict';
// A relay forwarding on several threads (--threads 4): clients whose
// sessions are spread over the threads (--sessions-per-thread fills each
// thread with a few before the next) exchange unicast and
// broadcast frames, all delivered once and intact; every thread shows its
// busy time in the metrics; and after a crash and restart on the same port
// and key, an old client's packets draw a stateless reset whichever thread
// reads them.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { makeCertFiles } = require('../helpers/cert_files');
const { connectClient, ethFrame } = require('../helpers/fixtures');
const { readMetrics } = require('../helpers/metrics');
const { sleep, waitUntil } = require('../helpers/wait');

const THREADS = 4;
const CLIENTS = 8;
const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

describe('a relay on several threads', { timeout: 110000 }, () => {
  let files;
  before(() => {
    files = makeCertFiles();
  });
  after(() => files?.remove());

  it('delivers unicast and broadcast frames between clients on different threads', async () => {
    // Two a thread: every thread has sessions, and most frames cross threads.
    const relay = await startRelay(['--threads', String(THREADS), '--sessions-per-thread', '2', '--metrics', '127.0.0.1:0']);
    const host = await ClientHost.start();
    try {
      const names = Array.from({ length: CLIENTS }, (_, i) => `c${i}`);
      for (const name of names) await connectClient(host, name, relay);
      const macs = {};
      for (const name of names) macs[name] = (await host.identity(name)).macBytes;

      // Each client broadcasts one 64-byte frame and sends a 1514-byte
      // frame (two chunks) to the next one.
      const expected = Object.fromEntries(names.map((n) => [n, []]));
      for (const [i, name] of names.entries()) {
        const broadcast = ethFrame(BROADCAST, macs[name], 64, i);
        const next = names[(i + 1) % CLIENTS];
        const unicast = ethFrame(macs[next], macs[name], 1514, 100 + i);
        assert.equal(await host.send(name, broadcast), true);
        assert.equal(await host.send(name, unicast), true);
        for (const other of names) if (other !== name) expected[other].push(broadcast.toString('hex'));
        expected[next].push(unicast.toString('hex'));
      }
      for (const name of names) {
        const got = (await host.collect(name, expected[name].length, 10000)).map((f) => f.toString('hex'));
        assert.deepEqual(got.sort(), [...expected[name]].sort(), `frames at ${name}`);
      }
      await sleep(300);
      for (const name of names) {
        assert.deepEqual(await host.collect(name, 0, 100), [], `nothing more, nothing twice at ${name}`);
      }

      const metrics = await readMetrics(relay);
      const busy = Object.keys(metrics).filter((k) => k.startsWith('tolvane_relay_thread_busy_seconds_total{'));
      assert.equal(busy.length, THREADS, `one busy time per thread: ${busy.join(', ')}`);
      assert.equal(metrics['tolvane_relay_sessions'], CLIENTS);
      assert.equal(metrics['tolvane_relay_frames_forwarded_total'], CLIENTS * (CLIENTS - 1) + CLIENTS);
      assert.equal(metrics['tolvane_relay_frames_dropped_total{reason="overloaded"}'], 0);
    } finally {
      await host.close();
      await relay.stop();
    }
  });

  it('after a crash and restart, old clients get stateless resets and come back', async () => {
    // One a thread: each thread of the restarted relay meets an old client.
    const args = ['--threads', String(THREADS), '--sessions-per-thread', '1', '--cert', files.cert, '--key', files.key];
    const relay = await startRelay(args);
    const host = await ClientHost.start({ log: 'info,tolvane::transport=debug' });
    let again;
    try {
      const names = ['r0', 'r1', 'r2', 'r3'];
      for (const name of names) await connectClient(host, name, relay);
      await new Promise((resolve) => {
        relay.proc.once('exit', resolve);
        relay.proc.kill('SIGKILL');
      });
      again = await startRelay(args, { listen: `127.0.0.1:${relay.port}` });
      // Each client's next packet (a frame here) meets the new relay.
      const sendAll = async () => {
        for (const name of names) {
          const { macBytes } = await host.identity(name);
          await host.send(name, ethFrame(BROADCAST, macBytes, 64)).catch(() => {});
        }
      };
      await waitUntil(
        async () => {
          await sendAll();
          const snapshots = await Promise.all(names.map((n) => host.snapshot(n)));
          return snapshots.every((s) => s.attempts >= 2 && s.status === 2 && s.connected);
        },
        { timeoutMs: 15000, intervalMs: 200, what: `every client to register again; log:\n${host.log.dump()}` },
      );
      const resets = host.log
        .find(/^QUIC client connection to .* closed: /, 'DEBUG')
        .filter((r) => /stateless reset/.test(r.message));
      assert.equal(resets.length, names.length, 'each old session was reset, none timed out');
    } finally {
      await host.close();
      await again?.stop();
      if (!relay.exited) await relay.stop();
    }
  });
});
