'use strict';
// Runs inside the browser under test. Asks the page server for a command, runs it, posts
// the result and so receives the next command, until told to stop. Bytes
// travel as hex text in both directions.

const sessions = new Map();

const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
function fromHex(hex) {
  if (typeof hex !== 'string' || hex.length % 2 !== 0 || /[^0-9a-f]/i.test(hex)) throw new TypeError(`not hex: ${hex}`);
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => {
        const err = new Error(`${what} did not settle within ${ms} ms`);
        err.name = 'TimeoutError';
        reject(err);
      }, ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function session(name) {
  const s = sessions.get(name);
  if (!s) throw new Error(`no session named ${name}`);
  return s;
}

// Reads every datagram of a session into its inbox as long as it is open, so
// nothing is lost between commands.
async function readLoop(s) {
  const reader = s.transport.datagrams.readable.getReader();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      s.inbox.push(new Uint8Array(value));
      for (const wake of s.wakers.splice(0)) wake();
    }
  } catch (err) {
    s.readError = `${err.name}: ${err.message}`;
  }
  s.readDone = true;
  for (const wake of s.wakers.splice(0)) wake();
}

function matches(bytes, { prefixHex, containsText, equalsHex }) {
  const hex = toHex(bytes);
  if (equalsHex !== undefined && hex !== equalsHex.toLowerCase()) return false;
  if (prefixHex !== undefined && !hex.startsWith(prefixHex.toLowerCase())) return false;
  if (containsText !== undefined && !new TextDecoder().decode(bytes).includes(containsText)) return false;
  return true;
}

// tolvane-link/browser links of this page, by name.
const links = new Map();
let linkModule = null;
let machine = null; // the page's v86 guest, see v86Start
const loadLink = async () => (linkModule ??= await import('/browser/link.js'));

// A test frame both ends build alike: destination, source, EtherType
// 0x88b5, the tag's bytes, then the bytes i % 251 up to `length`.
function makeFrame({ dstHex, srcHex, tag, length }) {
  const frame = new Uint8Array(length);
  frame.set(fromHex(dstHex), 0);
  frame.set(fromHex(srcHex), 6);
  frame[12] = 0x88;
  frame[13] = 0xb5;
  const text = new TextEncoder().encode(tag);
  for (let i = 14; i < length; i++) frame[i] = i % 251;
  frame.set(text.subarray(0, Math.max(0, length - 14)), 14);
  return frame;
}

const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

function link(name) {
  const l = links.get(name);
  if (!l) throw new Error(`no link named ${name}`);
  return l;
}

function wake(l) {
  for (const w of l.wakers.splice(0)) w();
}

// Waits until `found()` returns something, or throws after `timeoutMs`.
async function waitFor(l, found, timeoutMs, what) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const got = found();
    if (got) return got;
    const left = deadline - performance.now();
    if (left <= 0) {
      const err = new Error(`${what} not within ${timeoutMs} ms; statuses: ${JSON.stringify(l.statuses)}`);
      err.name = 'TimeoutError';
      throw err;
    }
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, left);
      l.wakers.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }
}

const ops = {

  // Round trips of `count` 64-byte frames, one in flight, to a peer that
  // sends each back: over tolvane-link/browser (`kind` 'wt') or a WebSocket
  // to the WebSocket link's relay ('ws'). Times in ms by performance.now.
  async roundTrips({ kind, url, hashHex, selfMacHex, peerMacHex, count, warmup = 200, waitMs = 1000 }) {
    const self = fromHex(selfMacHex);
    let deliver = null;
    const onFrame = (frame) => {
      if (frame.length >= 18 && deliver) deliver(frame);
    };
    let send;
    let close;
    if (kind === 'wt') {
      const { connect } = await loadLink();
      const l = connect(url, { mac: selfMacHex.match(/../g).join(':'), serverCertificateHashes: [{ algorithm: 'sha-256', value: hashHex }] });
      l.addEventListener('frame', ({ frame }) => onFrame(frame));
      await withTimeout(l.ready, 15000, 'link ready');
      send = (f) => l.send(f);
      close = () => l.close();
    } else {
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      ws.onmessage = (event) => onFrame(new Uint8Array(event.data));
      await withTimeout(new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('WebSocket failed')); }), 10000, 'WebSocket open');
      send = (f) => { ws.send(f); return true; };
      close = () => ws.close();
    }
    const frame = new Uint8Array(64);
    frame.set(fromHex(peerMacHex), 0);
    frame.set(self, 6);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    const view = new DataView(frame.buffer);
    const times = [];
    let lost = 0;
    const runStarted = performance.now();
    for (let i = 0; i < warmup + count; i++) {
      view.setUint32(14, i);
      const started = performance.now();
      const back = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), waitMs);
        deliver = (f) => {
          if (new DataView(f.buffer, f.byteOffset).getUint32(14) !== i) return;
          clearTimeout(timer);
          resolve(true);
        };
        send(frame);
      });
      if (i < warmup) continue;
      if (back) times.push(performance.now() - started);
      else lost++;
    }
    deliver = null;
    await close();
    return { times, lost, elapsedMs: performance.now() - runStarted, crossOriginIsolated: self.crossOriginIsolated === true };
  },

  // A v86 guest in this page, bridged to tolvane-link/browser by the
  // README's example (examples/browser/machine.mjs).
  async v86Start({ url, hashHex }) {
    if (machine) throw new Error('a machine runs already');
    const { startMachine } = await import('/machine.mjs');
    machine = { console: '', log: '', wakers: [] };
    const { emulator, link: machineLink } = startMachine({
      relay: { url, certificateHashes: [hashHex] },
      onStatus: (text) => {
        machine.log += `${text}\n`;
        wake(machine);
      },
    });
    machine.emulator = emulator;
    machine.link = machineLink;
    emulator.add_listener('serial0-output-byte', (byte) => {
      if (byte !== 13) machine.console += String.fromCharCode(byte);
      wake(machine);
    });
    return true;
  },

  // The first match of `pattern` in the console (or the link's log) from
  // offset `from` on: { groups, end } (end: the offset after it).
  async v86Wait({ pattern, from = 0, log = false, timeoutMs = 60000 }) {
    const re = new RegExp(pattern);
    const text = () => (log ? machine.log : machine.console);
    const m = await waitFor({ ...machine, statuses: machine.log.slice(-500) }, () => re.exec(text().slice(from)), timeoutMs, `/${pattern}/`)
      .catch((err) => {
        err.message += `\nconsole: ...${machine.console.slice(-1500)}\nlog: ${machine.log.slice(-500)}`;
        throw err;
      });
    return { groups: Array.from(m), end: from + m.index + m[0].length };
  },

  v86Type({ text }) {
    machine.emulator.serial0_send(text);
    return { at: machine.console.length };
  },

  async v86Stop() {
    if (!machine) return true;
    await machine.link()?.close();
    await machine.emulator.destroy();
    machine = null;
    return true;
  },

  async linkConnect({ name, url, hashHex, mac, timeoutMs = 15000 }) {
    if (links.has(name)) throw new Error(`link ${name} exists`);
    const { connect } = await loadLink();
    const options = { mac };
    if (hashHex) options.serverCertificateHashes = [{ algorithm: 'sha-256', value: hashHex }];
    const l = { link: connect(url, options), frames: [], statuses: [], errors: [], wakers: [] };
    links.set(name, l);
    l.link.addEventListener('frame', ({ frame }) => {
      // Bounded: a test that stops reading must not make the page grow.
      if (l.frames.length < 4096) l.frames.push(frame);
      wake(l);
    });
    l.link.addEventListener('status', ({ state, attempt, ip, reason }) => {
      l.statuses.push({ state, attempt, ip, reason });
      wake(l);
    });
    l.link.addEventListener('error', ({ error }) => l.errors.push(`${error.code}: ${error.message}`));
    const ready = await withTimeout(l.link.ready, timeoutMs, 'link ready');
    return { ...ready, mac: l.link.mac, statuses: l.statuses };
  },

  linkSend({ name, frame }) {
    return link(name).link.send(makeFrame(frame));
  },

  // Takes the first received frame equal to `frame`; frames before it stay.
  async linkWaitFrame({ name, frame, timeoutMs = 2000 }) {
    const l = link(name);
    const expected = makeFrame(frame);
    await waitFor(l, () => {
      const i = l.frames.findIndex((f) => sameBytes(f, expected));
      if (i < 0) return null;
      l.frames.splice(i, 1);
      return true;
    }, timeoutMs, `frame ${frame.tag}`);
    return { length: expected.length };
  },

  // Waits until the link is connected in an attempt after `afterAttempt`.
  async linkWaitConnected({ name, afterAttempt = 0, timeoutMs = 30000 }) {
    const l = link(name);
    await waitFor(l, () => l.link.state === 'connected' && l.link.attempt > afterAttempt, timeoutMs, 'connected');
    return { attempt: l.link.attempt, ip: l.link.ip, statuses: l.statuses };
  },

  // Opens a link without waiting for it; then linkWaitError or linkWaitConnected.
  async linkOpen({ name, url, hashHex }) {
    if (links.has(name)) throw new Error(`link ${name} exists`);
    const { connect } = await loadLink();
    const l = { link: connect(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: hashHex }] }), frames: [], statuses: [], errors: [], wakers: [] };
    links.set(name, l);
    l.link.addEventListener('status', ({ state, attempt, ip, reason }) => { l.statuses.push({ state, attempt, ip, reason }); wake(l); });
    l.link.addEventListener('error', ({ error }) => { l.errors.push({ code: error.code, message: error.message, attempt: error.attempt }); wake(l); });
    return { mac: l.link.mac };
  },

  async linkWaitError({ name, timeoutMs = 20000 }) {
    const l = link(name);
    await waitFor(l, () => l.errors.length > 0, timeoutMs, 'an error');
    return { errors: l.errors, statuses: l.statuses, state: l.link.state };
  },

  linkState({ name }) {
    const l = link(name);
    return { state: l.link.state, attempt: l.link.attempt, ip: l.link.ip, mac: l.link.mac, statuses: l.statuses, errors: l.errors };
  },

  async linkStats({ name }) {
    return link(name).link.getStats();
  },

  async linkClose({ name, timeoutMs = 5000 }) {
    const l = link(name);
    links.delete(name);
    const started = performance.now();
    await withTimeout(l.link.close(), timeoutMs, 'link close');
    return { ms: performance.now() - started, state: l.link.state, sendAfter: l.link.send(new Uint8Array(60)), statuses: l.statuses };
  },
  ping() {
    return { userAgent: navigator.userAgent, webTransport: typeof WebTransport, secure: isSecureContext, crossOriginIsolated: self.crossOriginIsolated === true };
  },

  async connect({ name, url, hashHex, timeoutMs = 10000 }) {
    if (sessions.has(name)) throw new Error(`session ${name} exists`);
    const options = {};
    if (hashHex) options.serverCertificateHashes = [{ algorithm: 'sha-256', value: fromHex(hashHex) }];
    const transport = new WebTransport(url, options);
    transport.closed.catch(() => {}); // seen through `ready` or `close`
    try {
      await withTimeout(transport.ready, timeoutMs, 'WebTransport ready');
    } catch (err) {
      try { transport.close(); } catch { /* never opened */ }
      throw err;
    }
    const s = { transport, writer: transport.datagrams.writable.getWriter(), inbox: [], wakers: [], readDone: false };
    sessions.set(name, s);
    readLoop(s);
    return { maxDatagramSize: transport.datagrams.maxDatagramSize };
  },

  async send({ name, hex }) {
    const s = session(name);
    await s.writer.ready;
    await s.writer.write(fromHex(hex));
    return true;
  },

  // Takes the first datagram in the inbox that matches, waiting for one to
  // arrive for at most `timeoutMs`. Datagrams before it stay in the inbox.
  async waitDatagram({ name, timeoutMs = 10000, ...filter }) {
    const s = session(name);
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = s.inbox.findIndex((d) => matches(d, filter));
      if (i >= 0) {
        const [d] = s.inbox.splice(i, 1);
        return { hex: toHex(d), text: new TextDecoder().decode(d.subarray(1)) };
      }
      const left = deadline - Date.now();
      if (left <= 0 || s.readDone) {
        const err = new Error(
          `no matching datagram (${JSON.stringify(filter)}) within ${timeoutMs} ms; inbox: ${s.inbox.map(toHex).join(' ')}` +
            (s.readError ? `; reader: ${s.readError}` : ''),
        );
        err.name = 'TimeoutError';
        throw err;
      }
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        s.wakers.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  },

  // Read when needed: it may grow once the browser has found its path to
  // carry larger packets.
  maxDatagramSize({ name }) {
    return { maxDatagramSize: session(name).transport.datagrams.maxDatagramSize };
  },

  inbox({ name }) {
    return session(name).inbox.map(toHex);
  },

  async close({ name, timeoutMs = 5000 }) {
    const s = session(name);
    sessions.delete(name);
    s.transport.close({ closeCode: 0, reason: 'done' });
    const info = await withTimeout(s.transport.closed, timeoutMs, 'WebTransport closed');
    return { closeCode: info?.closeCode ?? null, reason: info?.reason ?? null };
  },
};

async function post(body) {
  const res = await fetch('/rpc', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`rpc answered ${res.status}`);
  return res.json();
}

(async () => {
  let command = await post({ ok: true, value: ops.ping() });
  while (command.op !== 'stop') {
    let result;
    try {
      const op = ops[command.op];
      if (!op) throw new Error(`unknown op ${command.op}`);
      result = { ok: true, value: await op(command.args || {}) };
    } catch (err) {
      result = {
        ok: false,
        error: { name: err?.name, message: err?.message, source: err?.source, streamErrorCode: err?.streamErrorCode },
      };
    }
    command = await post(result);
  }
})();
