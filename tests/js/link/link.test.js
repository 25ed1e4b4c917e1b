'use strict';
// The event-driven link (tolvane-link/link) against the reference relay:
// events and their order, the promises, closing, failures as coded errors,
// statistics, the machine's own MAC and the async iterator.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { connect } = require('tolvane-link/link');
const { startRelay } = require('../helpers/relay');
const { withTimeout, waitUntil } = require('../helpers/wait');
const { closedPortUrl, ethFrame, numberedFrame, frameNumber } = require('../helpers/fixtures');

const macBytes = (text) => text.split(':').map((h) => parseInt(h, 16));
const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

function pinned(relay, extra = {}) {
  return { serverCertificateHashes: [{ algorithm: 'sha-256', value: relay.certHash }], ...extra };
}

// Records every event of a link in one list, in the order they came.
function record(link) {
  const seen = [];
  link.on('status', (s) => seen.push(['status', s.state, s.attempt]));
  link.on('error', (e) => seen.push(['error', e.code]));
  link.on('frame', (f) => seen.push(['frame', f]));
  link.on('close', () => seen.push(['close']));
  return seen;
}

// Waits until `link` has received `count` frames in all.
const framesArrived = (link, count, what) =>
  waitUntil(() => link.getStats().framesReceived >= count, { timeoutMs: 8000, what });

describe('link through an echoing relay', { timeout: 60000 }, () => {
  let relay;
  before(async () => { relay = await startRelay(['--echo']); });
  after(async () => { await relay?.stop(); });

  it('reports connecting, connected, then frames in order, then disconnected and close', async () => {
    const link = connect(relay.url, pinned(relay));
    const seen = record(link);
    assert.equal(link.state, 'connecting');
    const { ip, mac } = await withTimeout(link.ready, 8000, 'ready');
    assert.match(ip, /^10\.0\.0\.\d+$/);
    assert.equal(mac, link.mac);
    assert.equal(link.state, 'connected');
    assert.equal(link.ip, ip);

    const me = macBytes(link.mac);
    const sent = Array.from({ length: 20 }, (_, i) => numberedFrame(BROADCAST, me, 64, i));
    for (const frame of sent) assert.equal(link.send(frame), true);
    await framesArrived(link, 20, '20 echoed frames');
    await withTimeout(link.close(), 5000, 'close');

    const frames = seen.filter(([kind]) => kind === 'frame').map(([, f]) => frameNumber(f, BROADCAST, me, 64));
    assert.deepEqual(frames, sent.map((_, i) => i));
    assert.deepEqual(seen.filter(([kind]) => kind !== 'frame'), [
      ['status', 'connecting', 1],
      ['status', 'connected', 1],
      ['status', 'disconnected', 1],
      ['close'],
    ]);
    const firstFrame = seen.findIndex(([kind]) => kind === 'frame');
    assert.ok(firstFrame > 1, 'frames came after connected');
    assert.equal(link.state, 'disconnected');
    assert.equal(link.send(sent[0]), false, 'a closed link refuses frames');
  });

  it('counts frames, bytes, refusals and datagrams, and reports the RTT while up', async () => {
    const link = connect(relay.url, pinned(relay));
    await withTimeout(link.ready, 8000, 'ready');
    const me = macBytes(link.mac);
    for (let i = 0; i < 10; i++) assert.equal(link.send(ethFrame(BROADCAST, me, 100, i)), true);
    assert.equal(link.send(Buffer.alloc(229501)), false, 'too large');
    // 2000 bytes travel as 3 chunks each way.
    assert.equal(link.send(ethFrame(BROADCAST, me, 2000, 99)), true);
    await framesArrived(link, 11, '11 echoed frames');

    const stats = link.getStats();
    assert.equal(stats.framesSent, 11);
    assert.equal(stats.bytesSent, 1000 + 2000);
    assert.equal(stats.framesRefused, 1);
    assert.equal(stats.framesReceived, 11);
    assert.equal(stats.bytesReceived, 1000 + 2000);
    assert.equal(stats.incompleteFramesDropped, 0);
    // Register and 13 frame datagrams out; Assigned and 13 back, at least.
    assert.ok(stats.datagrams.sent >= 14, `datagrams sent ${stats.datagrams.sent}`);
    assert.ok(stats.datagrams.received >= 14, `datagrams received ${stats.datagrams.received}`);
    // Repairs of lost datagrams: counted, whatever a loaded loopback loses.
    for (const name of ['repaired', 'repairsGivenUp', 'duplicated'])
      assert.ok(Number.isInteger(stats.datagrams[name]) && stats.datagrams[name] >= 0, `datagrams.${name}`);
    assert.equal(stats.reconnections, 0);
    assert.equal(stats.outgoingQueueDepth, 0);
    // Everything went out: the fair queue in front of the transport is empty
    // and has dropped nothing on an unloaded loopback.
    assert.deepEqual(stats.fairQueue, { datagrams: 0, bytes: 0, headSojourn: 0, trimmed: 0, stale: 0, overflow: 0 });
    assert.ok(Number.isInteger(stats.transportQueueDepth) && stats.transportQueueDepth >= 0, 'transportQueueDepth');
    for (const name of ['smoothedRtt', 'minRtt', 'rttVariation']) {
      assert.equal(typeof stats[name], 'number', name);
      assert.ok(stats[name] >= 0 && stats[name] < 10000, `${name} ${stats[name]} ms`);
    }
    assert.ok(stats.minRtt > 0 && stats.minRtt <= stats.smoothedRtt + stats.rttVariation * 4);

    await link.close();
    const closedStats = link.getStats();
    assert.equal(closedStats.smoothedRtt, null, 'no session, no RTT');
    assert.equal(closedStats.framesReceived, 11, 'counters survive the close');
  });

  it('asks for in-order delivery per flow unless order: false, and counts it in getStats().order', async () => {
    for (const [options, agreed] of [[{}, true], [{ order: false }, false]]) {
      const link = connect(relay.url, pinned(relay, options));
      await withTimeout(link.ready, 8000, 'ready');
      const me = macBytes(link.mac);
      for (let i = 0; i < 5; i++) assert.equal(link.send(numberedFrame(BROADCAST, me, 1500, i)), true);
      await framesArrived(link, 5, '5 echoed frames');
      const { order } = link.getStats();
      assert.equal(order.agreed, agreed, JSON.stringify(options));
      // What a loaded loopback loses or repeats is counted, not judged, here.
      for (const name of ['gapsPassedAfterHold', 'gapsPassedForBound', 'duplicatesDropped', 'heldFrames'])
        assert.ok(Number.isInteger(order[name]) && order[name] >= 0, `order.${name}`);
      if (!agreed) assert.equal(order.gapsPassedAfterHold + order.duplicatesDropped + order.heldFrames, 0);
      await link.close();
    }
  });

  it('iterates over received frames and ends when the link closes', async () => {
    const link = connect(relay.url, pinned(relay));
    await withTimeout(link.ready, 8000, 'ready');
    const me = macBytes(link.mac);
    const iterator = link[Symbol.asyncIterator]();
    for (let i = 0; i < 3; i++) link.send(numberedFrame(BROADCAST, me, 80, i));
    const got = [];
    for (let i = 0; i < 3; i++) {
      const { value, done } = await withTimeout(iterator.next(), 8000, `frame ${i}`);
      assert.equal(done, false);
      got.push(frameNumber(value, BROADCAST, me, 80));
    }
    assert.deepEqual(got, [0, 1, 2]);
    const pending = iterator.next();
    await link.close();
    assert.deepEqual(await withTimeout(pending, 5000, 'end of iteration'), { value: undefined, done: true });
  });

  it('buffers at most maxBuffered frames for an iterator and counts the rest as dropped', async () => {
    const link = connect(relay.url, pinned(relay));
    await withTimeout(link.ready, 8000, 'ready');
    const me = macBytes(link.mac);
    const frames = link.frames({ maxBuffered: 2 });
    for (let i = 0; i < 5; i++) link.send(numberedFrame(BROADCAST, me, 80, i));
    await framesArrived(link, 5, '5 echoed frames');
    assert.equal(link.getStats().framesDroppedByIterators, 3);
    const got = [];
    for await (const frame of frames) {
      got.push(frameNumber(frame, BROADCAST, me, 80));
      if (got.length === 2) break;
    }
    assert.deepEqual(got, [0, 1], 'the oldest stay, later ones are dropped');
    assert.equal(link.listenerCount('frame'), 0, 'break removes the iterator');
    await link.close();
  });
});

describe('link identity', { timeout: 60000 }, () => {
  let relay;
  before(async () => { relay = await startRelay([]); });
  after(async () => { await relay?.stop(); });

  it('registers the MAC it is given: the relay assigns per MAC and switches unicast to it', async () => {
    const own = '52:54:00:a1:b2:c3';
    const a = connect(relay.url, pinned(relay, { mac: own }));
    const b = connect(relay.url, pinned(relay, { mac: Uint8Array.from([0x52, 0x54, 0x00, 0xa1, 0xb2, 0xc4]) }));
    assert.equal(a.mac, own);
    assert.equal(b.mac, '52:54:00:a1:b2:c4');
    const [readyA, readyB] = await withTimeout(Promise.all([a.ready, b.ready]), 8000, 'both ready');
    assert.notEqual(readyA.ip, readyB.ip);

    const toA = ethFrame(macBytes(own), macBytes(b.mac), 60, 7);
    const arrived = once(a, 'frame');
    assert.equal(b.send(toA), true);
    const [frame] = await withTimeout(arrived, 8000, 'unicast to the registered MAC');
    assert.ok(frame.equals(toA));

    await a.close();
    const again = connect(relay.url, pinned(relay, { mac: own }));
    assert.equal((await withTimeout(again.ready, 8000, 'ready again')).ip, readyA.ip, 'same MAC, same address');
    await Promise.all([again.close(), b.close()]);
  });
});

describe('closing', { timeout: 60000 }, () => {
  it('close() before registration rejects ready with a code, resolves closed, and is idempotent', async () => {
    const link = connect(await closedPortUrl());
    const first = link.close();
    assert.equal(link.close(), first);
    await withTimeout(first, 5000, 'closed');
    await assert.rejects(link.ready, (e) => ['ERR_TOLVANE_CLOSED', 'ERR_TOLVANE_CONNECT'].includes(e.code));
    assert.equal(link.state, 'disconnected');
  });

  it('an abort signal closes the link and rejects ready with an AbortError', async () => {
    const controller = new AbortController();
    const link = connect(await closedPortUrl(), { signal: controller.signal });
    controller.abort(new Error('enough'));
    await withTimeout(link.closed, 5000, 'closed after abort');
    await assert.rejects(link.ready, { name: 'AbortError', code: 'ABORT_ERR' });
  });

  it('an already aborted signal makes no attempt at all', async () => {
    const link = connect(await closedPortUrl(), { signal: AbortSignal.abort() });
    await withTimeout(link.closed, 5000, 'closed');
    await assert.rejects(link.ready, { name: 'AbortError' });
    assert.equal(link.attempt, 0);
    assert.equal(link.getStats().reconnections, 0);
  });

  it('never leaves an unhandled rejection when ready is not awaited', async () => {
    const unhandled = [];
    const onUnhandled = (reason) => unhandled.push(reason);
    process.on('unhandledRejection', onUnhandled);
    try {
      const link = connect(await closedPortUrl(), { retry: false });
      await withTimeout(link.closed, 8000, 'closed');
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepEqual(unhandled, []);
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
  });
});

// A closed link ends at once whatever it is doing, as socket.destroy() does:
// the bound is far below the first 2 s back-off and a handshake's time-out.
describe('closing at once in every state', { timeout: 60000 }, () => {
  const CLOSE_BOUND_MS = 500;
  let relay;
  let silent;
  before(async () => {
    relay = await startRelay(['--echo']);
    // Takes the link's packets and never answers: the handshake hangs.
    silent = dgram.createSocket('udp4');
    await new Promise((resolve) => silent.bind(0, '127.0.0.1', resolve));
  });
  after(async () => {
    await relay?.stop();
    silent?.close();
  });

  // Each brings a link, opened with `options`, into its state.
  const states = {
    // Once the relay host has the link's first packet.
    connecting: async (options) => {
      const link = connect(`https://127.0.0.1:${silent.address().port}/`, options);
      await withTimeout(once(silent, 'message'), 8000, 'the first handshake packet');
      assert.equal(link.state, 'connecting');
      return link;
    },
    'in a reconnection delay': async (options) => {
      const link = connect(await closedPortUrl(), options);
      await waitUntil(() => link.state === 'disconnected', { timeoutMs: 8000, what: 'the first attempt to fail' });
      return link;
    },
    connected: async (options) => {
      const link = connect(relay.url, pinned(relay, options));
      await withTimeout(link.ready, 8000, 'ready');
      return link;
    },
  };

  for (const [state, reach] of Object.entries(states)) {
    for (const way of ['close()', 'an aborted signal']) {
      it(`${way} while ${state}`, async () => {
        const controller = new AbortController();
        const link = await reach(way === 'close()' ? {} : { signal: controller.signal });
        const started = performance.now();
        if (way === 'close()') link.close(); else controller.abort();
        await withTimeout(link.closed, 8000, 'closed');
        const took = performance.now() - started;
        assert.ok(took < CLOSE_BOUND_MS, `closed after ${took.toFixed(0)} ms`);
        assert.equal(link.state, 'disconnected');
        if (state === 'connected') return;
        if (way === 'close()') {
          await assert.rejects(link.ready, (e) => ['ERR_TOLVANE_CLOSED', 'ERR_TOLVANE_CONNECT'].includes(e.code));
        } else {
          await assert.rejects(link.ready, { name: 'AbortError' });
        }
      });
    }
  }
});

describe('failures', { timeout: 60000 }, () => {
  let relay;
  before(async () => { relay = await startRelay([]); });
  after(async () => { await relay?.stop(); });

  it('reports a rejected certificate pin once while it keeps retrying', async () => {
    const link = connect(relay.url, {
      serverCertificateHashes: [{ algorithm: 'sha-256', value: 'ab'.repeat(32) }], retry: true,
    });
    const seen = record(link);
    const errors = [];
    link.on('error', (e) => errors.push(e));
    // The second attempt fails the same way (after a 2 s back-off).
    await waitUntil(() => link.attempt === 2 && link.state === 'disconnected', {
      timeoutMs: 10000, what: 'the second attempt to fail',
    });
    await link.close();
    assert.equal(errors.length, 1);
    assert.equal(errors[0].code, 'ERR_TOLVANE_CERT_REJECTED');
    assert.match(errors[0].message, /certificate rejected: hash does not match/);
    assert.deepEqual(seen.filter(([kind]) => kind !== 'frame'), [
      ['status', 'connecting', 1],
      ['error', 'ERR_TOLVANE_CERT_REJECTED'],
      ['status', 'disconnected', 1],
      ['status', 'connecting', 2],
      ['status', 'disconnected', 2],
      ['close'],
    ]);
  });

  it('with retry: false a failed connect closes the link; no error listener needed', async () => {
    const link = connect(await closedPortUrl(), { retry: false });
    await withTimeout(link.closed, 8000, 'closed');
    await assert.rejects(link.ready, { code: 'ERR_TOLVANE_CONNECT' });
    assert.equal(link.lastError.code, 'ERR_TOLVANE_CONNECT');
    assert.equal(link.attempt, 1);
  });

  it('with retry: false a lost session closes the link, and says why', async () => {
    const closing = await startRelay(['--close-after', '1']);
    try {
      const link = connect(closing.url, pinned(closing, { retry: false }));
      const statuses = [];
      link.on('status', (s) => statuses.push(s));
      await withTimeout(link.ready, 8000, 'ready');
      await withTimeout(link.closed, 8000, 'closed after the session ended');
      assert.deepEqual(statuses.map((s) => [s.state, s.attempt]), [['connecting', 1], ['connected', 1], ['disconnected', 1]]);
      assert.match(statuses[2].reason, /./);
    } finally {
      await closing.stop();
    }
  });

  it('reconnects after a lost session, counts it, and reports disconnected at once', async () => {
    const closing = await startRelay(['--close-after', '1']);
    try {
      const link = connect(closing.url, pinned(closing));
      const statuses = [];
      link.on('status', (s) => statuses.push([s.state, s.attempt]));
      await withTimeout(link.ready, 8000, 'ready');
      await waitUntil(() => link.attempt === 2 && link.state === 'connected', { timeoutMs: 10000, what: 'the second session' });
      assert.equal(link.getStats().reconnections, 1);
      await link.close();
      assert.deepEqual(statuses.slice(0, 5), [
        ['connecting', 1], ['connected', 1], ['disconnected', 1], ['connecting', 2], ['connected', 2],
      ]);
    } finally {
      await closing.stop();
    }
  });
});

// What no retry can fix is told apart by code and, unless the caller asked
// to keep retrying, rejects `ready` at the first attempt, as the browser does.
describe('permanent failures', { timeout: 60000 }, () => {
  let relay;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'link-tokens-'));
    fs.writeFileSync(path.join(dir, 'tokens'), 'the-token\n');
    relay = await startRelay(['--token-file', path.join(dir, 'tokens')]);
  });
  after(async () => {
    await relay?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const cases = [
    { what: 'a pin the certificate does not match', code: 'ERR_TOLVANE_CERT_REJECTED',
      open: (options) => connect(`${relay.url}?token=the-token`, {
        serverCertificateHashes: [{ algorithm: 'sha-256', value: 'ab'.repeat(32) }], ...options,
      }) },
    { what: 'no token (401)', code: 'ERR_TOLVANE_UNAUTHORIZED',
      open: (options) => connect(relay.url, pinned(relay, options)) },
    { what: 'a wrong token (403)', code: 'ERR_TOLVANE_FORBIDDEN',
      open: (options) => connect(`${relay.url}?token=not-the-token`, pinned(relay, options)) },
    { what: 'a host name that does not exist', code: 'ERR_TOLVANE_HOST_UNKNOWN',
      open: (options) => connect('https://no-such-host.invalid:4433/', options) },
  ];

  for (const { what, code, open } of cases) {
    it(`${what}: ${code} rejects ready and closes the link`, async () => {
      const link = open({});
      const errors = [];
      link.on('error', (e) => errors.push(e));
      await assert.rejects(withTimeout(link.ready, 8000, 'ready'), { code, permanent: true, attempt: 1 });
      await withTimeout(link.closed, 8000, 'closed');
      assert.deepEqual(errors.map((e) => e.code), [code]);
      assert.equal(link.attempt, 1);
      assert.equal(link.lastError.code, code);
    });

    it(`${what}: retry: true keeps trying`, async () => {
      const link = open({ retry: true });
      const errors = [];
      link.on('error', (e) => errors.push(e));
      await waitUntil(() => link.attempt === 2 && link.state === 'disconnected', {
        timeoutMs: 10000, what: 'the second attempt to fail',
      });
      assert.equal(link.state, 'disconnected');
      await link.close();
      assert.deepEqual(errors.map((e) => e.code), [code], 'the same failure is reported once');
      await assert.rejects(link.ready, { code });
    });
  }

  it('a failure that may pass is retried by default', async () => {
    const link = connect(await closedPortUrl());
    await waitUntil(() => link.attempt === 2, { timeoutMs: 10000, what: 'a second attempt' });
    await link.close();
    assert.equal(link.lastError.code, 'ERR_TOLVANE_CONNECT');
    assert.equal(link.lastError.permanent, false);
  });
});

// A program that handles a link's failures itself gets no lines on stderr
// from it; without a listener the worker prints them as before.
describe('log records', { timeout: 60000 }, () => {
  // Runs a link to a closed port in a child until its second attempt has
  // failed; `setup` is the code that takes charge of the records, if any.
  async function run(setup) {
    const url = await closedPortUrl();
    const script = `
      const { connect } = require('tolvane-link/link');
      const records = [];
      const link = connect(${JSON.stringify(url)}, ${setup.options ?? '{}'});
      ${setup.listen ?? ''}
      const timer = setInterval(async () => {
        if (link.attempt < 2 || link.state !== 'disconnected') return;
        clearInterval(timer);
        await link.close();
        process.stdout.write(JSON.stringify(records));
      }, 10);`;
    const { execFile } = require('node:child_process');
    return new Promise((resolve, reject) => {
      execFile(process.execPath, ['-e', script], { timeout: 20000, env: { ...process.env, TOLVANE_LOG: 'error' } },
        (error, stdout, stderr) => (error ? reject(error) : resolve({ records: JSON.parse(stdout), stderr })));
    });
  }
  const failed = /\[WebTransport\] Connection failed: /;

  it('without a listener the failures go to stderr', async () => {
    const { stderr } = await run({});
    assert.match(stderr, failed);
  });

  const takers = {
    "an 'error' listener": { listen: "link.on('error', () => {});" },
    "a 'log' listener": { listen: "link.on('log', (r) => records.push(r));" },
    'a logger option': { options: '{ logger: (r) => records.push(r) }' },
  };
  for (const [what, setup] of Object.entries(takers)) {
    it(`with ${what} nothing goes to stderr`, async () => {
      const { records, stderr } = await run(setup);
      assert.equal(stderr, '');
      if (!setup.listen?.includes("'error'")) {
        assert.ok(records.some((r) => r.level === 'error' && failed.test(r.message)), JSON.stringify(records));
      }
    });
  }
});

describe('bad options throw at once', () => {
  const hash = (value, algorithm = 'sha-256') => ({ serverCertificateHashes: [{ algorithm, value }] });
  const CASES = [
    ['no URL', [undefined], TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['a URL that does not parse', ['not a url'], TypeError, 'ERR_INVALID_URL'],
    ['an http URL', ['http://127.0.0.1:4433/'], TypeError, 'ERR_INVALID_URL'],
    ['options that are not an object', ['https://127.0.0.1:1/', 5], TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['hashes that are not an Array', ['https://127.0.0.1:1/', { serverCertificateHashes: 'ab' }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['a bad hash after a good one', ['https://127.0.0.1:1/', { serverCertificateHashes: [hash('00'.repeat(32)).serverCertificateHashes[0], hash('1'.repeat(63)).serverCertificateHashes[0]] }], RangeError, 'ERR_INVALID_ARG_VALUE', /serverCertificateHashes\[1\]\.value/],
    ['a second entry that is not an object', ['https://127.0.0.1:1/', { serverCertificateHashes: [hash('00'.repeat(32)).serverCertificateHashes[0], 'ab'.repeat(32)] }], TypeError, 'ERR_INVALID_ARG_TYPE', /serverCertificateHashes\[1\]/],
    ['another algorithm', ['https://127.0.0.1:1/', hash('00'.repeat(32), 'sha-1')], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['63 hex digits', ['https://127.0.0.1:1/', hash('0'.repeat(63))], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['a non-hex digit', ['https://127.0.0.1:1/', hash('g'.repeat(64))], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['31 bytes', ['https://127.0.0.1:1/', hash(new Uint8Array(31))], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['a number as hash value', ['https://127.0.0.1:1/', hash(42)], TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['a malformed MAC', ['https://127.0.0.1:1/', { mac: '52:54:00:00:00' }], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['a multicast MAC', ['https://127.0.0.1:1/', { mac: '01:00:5e:00:00:01' }], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['the broadcast MAC', ['https://127.0.0.1:1/', { mac: new Uint8Array(6).fill(0xff) }], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['the zero MAC', ['https://127.0.0.1:1/', { mac: new Uint8Array(6) }], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['a 7-byte MAC', ['https://127.0.0.1:1/', { mac: new Uint8Array(7) }], RangeError, 'ERR_INVALID_ARG_VALUE'],
    ['a signal that is not one', ['https://127.0.0.1:1/', { signal: {} }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['retry that is not a boolean', ['https://127.0.0.1:1/', { retry: 'no' }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['order that is not a boolean', ['https://127.0.0.1:1/', { order: 0 }], TypeError, 'ERR_INVALID_ARG_TYPE', /options\.order/],
    ['logger that is not a function', ['https://127.0.0.1:1/', { logger: console }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['a repair deadline that is not a number', ['https://127.0.0.1:1/', { repairDeadlineMs: '200' }], TypeError, 'ERR_INVALID_ARG_TYPE', /repairDeadlineMs/],
    ['a negative repair deadline', ['https://127.0.0.1:1/', { repairDeadlineMs: -1 }], RangeError, 'ERR_INVALID_ARG_VALUE', /repairDeadlineMs/],
    ['a fractional repair deadline', ['https://127.0.0.1:1/', { repairDeadlineMs: 2.5 }], RangeError, 'ERR_INVALID_ARG_VALUE', /repairDeadlineMs/],
    ['a repair deadline beyond 10 s', ['https://127.0.0.1:1/', { repairDeadlineMs: 10001 }], RangeError, 'ERR_INVALID_ARG_VALUE', /repairDeadlineMs/],
    ['a repair deadline that is NaN', ['https://127.0.0.1:1/', { repairDeadlineMs: NaN }], RangeError, 'ERR_INVALID_ARG_VALUE', /repairDeadlineMs/],
  ];
  for (const [what, args, type, code, message = /./] of CASES) {
    it(what, () => {
      assert.throws(() => connect(...args), (e) => e instanceof type && e.code === code && message.test(e.message));
    });
  }

  it('accepts a repair deadline and connects with it', async () => {
    const relay = await startRelay([]);
    try {
      const link = connect(new URL(relay.url), { ...hash(relay.certHash), repairDeadlineMs: 250 });
      await withTimeout(link.ready, 8000, 'ready');
      await link.close();
    } finally {
      await relay.stop();
    }
  });

  it('accepts the hash as bytes, as the browser does', async () => {
    const relay = await startRelay([]);
    try {
      const link = connect(new URL(relay.url), hash(Uint8Array.from(Buffer.from(relay.certHash, 'hex')).buffer));
      await withTimeout(link.ready, 8000, 'ready');
      await link.close();
    } finally {
      await relay.stop();
    }
  });

  it('accepts a certificate matching any listed hash, in any place, and rejects one matching none', async () => {
    const relay = await startRelay([]);
    const entry = (value) => ({ algorithm: 'sha-256', value });
    try {
      for (const hashes of [[entry('ab'.repeat(32)), entry(relay.certHash)], [entry(relay.certHash), entry('cd'.repeat(32))]]) {
        const link = connect(relay.url, { serverCertificateHashes: hashes });
        await withTimeout(link.ready, 8000, 'ready');
        await link.close();
      }
      const link = connect(relay.url, { serverCertificateHashes: [entry('ab'.repeat(32)), entry('cd'.repeat(32))] });
      link.on('error', () => {});
      await assert.rejects(withTimeout(link.ready, 8000, 'ready'), { code: 'ERR_TOLVANE_CERT_REJECTED' });
      await link.close();
    } finally {
      await relay.stop();
    }
  });

  it('send() of something that is not bytes throws; close() is safe to repeat', async () => {
    const link = connect('https://127.0.0.1:1/', { signal: AbortSignal.abort() });
    assert.throws(() => link.send('frame'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
    await link.close();
    await link.close();
  });
});
