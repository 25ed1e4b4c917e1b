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

const ops = {
  ping() {
    return { userAgent: navigator.userAgent, webTransport: typeof WebTransport, secure: isSecureContext };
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
