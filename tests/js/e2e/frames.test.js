'use strict';
// Frames over the link, end to end through the reference relay: between two
// clients through its learning switch, back from its echo mode, and frames
// and odd datagrams the relay sends on its own.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelayAndHost, stopRelayAndHost, hostWithRelayPerCase } = require('../helpers/relay_host');
const { sleep } = require('../helpers/wait');
const { connectClient, datagramCount, ethFrame, pattern } = require('../helpers/fixtures');

const MAX_FRAME = 255 * 900; // 229,500: the most 255 chunks carry

describe('frames between two clients through the switch', { timeout: 60000 }, () => {
  let relay;
  let host;
  let macA;
  let macB;
  before(async () => {
    ({ relay, host } = await startRelayAndHost([], { log: 'info' }));
    await Promise.all([connectClient(host, 'a', relay), connectClient(host, 'b', relay)]);
    macA = (await host.identity('a')).macBytes;
    macB = (await host.identity('b')).macBytes;
  });
  after(() => stopRelayAndHost({ relay, host }));

  // Whole frames up to 950 bytes, chunked from 951 on, up to 255 chunks.
  const SIZES = [14, 60, 950, 951, 1514, 1800, 1801, 9000, 65535, MAX_FRAME];
  for (const [i, size] of SIZES.entries()) {
    it(`carries a ${size}-byte frame both ways`, async () => {
      const ab = ethFrame(macB, macA, size, 2 * i);
      const ba = ethFrame(macA, macB, size, 2 * i + 1);
      assert.equal(await host.send('a', ab), true);
      const atB = await host.collect('b', 1, 8000);
      assert.equal(atB.length, 1, `b got ${atB.length} frames`);
      assert.ok(atB[0].equals(ab), `a -> b: ${atB[0].length} bytes, first difference corrupts the frame`);

      assert.equal(await host.send('b', ba), true);
      const atA = await host.collect('a', 1, 8000);
      assert.equal(atA.length, 1, `a got ${atA.length} frames`);
      assert.ok(atA[0].equals(ba), 'b -> a frame differs');

      if (size > 950) {
        const n = datagramCount(size);
        assert.equal(host.log.find(`[WebTransport] Sending ${size} bytes in ${n} chunks`, 'INFO').length, 2);
        const rebuilt = await host.log.waitForCount(`[WebTransport] Reassembled ${size} byte frame from ${n} chunks`, 2, { level: 'INFO' });
        assert.equal(rebuilt.length, 2);
      } else {
        assert.deepEqual(host.log.find(new RegExp(`Sending ${size} bytes`)), []);
      }
    });
  }

  it('delivers a burst of mixed frames, each intact', async () => {
    const sizes = [60, 1514, 200, 3000, 950, 951, 64, 4000, 1500, 100];
    const sent = sizes.map((s, i) => ethFrame(macB, macA, s, 100 + i));
    for (const f of sent) assert.equal(await host.send('a', f), true);
    const got = await host.collect('b', sent.length, 8000);
    assert.equal(got.length, sent.length);
    const key = (b) => b.toString('base64');
    assert.deepEqual(got.map(key).sort(), sent.map(key).sort());
  });

  it('hands received frames to recv oldest first, then null', async () => {
    const sent = [1, 2, 3].map((seed) => ethFrame(macB, macA, 100, 200 + seed));
    for (const f of sent) assert.equal(await host.send('a', f), true);
    await sleep(500);
    for (const f of sent) {
      const got = await host.call('b', 'recv');
      assert.ok(got && Buffer.from(got).equals(f), 'frame out of order or missing');
    }
    assert.equal(await host.call('b', 'recv'), null);
    assert.deepEqual(await host.call('b', 'recvAll'), []);
  });

  it(`refuses a frame of ${MAX_FRAME + 1} bytes with an Error record`, async () => {
    assert.equal(await host.send('a', ethFrame(macB, macA, MAX_FRAME + 1)), false);
    await host.log.waitFor(new RegExp(`^\\[WebTransport\\] .*\\b${MAX_FRAME + 1}\\b`), { level: 'ERROR', timeoutMs: 2000 });
    assert.deepEqual(await host.collect('b', 1, 700), []);
    // The link is not harmed by the refusal.
    const small = ethFrame(macB, macA, 60, 250);
    assert.equal(await host.send('a', small), true);
    const got = await host.collect('b', 1, 5000);
    assert.ok(got[0]?.equals(small));
    const s = await host.snapshot('a');
    assert.equal(s.status, 2);
    assert.equal(s.attempts, 1);
  });
});

describe('the learning switch with three clients', { timeout: 30000 }, () => {
  let relay;
  let host;
  const mac = {};
  before(async () => {
    ({ relay, host } = await startRelayAndHost([], { log: 'info' }));
    await Promise.all(['a', 'b', 'c'].map((n) => connectClient(host, n, relay)));
    for (const n of ['a', 'b', 'c']) mac[n] = (await host.identity(n)).macBytes;
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('floods a broadcast frame to every other client', async () => {
    const bcast = ethFrame([0xff, 0xff, 0xff, 0xff, 0xff, 0xff], mac.a, 60, 1);
    assert.equal(await host.send('a', bcast), true);
    const [atB, atC] = await Promise.all([host.collect('b', 1, 5000), host.collect('c', 1, 5000)]);
    assert.ok(atB[0]?.equals(bcast));
    assert.ok(atC[0]?.equals(bcast));
    assert.deepEqual(await host.collect('a', 1, 300), [], 'the sender got its own broadcast');
  });

  it('sends a frame for a learned address to that client only', async () => {
    // c has not sent anything yet in this test; let the switch learn it.
    const hello = ethFrame([0xff, 0xff, 0xff, 0xff, 0xff, 0xff], mac.c, 60, 2);
    assert.equal(await host.send('c', hello), true);
    await Promise.all([host.collect('a', 1, 3000), host.collect('b', 1, 3000)]);
    const unicast = ethFrame(mac.c, mac.a, 1514, 3);
    assert.equal(await host.send('a', unicast), true);
    const atC = await host.collect('c', 1, 5000);
    assert.ok(atC[0]?.equals(unicast));
    assert.deepEqual(await host.collect('b', 1, 300), [], 'b got a frame meant for c');
  });

  it('passes on no frame shorter than an Ethernet header, and goes on working', async () => {
    for (const len of [0, 1, 13]) assert.equal(await host.send('a', Buffer.alloc(len, 0xff)), true);
    assert.deepEqual(await host.collect('b', 1, 500), []);
    const ok = ethFrame(mac.b, mac.a, 14, 4);
    assert.equal(await host.send('a', ok), true);
    const got = await host.collect('b', 1, 5000);
    assert.ok(got[0]?.equals(ok));
  });
});

describe('frames echoed by the relay', { timeout: 30000 }, () => {
  let relay;
  let host;
  before(async () => {
    ({ relay, host } = await startRelayAndHost(['--echo'], { log: 'info' }));
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('sends frames queued before the session once it is up', async () => {
    await host.create('a', relay.url, relay.certHash);
    const early = pattern(300, 7);
    assert.equal(await host.send('a', early), true);
    const got = await host.collect('a', 1, 8000);
    assert.equal(got.length, 1);
    assert.ok(got[0].equals(early));
  });

  const CASES = [
    { name: 'an empty frame comes back as a zero-length Buffer', frame: Buffer.alloc(0) },
    { name: 'a one-byte frame', frame: Buffer.from([0x42]) },
    { name: 'a 950-byte frame', frame: pattern(950, 1) },
    { name: 'a 951-byte frame', frame: pattern(951, 2) },
    { name: `a ${MAX_FRAME}-byte frame`, frame: pattern(MAX_FRAME, 3) },
  ];
  for (const c of CASES) {
    it(c.name, async () => {
      assert.equal(await host.send('a', c.frame), true);
      const got = await host.collect('a', 1, 8000);
      assert.equal(got.length, 1);
      assert.ok(Buffer.isBuffer(got[0]));
      assert.equal(got[0].length, c.frame.length);
      assert.ok(got[0].equals(c.frame));
    });
  }
});

describe('frames the relay sends on its own', { timeout: 40000 }, () => {
  const suite = hostWithRelayPerCase({ log: 'info' });

  for (const size of [0, 64, 950, 951, 5000, MAX_FRAME]) {
    it(`a ${size}-byte frame${size > 950 ? ', chunked,' : ''} arrives whole`, async () => {
      const { host } = suite;
      const relay = await suite.startRelay(['--send-frame-size', String(size)]);
      const name = `s${size}`;
      await host.create(name, relay.url, relay.certHash);
      const got = await host.collect(name, 1, 8000);
      assert.equal(got.length, 1);
      assert.equal(got[0].length, size);
      assert.ok(got[0].equals(pattern(size)), 'bytes differ from i % 251');
      if (size > 950) {
        await host.log.waitFor(`[WebTransport] Reassembled ${size} byte frame from ${datagramCount(size)} chunks`, { level: 'INFO' });
      }
      await host.shutdown(name);
    });
  }
});

describe('datagrams of an unknown kind', { timeout: 40000 }, () => {
  const suite = hostWithRelayPerCase({ log: 'info' });

  for (const kind of [3, 7, 255]) {
    it(`kind ${kind} is logged with its number and the session goes on`, async () => {
      const { host } = suite;
      const relay = await suite.startRelay(['--echo', '--send-kind', String(kind)]);
      const name = `k${kind}`;
      await connectClient(host, name, relay);
      const rec = await host.log.waitFor(`[WebTransport] Unknown message type: ${kind}`, { timeoutMs: 5000 });
      assert.equal(rec.level, 'WARN');
      const probe = pattern(80, kind);
      assert.equal(await host.send(name, probe), true);
      const got = await host.collect(name, 1, 5000);
      assert.ok(got[0]?.equals(probe), 'echo after the unknown datagram');
      const s = await host.snapshot(name);
      assert.equal(s.status, 2);
      assert.equal(s.attempts, 1);
      await host.shutdown(name);
    });
  }
  it('nothing ended a session', () => {
    assert.deepEqual(suite.host.log.find(/Connection lost/), []);
  });
});
