'use strict';
// Child side of ClientHost (see child.js): holds WebTransportClient objects
// in its own process, so their log records arrive on a stderr the test can
// read and a misbehaving worker cannot take the test runner down with it.
// Requests come over IPC as { id, op, ... } and are answered { id, result }
// or { id, error }.
const path = require('node:path');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const { WebTransportClient, ConnectionStatus } = require(REPO_ROOT);
const { numberedFrame, frameNumber } = require('./fixtures');

const clients = new Map();
const watches = new Map();

function client(name) {
  const c = clients.get(name);
  if (!c) throw new Error(`no client named ${name}`);
  return c;
}

function toBuffer(value) {
  if (Buffer.isBuffer(value)) return value;
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError('expected bytes');
}

function snapshot(c) {
  return {
    status: c.status(),
    connected: c.isConnected(),
    registered: c.isRegistered(),
    attempts: c.connectionAttempts(),
    ip: c.assignedIp(),
    ipBytes: c.assignedIpBytes(),
  };
}

const sameState = (a, b) =>
  a.status === b.status && a.connected === b.connected && a.registered === b.registered && a.attempts === b.attempts &&
  a.ip === b.ip;

// Records every change of a client's state, polling as fast as the event loop
// allows, with the time (Date.now()) at which the change was first seen.
function startWatch(name, intervalMs = 0) {
  const c = client(name);
  const w = { changes: [], running: true };
  const tick = () => {
    if (!w.running || !clients.has(name)) return;
    const s = snapshot(c);
    const last = w.changes[w.changes.length - 1];
    if (!last || !sameState(last, s)) w.changes.push({ at: Date.now(), ...s });
    if (intervalMs > 0) setTimeout(tick, intervalMs);
    else setImmediate(tick);
  };
  watches.set(name, w);
  tick();
}

function stopWatch(name) {
  const w = watches.get(name);
  if (!w) throw new Error(`no watch on ${name}`);
  w.running = false;
  watches.delete(name);
  return w.changes;
}

// Polls recvAll (setImmediate loop) until `count` frames have arrived or
// `timeoutMs` has passed; returns what arrived.
function collect(name, count, timeoutMs) {
  const c = client(name);
  const frames = [];
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve) => {
    const tick = () => {
      for (const f of c.recvAll()) frames.push(f);
      if (frames.length >= count || Date.now() >= deadline) return resolve(frames);
      setImmediate(tick);
    };
    tick();
  });
}

// Sends numbered `size`-byte frames from client `from` to client `to` at
// `rateHz` for `durationMs`, then keeps receiving until nothing new has come
// for `quietMs` (at most `drainMs`). Everything runs here, on one clock, with
// one tick a millisecond, so the timings are not blurred by IPC. Resolves with
//   total          frames offered (numbers 0..total-1)
//   refused        numbers send() returned false for
//   sentAt         Date.now() of each offer
//   arrivals       [number, Date.now()] of each intact frame, in arrival order
//   bad            count of frames that were not intact numbered frames
//   startedAt, endedAt  the first and the last offer
//   changes        { [name]: [{ at, connected, status, attempts }] } of both
//   pauses         [from, to] of every tick that came over 50 ms late: this
//                  process was not running, so the link was not watched
function stream({ from, to, size, rateHz, durationMs, quietMs = 500, drainMs = 3000 }) {
  const a = client(from);
  const b = client(to);
  const total = Math.round((rateHz * durationMs) / 1000);
  const refused = [];
  const sentAt = new Array(total);
  const arrivals = [];
  let bad = 0;
  const changes = { [from]: [], [to]: [] };
  const watch = (name, c, at) => {
    const s = { at, connected: c.isConnected(), status: c.status(), attempts: c.connectionAttempts() };
    const list = changes[name];
    const last = list[list.length - 1];
    if (!last || last.connected !== s.connected || last.status !== s.status || last.attempts !== s.attempts) list.push(s);
  };
  const dst = b.macBytes();
  const src = a.macBytes();
  const startedAt = Date.now();
  let next = 0;
  let lastArrival = startedAt;
  let lastTick = startedAt;
  const pauses = [];
  return new Promise((resolve) => {
    const tick = () => {
      const now = Date.now();
      if (now - lastTick > 50) pauses.push([lastTick, now]);
      lastTick = now;
      const due = Math.min(total, Math.floor(((now - startedAt) * rateHz) / 1000) + 1);
      for (; next < due; next++) {
        sentAt[next] = now;
        if (!a.send(numberedFrame(dst, src, size, next))) refused.push(next);
      }
      for (const f of b.recvAll()) {
        const seq = frameNumber(f, dst, src, size);
        if (seq === null) bad++;
        else arrivals.push([seq, now]);
        lastArrival = now;
      }
      watch(from, a, now);
      watch(to, b, now);
      const endedAt = sentAt[total - 1];
      const done = next >= total && (now - Math.max(lastArrival, endedAt) >= quietMs || now - endedAt >= drainMs);
      if (done) resolve({ total, refused, sentAt, arrivals, bad, startedAt, endedAt, changes, pauses });
      else setTimeout(tick, 1);
    };
    tick();
  });
}

const ops = {
  create({ name, args }) {
    const started = Date.now();
    clients.set(name, new WebTransportClient(...args));
    return { started };
  },
  // Construction and shutdown() in the same turn, before the worker has had
  // any chance to be scheduled by this thread.
  createShutdown({ name, args }) {
    const started = Date.now();
    const c = new WebTransportClient(...args);
    c.shutdown();
    clients.set(name, c);
    return { started, attempts: c.connectionAttempts() };
  },
  call({ name, method, args = [] }) {
    const c = client(name);
    return c[method](...args.map((a) => (a instanceof Uint8Array ? toBuffer(a) : a)));
  },
  snapshot({ name }) {
    return snapshot(client(name));
  },
  identity({ name }) {
    const c = client(name);
    return { mac: c.macAddress(), macBytes: c.macBytes() };
  },
  send({ name, frame }) {
    return client(name).send(toBuffer(frame));
  },
  collect({ name, count, timeoutMs }) {
    return collect(name, count, timeoutMs);
  },
  stream(args) {
    return stream(args);
  },
  watch({ name, intervalMs }) {
    startWatch(name, intervalMs);
    return true;
  },
  unwatch({ name }) {
    return stopWatch(name);
  },
  watched({ name }) {
    const w = watches.get(name);
    if (!w) throw new Error(`no watch on ${name}`);
    return w.changes;
  },
  // Drops the only reference to a client and runs the collector until its
  // finaliser has had every chance to run (needs --expose-gc).
  async drop({ name, rounds = 5 }) {
    if (typeof global.gc !== 'function') throw new Error('child started without --expose-gc');
    stopWatchQuietly(name);
    clients.delete(name);
    for (let i = 0; i < rounds; i++) {
      global.gc();
      await new Promise((resolve) => setImmediate(resolve));
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return true;
  },
  // The process's memory after a full collection when --expose-gc is on.
  memory() {
    if (typeof global.gc === 'function') global.gc();
    return process.memoryUsage();
  },
  constants() {
    return { ConnectionStatus: { ...ConnectionStatus }, exports: Object.keys(require(REPO_ROOT)).sort() };
  },
  exit() {
    setImmediate(() => process.exit(0));
    return true;
  },
};

function stopWatchQuietly(name) {
  const w = watches.get(name);
  if (w) {
    w.running = false;
    watches.delete(name);
  }
}

process.on('message', async (msg) => {
  const { id, op } = msg;
  try {
    if (!ops[op]) throw new Error(`unknown op ${op}`);
    const result = await ops[op](msg);
    process.send({ id, result });
  } catch (err) {
    process.send({ id, error: { message: err.message, code: err.code, name: err.name } });
  }
});

process.on('disconnect', () => process.exit(0));
process.send({ ready: true });
