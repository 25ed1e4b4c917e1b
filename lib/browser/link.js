// tolvane-link/browser: the link to a tolvane relay from a web page, over
// the browser's own WebTransport. The same API shape as tolvane-link/link
// (connect(), 'frame'/'status'/'error' events, ready, closed, send(), async
// iteration, getStats()) and the same protocol as the native client:
// Register until the relay answers, a Heartbeat at once and every 15 s,
// frames above 950 bytes in 900-byte chunks, reassembly within fixed
// limits, reconnection after 2, 4, 8, 16, then 30 s. Pure JavaScript, no
// dependency: a page loads it with <script type="module">.
import {
  CLIENT_REASSEMBLY_LIMITS,
  FIRST_RECONNECT_DELAY_S,
  HEARTBEAT_PERIOD_MS,
  KIND_CHUNK,
  KIND_CONTROL,
  KIND_FRAME,
  MAX_FRAME_SIZE,
  FrameSplitter,
  Reassembler,
  encodeHeartbeat,
  encodeRegister,
  nextReconnectDelayS,
  parseAssigned,
  registerRetryDelayMs,
} from './protocol.js';

export { MAX_FRAME_SIZE };

// As the native link's outbound channel: beyond this many datagrams waiting
// for a session, send() refuses instead of holding memory without bound.
export const MAX_QUEUED_DATAGRAMS = 4096;
const DEFAULT_MAX_BUFFERED = 1024;
// Room for several of the largest frames' chunks at once.
const INCOMING_QUEUE_DATAGRAMS = 4096;

function codedError(Type, code, message, extra) {
  const error = new Type(message);
  error.code = code;
  return Object.assign(error, extra);
}
const typeError = (message) => codedError(TypeError, 'ERR_INVALID_ARG_TYPE', message);
const valueError = (message) => codedError(RangeError, 'ERR_INVALID_ARG_VALUE', message);

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'object' || typeof value === 'function') return `an instance of ${value.constructor?.name ?? 'Object'}`;
  return `type ${typeof value} (${String(value)})`;
}

function readUrl(url) {
  if (typeof url !== 'string' && !(url instanceof URL)) {
    throw typeError(`The "url" argument must be a string or URL. Received ${describe(url)}`);
  }
  let parsed;
  try {
    parsed = new URL(String(url));
  } catch {
    throw codedError(TypeError, 'ERR_INVALID_URL', `Invalid URL: ${String(url)}`);
  }
  if (parsed.protocol !== 'https:' || !parsed.hostname) {
    throw codedError(TypeError, 'ERR_INVALID_URL', `The relay URL must be https://host[:port]/path. Received ${parsed.protocol}//${parsed.host}`);
  }
  return parsed.href;
}

function bufferSourceBytes(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

const hexBytes = (hex) => Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));

// The browser's own option, checked here so a mistake is a clear error at
// connect() rather than a refused handshake on every retry; 64 hex digits
// are taken too, as the relay prints the hash that way.
function readCertificateHashes(hashes) {
  if (hashes === undefined) return [];
  if (!Array.isArray(hashes)) {
    throw typeError(`The "options.serverCertificateHashes" property must be an Array. Received ${describe(hashes)}`);
  }
  return hashes.map((hash, index) => {
    const where = `options.serverCertificateHashes[${index}]`;
    if (hash === null || typeof hash !== 'object') throw typeError(`${where} must be an object. Received ${describe(hash)}`);
    if (typeof hash.algorithm !== 'string' || hash.algorithm.toLowerCase() !== 'sha-256') {
      throw valueError(`${where}.algorithm must be 'sha-256'. Received ${describe(hash.algorithm)}`);
    }
    let digest;
    if (typeof hash.value === 'string') {
      if (!/^[0-9a-fA-F]{64}$/.test(hash.value)) throw valueError(`${where}.value must be 64 hexadecimal digits`);
      digest = hexBytes(hash.value);
    } else {
      const bytes = bufferSourceBytes(hash.value);
      if (!bytes) throw typeError(`${where}.value must be a BufferSource or a hex string. Received ${describe(hash.value)}`);
      if (bytes.length !== 32) throw valueError(`${where}.value must hold 32 bytes. Received ${bytes.length}`);
      digest = bytes.slice();
    }
    return { algorithm: 'sha-256', value: digest };
  });
}

function readMac(mac, randomBytes) {
  if (mac === undefined) {
    // Locally administered and unicast, as the native client's own.
    const bytes = randomBytes(6);
    bytes[0] = 0x52;
    bytes[1] = 0x54;
    return bytes;
  }
  let bytes;
  if (typeof mac === 'string') {
    if (!/^[0-9a-fA-F]{2}([:-])(?:[0-9a-fA-F]{2}\1){4}[0-9a-fA-F]{2}$/.test(mac)) {
      throw valueError(`options.mac must look like "52:54:00:12:34:56". Received ${JSON.stringify(mac)}`);
    }
    bytes = hexBytes(mac.replace(/[:-]/g, ''));
  } else {
    const source = bufferSourceBytes(mac);
    if (!source) throw typeError(`The "options.mac" property must be a string or a BufferSource. Received ${describe(mac)}`);
    if (source.length !== 6) throw valueError(`options.mac must hold 6 bytes. Received ${source.length}`);
    bytes = source.slice();
  }
  // A group address cannot be one machine's own: the relay's switch would
  // send it everything addressed to that group.
  if (bytes[0] & 1) throw valueError('options.mac must be a unicast address (the least significant bit of its first byte clear)');
  if (bytes.every((b) => b === 0)) throw valueError('options.mac must not be 00:00:00:00:00:00');
  return bytes;
}

function readSignal(signal) {
  if (signal === undefined) return null;
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function') {
    throw typeError(`The "options.signal" property must be an AbortSignal. Received ${describe(signal)}`);
  }
  return signal;
}

const macText = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(':');

/** A received frame: `frame` is its bytes. */
export class FrameEvent extends Event {
  constructor(frame) {
    super('frame');
    this.frame = frame;
  }
}

/** `state`, `attempt`, and `ip` with 'connected', `reason` after a session ended. */
export class StatusEvent extends Event {
  constructor(status) {
    super('status');
    Object.assign(this, status);
  }
}

/** `error`: an Error with `code`, `attempt` and `permanent`. */
export class LinkErrorEvent extends Event {
  constructor(error) {
    super('error');
    this.error = error;
  }
}

function describeFailure(err) {
  if (err === undefined || err === null) return 'closed';
  const parts = [err.name, err.message].filter(Boolean);
  if (err.source) parts.push(`source ${err.source}`);
  if (err.streamErrorCode !== undefined && err.streamErrorCode !== null) parts.push(`code ${err.streamErrorCode}`);
  return parts.join(': ') || String(err);
}

const constructToken = Symbol('Link');

export class Link extends EventTarget {
  #env;
  #url;
  #hashes;
  #macBytes;
  #mac;
  #state = 'connecting';
  #attempt = 0;
  #ip = null;
  #lastError = null;
  #lastErrorText = null;
  #isClosed = false;
  #closeReason = null;
  #ready;
  #readySettled = false;
  #resolveReady;
  #rejectReady;
  #closed;
  #resolveClosed;
  #signal;
  #onAbort = null;
  #splitter = new FrameSplitter();
  #queue = []; // datagrams waiting for a session
  #session = null; // { transport, writer, reassembler, timers... }
  #wakeBackOff = null;
  #dialing = null; // the transport of a connect in progress
  #stats = {
    framesSent: 0, bytesSent: 0, framesRefused: 0, framesReceived: 0, bytesReceived: 0,
    incompleteFramesDropped: 0, framesDroppedByIterators: 0, datagramsSent: 0, datagramsReceived: 0,
    reconnections: 0,
  };

  constructor(url, settings, env, token) {
    if (token !== constructToken) throw new TypeError('Use connect(url, options) to open a link');
    super();
    this.#env = env;
    this.#url = url;
    this.#hashes = settings.hashes;
    this.#macBytes = settings.mac;
    this.#mac = macText(settings.mac);
    this.#signal = settings.signal;
    this.#ready = new Promise((resolve, reject) => {
      this.#resolveReady = resolve;
      this.#rejectReady = reject;
    });
    // A caller that never awaits `ready` must not see an unhandled rejection.
    this.#ready.catch(() => {});
    this.#closed = new Promise((resolve) => { this.#resolveClosed = resolve; });
    if (this.#signal?.aborted) {
      this.#closeReason = abortError(this.#signal);
      env.setTimeout(() => this.close(), 0);
      return;
    }
    if (this.#signal) {
      this.#onAbort = () => {
        if (!this.#closeReason) this.#closeReason = abortError(this.#signal);
        this.close();
      };
      this.#signal.addEventListener('abort', this.#onAbort, { once: true });
    }
    // After the caller has attached its listeners.
    env.setTimeout(() => this.#run(), 0);
  }

  /** 'connecting', 'connected' (a session is up and registered) or 'disconnected'. */
  get state() { return this.#state; }
  get attempt() { return this.#attempt; }
  get mac() { return this.#mac; }
  get ip() { return this.#ip; }
  get lastError() { return this.#lastError; }
  get ready() { return this.#ready; }
  get closed() { return this.#closed; }

  /** Sends one frame; false when refused (too large, too many waiting, or closed). */
  send(frame) {
    if (!(frame instanceof Uint8Array)) {
      throw typeError(`The "frame" argument must be a Uint8Array. Received ${describe(frame)}`);
    }
    if (this.#isClosed || frame.length > MAX_FRAME_SIZE) {
      this.#stats.framesRefused++;
      return false;
    }
    const chunks = Math.max(1, Math.ceil(frame.length / 900));
    // Waiting for a session, or in the browser's own queue when the page
    // sends faster than the path carries: bounded alike.
    const waiting = this.#session ? -(this.#session.writer.desiredSize ?? 0) : this.#queue.length;
    if (waiting + chunks > MAX_QUEUED_DATAGRAMS) {
      this.#stats.framesRefused++;
      return false;
    }
    const datagrams = this.#splitter.split(frame);
    this.#stats.framesSent++;
    this.#stats.bytesSent += frame.length;
    if (this.#session) {
      for (const d of datagrams) this.#write(this.#session, d);
      this.#heartbeatIfDue(this.#session);
    } else {
      this.#queue.push(...datagrams);
    }
    return true;
  }

  /** Stops the link at once, in every state; resolves when it has. */
  close() {
    if (this.#isClosed) return this.#closed;
    this.#isClosed = true;
    this.#queue.length = 0;
    const session = this.#session;
    this.#session = null;
    if (session) this.#endSession(session, true);
    if (this.#dialing) {
      try { this.#dialing.close(); } catch { /* not open yet */ }
    }
    this.#wakeBackOff?.();
    if (this.#signal && this.#onAbort) this.#signal.removeEventListener('abort', this.#onAbort);
    const wasState = this.#state;
    this.#state = 'disconnected';
    if (wasState !== 'disconnected') this.dispatchEvent(new StatusEvent({ state: 'disconnected', attempt: this.#attempt, reason: 'closed' }));
    if (!this.#readySettled) {
      this.#readySettled = true;
      this.#rejectReady(this.#closeReason ?? this.#lastError ??
        codedError(Error, 'ERR_TOLVANE_CLOSED', 'The link closed before the relay registered it'));
    }
    this.#resolveClosed();
    this.dispatchEvent(new Event('close'));
    return this.#closed;
  }

  /**
   * The link's counters, and the round-trip estimates of the browser's
   * WebTransport statistics where it has them (null otherwise). A Promise:
   * the browser reads its statistics asynchronously.
   */
  async getStats() {
    const s = this.#stats;
    let rtt = { smoothedRtt: null, minRtt: null, rttVariation: null };
    const transport = this.#session?.transport;
    if (transport && typeof transport.getStats === 'function') {
      try {
        const t = await transport.getStats();
        const ms = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
        rtt = { smoothedRtt: ms(t?.smoothedRtt), minRtt: ms(t?.minRtt), rttVariation: ms(t?.rttVariation) };
      } catch {
        // a session closing meanwhile has no statistics left
      }
    }
    return {
      framesSent: s.framesSent,
      bytesSent: s.bytesSent,
      framesRefused: s.framesRefused,
      framesReceived: s.framesReceived,
      bytesReceived: s.bytesReceived,
      incompleteFramesDropped: s.incompleteFramesDropped + (this.#session?.reassembler.droppedFrames ?? 0),
      framesDroppedByIterators: s.framesDroppedByIterators,
      datagrams: { sent: s.datagramsSent, received: s.datagramsReceived },
      reconnections: s.reconnections,
      ...rtt,
      outgoingQueueDepth: this.#queue.length,
    };
  }

  /**
   * Received frames as an async iterator holding at most `maxBuffered` for
   * a slow consumer; beyond, new ones are dropped (and counted). Ends when
   * the link closes.
   */
  frames({ maxBuffered = DEFAULT_MAX_BUFFERED } = {}) {
    if (!Number.isInteger(maxBuffered) || maxBuffered < 1) {
      throw valueError(`maxBuffered must be a positive integer. Received ${describe(maxBuffered)}`);
    }
    const buffered = [];
    let waiter = null;
    let finished = false;
    const finish = () => {
      if (finished) return;
      finished = true;
      this.removeEventListener('frame', onFrame);
      this.removeEventListener('close', finish);
      if (waiter) {
        waiter({ value: undefined, done: true });
        waiter = null;
      }
    };
    const onFrame = ({ frame }) => {
      if (waiter) {
        const resolve = waiter;
        waiter = null;
        resolve({ value: frame, done: false });
      } else if (buffered.length < maxBuffered) {
        buffered.push(frame);
      } else {
        this.#stats.framesDroppedByIterators++;
      }
    };
    if (this.#isClosed) {
      finished = true;
    } else {
      this.addEventListener('frame', onFrame);
      this.addEventListener('close', finish);
    }
    return {
      next: () => {
        if (buffered.length > 0) return Promise.resolve({ value: buffered.shift(), done: false });
        if (finished) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => { waiter = resolve; });
      },
      return: () => {
        buffered.length = 0;
        finish();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() { return this; },
    };
  }

  [Symbol.asyncIterator]() { return this.frames(); }

  // The supervisor: attempt, session, back-off, until closed.
  async #run() {
    let delayS = FIRST_RECONNECT_DELAY_S;
    while (!this.#isClosed) {
      this.#attempt++;
      if (this.#attempt > 1) this.#stats.reconnections++;
      this.#setStatus({ state: 'connecting', attempt: this.#attempt });
      const outcome = await this.#attemptOnce();
      if (this.#isClosed) return;
      if (outcome.sessionUp) delayS = FIRST_RECONNECT_DELAY_S;
      this.#setStatus({ state: 'disconnected', attempt: this.#attempt, reason: outcome.reason });
      await this.#sleep(delayS * 1000);
      delayS = nextReconnectDelayS(delayS);
    }
  }

  #sleep(ms) {
    return new Promise((resolve) => {
      const timer = this.#env.setTimeout(done, ms);
      function done() {
        resolve();
      }
      this.#wakeBackOff = () => {
        this.#env.clearTimeout(timer);
        this.#wakeBackOff = null;
        resolve();
      };
    });
  }

  // One attempt: resolves with { sessionUp, reason } when it has failed or
  // its session has ended (or the link was closed).
  async #attemptOnce() {
    let transport;
    try {
      transport = new this.#env.WebTransport(this.#url, this.#hashes.length ? { serverCertificateHashes: this.#hashes } : {});
    } catch (err) {
      this.#fail('ERR_TOLVANE_URL', describeFailure(err));
      return { sessionUp: false, reason: describeFailure(err) };
    }
    const ended = transport.closed.then(() => 'closed by the relay', (err) => describeFailure(err));
    const session = { transport, writer: null, reassembler: new Reassembler(CLIENT_REASSEMBLY_LIMITS), timers: [], relayHeard: false, ended };
    this.#dialing = transport;
    try {
      await transport.ready;
    } catch (err) {
      this.#dialing = null;
      if (this.#isClosed) return { sessionUp: false, reason: 'closed' };
      this.#fail('ERR_TOLVANE_CONNECT', describeFailure(err));
      return { sessionUp: false, reason: describeFailure(err) };
    }
    this.#dialing = null;
    if (this.#isClosed) {
      try { transport.close(); } catch { /* already closing */ }
      return { sessionUp: false, reason: 'closed' };
    }
    // A chunked frame arrives as a burst of up to 255 datagrams; a browser
    // whose incoming queue holds fewer drops the rest before the page reads.
    try {
      if ('incomingHighWaterMark' in transport.datagrams) transport.datagrams.incomingHighWaterMark = INCOMING_QUEUE_DATAGRAMS;
    } catch {
      // a browser that fixes its own
    }
    session.writer = transport.datagrams.writable.getWriter();
    this.#session = session;
    this.#lastErrorText = null;
    // Register first, then whatever send() queued meanwhile, then the first
    // heartbeat, as the native client does.
    const register = encodeRegister(this.#macBytes);
    this.#write(session, register);
    for (const d of this.#queue.splice(0)) this.#write(session, d);
    this.#heartbeats(session);
    this.#registerRepeats(session, register, 0);
    const reason = await Promise.race([this.#readLoop(session), ended]);
    if (this.#session === session) {
      this.#session = null;
      this.#endSession(session, false);
    }
    return { sessionUp: true, reason };
  }

  // A Heartbeat at once, then every 15 s. A browser may hold back the
  // timers of a hidden tab (Chromium to once a minute after five minutes,
  // longer than the relay's session timeout), so a heartbeat that is due
  // also goes with the next frame sent or received.
  #heartbeats(session) {
    const beat = () => {
      if (this.#session !== session) return;
      this.#env.clearTimeout(session.heartbeatTimer);
      session.lastHeartbeat = this.#env.now();
      this.#write(session, encodeHeartbeat());
      session.heartbeatTimer = this.#env.setTimeout(beat, HEARTBEAT_PERIOD_MS);
    };
    session.beat = beat;
    beat();
  }

  #heartbeatIfDue(session) {
    if (this.#env.now() - session.lastHeartbeat >= HEARTBEAT_PERIOD_MS) session.beat();
  }

  #registerRepeats(session, register, retriesSent) {
    session.timers.push(this.#env.setTimeout(() => {
      if (this.#session !== session || session.relayHeard) return;
      this.#write(session, register);
      this.#registerRepeats(session, register, retriesSent + 1);
    }, registerRetryDelayMs(retriesSent)));
  }

  #write(session, datagram) {
    this.#stats.datagramsSent++;
    // Datagrams are unreliable: one refused by a closing session is lost as
    // one dropped on the path would be; the session's end is seen by `closed`.
    session.writer.write(datagram).catch(() => {});
  }

  async #readLoop(session) {
    const reader = session.transport.datagrams.readable.getReader();
    session.reader = reader;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return 'closed by the relay';
        if (this.#session !== session) return 'closed';
        this.#dispatch(session, value instanceof Uint8Array ? value : new Uint8Array(value));
      }
    } catch (err) {
      return describeFailure(err);
    }
  }

  #dispatch(session, datagram) {
    this.#stats.datagramsReceived++;
    this.#heartbeatIfDue(session);
    if (datagram.length === 0) return;
    switch (datagram[0]) {
      case KIND_CONTROL: {
        // Whatever the relay says, it has heard this session's Register.
        session.relayHeard = true;
        const { isAssigned, address } = parseAssigned(datagram.subarray(1));
        if (!isAssigned) return;
        if (address) this.#ip = address.join('.');
        this.#setStatus({ state: 'connected', attempt: this.#attempt, ip: this.#ip });
        if (!this.#readySettled) {
          this.#readySettled = true;
          this.#resolveReady({ ip: this.#ip, mac: this.#mac });
        }
        return;
      }
      case KIND_FRAME:
        this.#deliver(datagram.slice(1));
        return;
      case KIND_CHUNK: {
        const frame = session.reassembler.acceptChunk(datagram);
        if (frame) this.#deliver(frame);
        return;
      }
      default:
        // Unknown kinds are dropped, as the native client does.
    }
  }

  #deliver(frame) {
    this.#stats.framesReceived++;
    this.#stats.bytesReceived += frame.length;
    this.dispatchEvent(new FrameEvent(frame));
  }

  #setStatus(status) {
    this.#state = status.state;
    this.#attempt = status.attempt;
    this.dispatchEvent(new StatusEvent(status));
  }

  // Each distinct failure once, not on every retry that fails the same way;
  // a session that comes up clears that memory.
  #fail(code, message) {
    const error = codedError(Error, code, message, { attempt: this.#attempt, permanent: false });
    this.#lastError = error;
    if (this.#lastErrorText === `${code} ${message}`) return;
    this.#lastErrorText = `${code} ${message}`;
    this.dispatchEvent(new LinkErrorEvent(error));
  }

  #endSession(session, closing) {
    for (const timer of session.timers) this.#env.clearTimeout(timer);
    this.#env.clearTimeout(session.heartbeatTimer);
    this.#stats.incompleteFramesDropped += session.reassembler.pendingFrames + session.reassembler.droppedFrames;
    session.reader?.cancel().catch(() => {});
    try {
      session.transport.close(closing ? { closeCode: 0, reason: 'closed' } : undefined);
    } catch {
      // already closed
    }
  }
}

function abortError(signal) {
  const error = codedError(Error, 'ABORT_ERR', 'The link was aborted', { name: 'AbortError' });
  error.cause = signal.reason;
  return error;
}

const browserEnvironment = () => ({
  WebTransport: globalThis.WebTransport,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer),
  now: () => globalThis.performance.now(),
  randomBytes: (n) => globalThis.crypto.getRandomValues(new Uint8Array(n)),
});

/**
 * A connect() over the given WebTransport class and timers; tests give it a
 * simulated transport and clock. Pages use `connect`.
 */
export function connectWith(environment) {
  return function connect(url, options = {}) {
    const href = readUrl(url);
    if (options === null || typeof options !== 'object') {
      throw typeError(`The "options" argument must be an object. Received ${describe(options)}`);
    }
    const env = { ...browserEnvironment(), ...environment };
    if (typeof env.WebTransport !== 'function') {
      throw codedError(Error, 'ERR_TOLVANE_NO_WEBTRANSPORT', 'This browser has no WebTransport (it needs a secure context: https or localhost)');
    }
    const settings = {
      hashes: readCertificateHashes(options.serverCertificateHashes),
      mac: readMac(options.mac, env.randomBytes),
      signal: readSignal(options.signal),
    };
    return new Link(href, settings, env, constructToken);
  };
}

/** Opens a link to the relay at `url` (https://host:port/). */
export const connect = connectWith({});
