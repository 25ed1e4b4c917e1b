'use strict';
// A userspace UDP proxy on loopback that damages traffic on purpose: it sits
// between QUIC clients and the relay and, per direction, drops, duplicates,
// reorders and delays datagrams. `up` is client -> relay, `down` is
// relay -> client.
//
// Each client source address is a flow with its own upstream socket, so the
// relay sees one peer per client and its replies map back. Every random
// decision comes from a seeded PRNG per flow and direction, drawn the same
// way for every datagram, so the same seed and the same datagram sequence
// give the same faults: a failing run can be replayed.
//
// Direction options (all optional, default no fault):
//   loss       probability a datagram is dropped
//   duplicate  probability a datagram is sent twice
//   reorder    probability a datagram is held back ...
//   reorderBy  ... until this many later datagrams of its flow have passed (3)
//   reorderMaxMs ... or at most this long (20)
//   delayMs, jitterMs  every datagram waits delayMs + up to jitterMs
//   dropFirst  drop the first N datagrams of each flow
const dgram = require('node:dgram');

const DIRECTIONS = ['up', 'down'];
const MAX_FLOWS = 256; // a test has a handful of clients; bounds a runaway one
// Bursts of QUIC packets must not overflow the kernel's receive buffer
// while the event loop is busy: that would be loss nobody asked for. The
// kernel caps the request at net.core.rmem_max.
const RECEIVE_BUFFER = 4 << 20;

function roomy(sock) {
  try {
    sock.setRecvBufferSize(RECEIVE_BUFFER);
  } catch { /* capped or refused: the default still works */ }
}

// mulberry32: small, fast and good enough to pick faults.
function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function directionConfig(c = {}) {
  const probability = (name) => {
    const v = c[name] ?? 0;
    if (!(v >= 0 && v <= 1)) throw new RangeError(`${name} must be a probability in [0, 1], got ${v}`);
    return v;
  };
  const count = (name, dflt) => {
    const v = c[name] ?? dflt;
    if (!(Number.isInteger(v) && v >= 0)) throw new RangeError(`${name} must be a whole number >= 0, got ${v}`);
    return v;
  };
  return {
    loss: probability('loss'),
    duplicate: probability('duplicate'),
    reorder: probability('reorder'),
    reorderBy: count('reorderBy', 3),
    reorderMaxMs: count('reorderMaxMs', 20),
    delayMs: count('delayMs', 0),
    jitterMs: count('jitterMs', 0),
    dropFirst: count('dropFirst', 0),
  };
}

const emptyCounters = () => ({ received: 0, forwarded: 0, dropped: 0, duplicated: 0, reordered: 0 });

class FaultProxy {
  constructor({ target, seed = 1, up, down }) {
    this.target = { host: target.host ?? '127.0.0.1', port: target.port };
    this.seed = seed >>> 0;
    this.config = { up: directionConfig(up), down: directionConfig(down) };
    this.counters = { up: emptyCounters(), down: emptyCounters() };
    this.flows = new Map();
    this.timers = new Set();
    this.closed = false;
    this.errors = [];
    this.onSent = (err) => err && this.errors.push(err);
    this.listener = this.socket();
    this.listener.on('message', (msg, rinfo) => this.fromClient(msg, rinfo));
  }

  socket() {
    const s = dgram.createSocket('udp4');
    s.on('error', (err) => this.errors.push(err));
    return s;
  }

  get port() {
    return this.listener.address().port;
  }

  // The relay URL as seen through the proxy.
  url(path = '/') {
    return `https://127.0.0.1:${this.port}${path}`;
  }

  // Changes the faults from now on: each direction given is replaced
  // whole, one left out stays as it is. Held and delayed datagrams keep
  // what they were given.
  configure({ up, down } = {}) {
    if (up) this.config.up = directionConfig(up);
    if (down) this.config.down = directionConfig(down);
  }

  // { up: {received, forwarded, dropped, duplicated, reordered}, down: {...}, flows }
  stats() {
    return { up: { ...this.counters.up }, down: { ...this.counters.down }, flows: this.flows.size };
  }

  fromClient(msg, rinfo) {
    if (this.closed) return;
    const key = `${rinfo.address}:${rinfo.port}`;
    let flow = this.flows.get(key);
    if (!flow) {
      if (this.flows.size >= MAX_FLOWS) {
        this.counters.up.received++;
        this.counters.up.dropped++;
        return;
      }
      flow = this.openFlow(rinfo);
      this.flows.set(key, flow);
    }
    this.pass(flow, 'up', msg);
  }

  openFlow(rinfo) {
    const index = this.flows.size;
    const upstream = this.socket();
    const flow = { index, client: { address: rinfo.address, port: rinfo.port }, upstream, ready: false, waiting: [] };
    for (const [d, dir] of DIRECTIONS.entries()) {
      // Distinct streams per flow and direction, fixed by the seed alone.
      flow[dir] = { random: mulberry32(this.seed ^ Math.imul(2 * index + d + 1, 0x9e3779b1)), seen: 0, held: [] };
    }
    upstream.on('message', (msg, from) => {
      if (from.port !== this.target.port || from.address !== this.target.host) return;
      this.pass(flow, 'down', msg);
    });
    upstream.bind(0, '127.0.0.1', () => {
      upstream.unref();
      roomy(upstream);
      flow.ready = true;
      for (const msg of flow.waiting.splice(0)) this.emit(flow, 'up', msg);
    });
    return flow;
  }

  // Applies the faults of direction `dir` to one datagram of `flow`.
  pass(flow, dir, msg) {
    const cfg = this.config[dir];
    const count = this.counters[dir];
    const state = flow[dir];
    count.received++;
    state.seen++;
    // Four draws for every datagram, used or not, so changing one fault's
    // probability does not shift the decisions of the others.
    const rLoss = state.random();
    const rDup = state.random();
    const rReorder = state.random();
    const rJitter = state.random();

    // Held datagrams that this one completes go out right after it.
    const due = this.countDown(flow, dir);
    if (state.seen <= cfg.dropFirst || rLoss < cfg.loss) {
      count.dropped++;
    } else {
      const copies = rDup < cfg.duplicate ? 2 : 1;
      count.duplicated += copies - 1;
      const delay = cfg.delayMs + Math.floor(rJitter * (cfg.jitterMs + 1));
      for (let i = 0; i < copies; i++) {
        if (i === 0 && rReorder < cfg.reorder && cfg.reorderBy > 0) {
          count.reordered++;
          const held = { msg, left: cfg.reorderBy, delay, timer: null };
          held.timer = this.after(cfg.reorderMaxMs, () => this.release(flow, dir, held));
          state.held.push(held);
        } else {
          this.schedule(flow, dir, msg, delay);
        }
      }
    }
    for (const held of due) this.release(flow, dir, held);
  }

  // A held datagram waits for `reorderBy` later arrivals of its flow.
  countDown(flow, dir) {
    const due = [];
    for (const held of flow[dir].held) if (--held.left <= 0) due.push(held);
    return due;
  }

  release(flow, dir, held) {
    const list = flow[dir].held;
    const at = list.indexOf(held);
    if (at < 0) return;
    list.splice(at, 1);
    this.clear(held.timer);
    this.schedule(flow, dir, held.msg, held.delay);
  }

  schedule(flow, dir, msg, delay) {
    if (delay > 0) this.after(delay, () => this.emit(flow, dir, msg));
    else this.emit(flow, dir, msg);
  }

  emit(flow, dir, msg) {
    if (this.closed) return;
    if (dir === 'up') {
      if (!flow.ready) {
        flow.waiting.push(msg);
        return;
      }
      flow.upstream.send(msg, this.target.port, this.target.host, this.onSent);
    } else {
      this.listener.send(msg, flow.client.port, flow.client.address, this.onSent);
    }
    this.counters[dir].forwarded++;
  }

  after(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    t.unref();
    this.timers.add(t);
    return t;
  }

  clear(t) {
    if (!t) return;
    clearTimeout(t);
    this.timers.delete(t);
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    const sockets = [this.listener, ...[...this.flows.values()].map((f) => f.upstream)];
    this.flows.clear();
    await Promise.all(sockets.map((s) => new Promise((resolve) => {
      try {
        s.close(resolve);
      } catch {
        resolve(); // never bound, or already closed
      }
    })));
  }
}

// Starts a proxy on 127.0.0.1 (a free port unless `port` is given) that
// forwards to `target` ({ host, port }; a Relay from relay.js will do).
async function startFaultProxy({ target, seed, up, down, port = 0 }) {
  const proxy = new FaultProxy({ target, seed, up, down });
  await new Promise((resolve, reject) => {
    proxy.listener.once('error', reject);
    proxy.listener.bind(port, '127.0.0.1', () => {
      proxy.listener.removeListener('error', reject);
      resolve();
    });
  });
  proxy.listener.unref();
  roomy(proxy.listener);
  return proxy;
}

module.exports = { startFaultProxy, FaultProxy, mulberry32 };
