'use strict';
// tolvane-link/browser's schedule on a simulated WebTransport and clock:
// Register until the relay answers, a Heartbeat at once and every 15 s, and
// reconnection after 2, 4, 8, 16, then 30 s, back to 2 s once a session was up.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

let connectWith;
let protocol;
before(async () => {
  const dir = path.join(__dirname, '..', '..', '..', 'lib', 'browser');
  ({ connectWith } = await import(path.join(dir, 'link.js')));
  protocol = await import(path.join(dir, 'protocol.js'));
});

const flush = () => new Promise((resolve) => setImmediate(resolve));

// Timers that run only when the test moves the clock.
class SimulatedClock {
  now = 0;
  #timers = [];
  #seq = 0;
  setTimeout = (fn, ms) => {
    let at = this.now + Math.max(0, ms);
    if (this.throttleMs) at = Math.ceil(at / this.throttleMs) * this.throttleMs;
    const timer = { at, fn, seq: this.#seq++ };
    this.#timers.push(timer);
    return timer;
  };
  clearTimeout = (timer) => {
    this.#timers = this.#timers.filter((t) => t !== timer);
  };
  // Timers of a hidden tab the browser holds back: none fires before the
  // next whole `throttleMs`.
  throttleMs = 0;
  environment(WebTransport) {
    return { WebTransport, setTimeout: this.setTimeout, clearTimeout: this.clearTimeout, now: () => this.now };
  }
  async advanceTo(ms) {
    await flush();
    for (;;) {
      this.#timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
      const next = this.#timers[0];
      if (!next || next.at > ms) break;
      this.#timers.shift();
      this.now = next.at;
      next.fn();
      await flush();
    }
    this.now = ms;
    await flush();
  }
}

// A WebTransport whose sessions the test opens, fails and ends.
function simulatedWebTransport(clock, { refuse = () => false } = {}) {
  const sessions = [];
  class FakeWebTransport {
    constructor(url, options) {
      this.url = url;
      this.options = options;
      this.sent = [];
      this.openedAt = clock.now;
      let closeSession;
      this.closed = new Promise((resolve) => { closeSession = resolve; });
      this.end = () => closeSession({ closeCode: 0, reason: 'gone' });
      let push;
      this.datagrams = {
        readable: new ReadableStream({ start: (c) => { push = c; } }),
        writable: new WritableStream({ write: (d) => { this.sent.push({ at: clock.now, bytes: Buffer.from(d) }); } }),
      };
      this.deliver = (bytes) => push.enqueue(new Uint8Array(bytes));
      this.ready = refuse(sessions.length) ? Promise.reject(Object.assign(new Error('refused'), { name: 'WebTransportError' })) : Promise.resolve();
      this.ready.catch(() => {});
      sessions.push(this);
    }
    close() {
      this.end();
    }
  }
  return { FakeWebTransport, sessions };
}

const text = (d) => d.bytes.subarray(1).toString();

test('Register repeats 1, 2, 4, then every 8 s until the relay answers; heartbeats at once and every 15 s', async () => {
  const clock = new SimulatedClock();
  const { FakeWebTransport, sessions } = simulatedWebTransport(clock);
  const connect = connectWith(clock.environment(FakeWebTransport));
  const link = connect('https://relay.test:4433/', { mac: '52:54:00:ab:cd:ef' });
  await clock.advanceTo(30000);
  const s = sessions[0];
  const registers = s.sent.filter((d) => text(d).includes('Register')).map((d) => d.at);
  const beats = s.sent.filter((d) => text(d) === '{"type":"Heartbeat"}').map((d) => d.at);
  assert.deepEqual(registers, [0, 1000, 3000, 7000, 15000, 23000]);
  assert.deepEqual(beats, [0, 15000, 30000]);
  assert.equal(s.sent[0].bytes.toString('hex'), Buffer.from(protocol.encodeRegister([0x52, 0x54, 0, 0xab, 0xcd, 0xef])).toString('hex'));

  // Any control message stops the repeats; Assigned registers the link.
  s.deliver(protocol.encodeControl('{"type":"Assigned","ip":[10,0,0,7]}'));
  await clock.advanceTo(60000);
  assert.equal(s.sent.filter((d) => text(d).includes('Register')).length, 6);
  assert.deepEqual(await link.ready, { ip: '10.0.0.7', mac: '52:54:00:ab:cd:ef' });
  assert.equal(link.state, 'connected');
  await link.close();
  assert.equal(link.state, 'disconnected');
});

test('failed connects are retried after 2, 4, 8, 16, then 30 s; a session that came up resets the delay', async () => {
  const clock = new SimulatedClock();
  const up = new Set([6]); // the seventh attempt succeeds
  const { FakeWebTransport, sessions } = simulatedWebTransport(clock, { refuse: (n) => !up.has(n) });
  const connect = connectWith(clock.environment(FakeWebTransport));
  const link = connect('https://relay.test:4433/');
  const errors = [];
  link.addEventListener('error', ({ error }) => errors.push(error.code));
  await clock.advanceTo(90000);
  assert.deepEqual(sessions.map((s) => s.openedAt), [0, 2000, 6000, 14000, 30000, 60000, 90000]);
  assert.deepEqual(errors, ['ERR_TOLVANE_CONNECT'], 'one error for one distinct failure');
  sessions[6].end();
  await clock.advanceTo(92000);
  assert.equal(sessions.length, 8, 'the session was up: the next wait is 2 s');
  assert.equal(sessions[7].openedAt, 92000);
  assert.equal((await link.getStats()).reconnections, 7);
  await link.close();
});

test('frames queued while no session is up go after the next Register; whole and chunked frames arrive as frames', async () => {
  const clock = new SimulatedClock();
  const { FakeWebTransport, sessions } = simulatedWebTransport(clock, { refuse: (n) => n === 0 });
  const connect = connectWith(clock.environment(FakeWebTransport));
  const link = connect('https://relay.test:4433/');
  await clock.advanceTo(0);
  assert.equal(link.send(new Uint8Array(60).fill(1)), true);
  assert.equal(link.send(new Uint8Array(protocol.MAX_FRAME_SIZE + 1)), false);
  assert.equal((await link.getStats()).outgoingQueueDepth, 1);
  await clock.advanceTo(2000);
  const s = sessions[1];
  assert.deepEqual(s.sent.slice(0, 2).map((d) => d.bytes[0]), [0x00, 0x01]);
  assert.ok(text(s.sent[0]).includes('Register'));

  const got = [];
  link.addEventListener('frame', ({ frame }) => got.push(Buffer.from(frame)));
  const big = Uint8Array.from({ length: 2000 }, (_, i) => i % 251);
  s.deliver(protocol.encodeFrame(new Uint8Array([1, 2, 3])));
  for (const d of protocol.splitFrame(big, 77).reverse()) s.deliver(d);
  s.deliver(new Uint8Array([0x07, 1]));
  await clock.advanceTo(2001);
  assert.deepEqual(got.map((f) => f.length), [3, 2000]);
  assert.ok(got[1].equals(Buffer.from(big)));
  await link.close();
  assert.equal(link.send(new Uint8Array(60)), false);
});

test('a browser that does not take datagrams as fast as the page sends makes send() refuse, not hold them without bound', async () => {
  const clock = new SimulatedClock();
  class StuckWebTransport {
    constructor() {
      this.ready = Promise.resolve();
      this.closed = new Promise(() => {});
      this.datagrams = {
        readable: new ReadableStream(),
        // Never done with a write: the browser's queue only grows.
        writable: new WritableStream({ write: () => new Promise(() => {}) }, { highWaterMark: 16 }),
      };
    }
    close() {}
  }
  const connect = connectWith(clock.environment(StuckWebTransport));
  const link = connect('https://relay.test:4433/');
  await clock.advanceTo(0);
  let accepted = 0;
  while (link.send(new Uint8Array(60)) && accepted < 100000) accepted++;
  // Register and a Heartbeat went first; the rest is the bound.
  assert.ok(accepted > 4000 && accepted <= 4096 + 16, `accepted ${accepted}`);
  assert.equal((await link.getStats()).framesRefused, 1);
  link.close();
});

test('close() and an aborted signal end the link at once, in a connect, a session or a back-off', async (t) => {
  const cases = [
    { name: 'during a connect that never completes', ready: () => new Promise(() => {}), at: 0 },
    { name: 'during a session', ready: () => Promise.resolve(), at: 0 },
    { name: 'during a back-off', ready: () => Promise.reject(new Error('refused')), at: 1000 },
  ];
  for (const c of cases) {
    for (const how of ['close', 'abort']) {
      await t.test(`${how} ${c.name}`, async () => {
        const clock = new SimulatedClock();
        const made = [];
        class Transport {
          constructor() {
            this.ready = c.ready();
            this.ready.catch(() => {});
            let end;
            this.closed = new Promise((resolve) => { end = resolve; });
            this.close = () => { this.wasClosed = true; end({}); };
            this.datagrams = { readable: new ReadableStream(), writable: new WritableStream() };
            made.push(this);
          }
        }
        const connect = connectWith(clock.environment(Transport));
        const controller = new AbortController();
        const link = connect('https://relay.test:4433/', { signal: controller.signal });
        await clock.advanceTo(c.at);
        if (how === 'close') link.close();
        else controller.abort();
        await link.closed; // resolves without the clock moving on
        assert.equal(link.state, 'disconnected');
        // With the reason: the abort, else the last failure, else the close.
        const reason = how === 'abort' ? { name: 'AbortError' } : { code: c.at > 0 ? 'ERR_TOLVANE_CONNECT' : 'ERR_TOLVANE_CLOSED' };
        await assert.rejects(link.ready, reason);
        assert.ok(made.at(-1).wasClosed || c.at > 0, 'the transport of the attempt is closed');
        await clock.advanceTo(120000);
        assert.equal(made.length, 1, 'no attempt after closing');
        assert.equal(link.send(new Uint8Array(60)), false);
      });
    }
  }
});

test('a heartbeat due while the browser holds timers back goes with the next frame sent or received', async () => {
  const clock = new SimulatedClock();
  const { FakeWebTransport, sessions } = simulatedWebTransport(clock);
  const link = connectWith(clock.environment(FakeWebTransport))('https://relay.test:4433/');
  await clock.advanceTo(0);
  const s = sessions[0];
  s.deliver(protocol.encodeControl('{"type":"Assigned","ip":[10,0,0,9]}'));
  await clock.advanceTo(1);
  clock.throttleMs = 60000; // the tab is hidden: timers once a minute
  // The emulator sends a frame every 5 s, and one arrives every 7 s.
  const heartbeatTimes = () => s.sent.filter((d) => text(d) === '{"type":"Heartbeat"}').map((d) => d.at);
  for (let at = 1000; at <= 50000; at += 1000) {
    await clock.advanceTo(at);
    if (at % 5000 === 0) link.send(new Uint8Array(60));
    if (at % 7000 === 0) s.deliver(protocol.encodeFrame(new Uint8Array(60)));
    await clock.advanceTo(at);
  }
  const beats = heartbeatTimes();
  assert.equal(beats[0], 0);
  for (let i = 1; i < beats.length; i++) assert.ok(beats[i] - beats[i - 1] <= 15000 + 5000, `heartbeats at ${beats}`);
  assert.ok(beats.length >= 3, `heartbeats at ${beats}`);
  await link.close();
});
