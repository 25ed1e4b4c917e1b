'use strict';
// require('tolvane-link/link'): the link as a Node.js EventEmitter. The
// worker pushes frames and news into JavaScript (one wake-up per burst), so
// nothing polls and an idle link costs nothing.
const { EventEmitter } = require('node:events');

// Built here from source, else the one prebuilt for this platform.
const native = require('./lib/native.js').loadNative('tolvane_link_events');

const MAX_FRAME_SIZE = 229500;
const DEFAULT_MAX_BUFFERED = 1024;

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

// BufferSource (ArrayBuffer or a view) as a Buffer over the same bytes.
function bufferSourceBytes(value) {
  if (value instanceof ArrayBuffer) return Buffer.from(value);
  if (ArrayBuffer.isView(value)) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

// The browser's serverCertificateHashes: a certificate matching any one is
// accepted, so a relay's current and next certificate can both be pinned
// across its switch. The hex texts the worker pins, comma-separated.
function readCertificateHash(hash, index) {
  const where = `options.serverCertificateHashes[${index}]`;
  if (hash === null || typeof hash !== 'object') {
    throw typeError(`${where} must be an object. Received ${describe(hash)}`);
  }
  if (typeof hash.algorithm !== 'string' || hash.algorithm.toLowerCase() !== 'sha-256') {
    throw valueError(`${where}.algorithm must be 'sha-256'. Received ${describe(hash.algorithm)}`);
  }
  let digest;
  if (typeof hash.value === 'string') {
    if (!/^[0-9a-fA-F]{64}$/.test(hash.value)) {
      throw valueError(`${where}.value must be 64 hexadecimal digits`);
    }
    digest = Buffer.from(hash.value, 'hex');
  } else {
    digest = bufferSourceBytes(hash.value);
    if (!digest) {
      throw typeError(`${where}.value must be a BufferSource or a hex string. Received ${describe(hash.value)}`);
    }
    if (digest.length !== 32) {
      throw valueError(`${where}.value must hold 32 bytes. Received ${digest.length}`);
    }
  }
  return digest.toString('hex');
}

function readCertificateHashes(hashes) {
  if (hashes === undefined) return null;
  if (!Array.isArray(hashes)) {
    throw typeError(`The "options.serverCertificateHashes" property must be an Array. Received ${describe(hashes)}`);
  }
  if (hashes.length === 0) return null;
  return hashes.map(readCertificateHash).join(',');
}

// The machine's own MAC: "aa:bb:cc:dd:ee:ff" (or with '-') or 6 bytes.
function readMac(mac) {
  if (mac === undefined) return null;
  let bytes;
  if (typeof mac === 'string') {
    if (!/^[0-9a-fA-F]{2}([:-])(?:[0-9a-fA-F]{2}\1){4}[0-9a-fA-F]{2}$/.test(mac)) {
      throw valueError(`options.mac must look like "52:54:00:12:34:56". Received ${JSON.stringify(mac)}`);
    }
    bytes = Buffer.from(mac.replace(/[:-]/g, ''), 'hex');
  } else {
    const source = bufferSourceBytes(mac);
    if (!source) throw typeError(`The "options.mac" property must be a string or a BufferSource. Received ${describe(mac)}`);
    if (source.length !== 6) throw valueError(`options.mac must hold 6 bytes. Received ${source.length}`);
    bytes = Buffer.from(source); // a copy: the caller may reuse theirs
  }
  // A group address cannot be one machine's own; the relay's switch would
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

// The same bound as the relay's --repair-deadline-ms; 0 or unset: the
// transport's own, from the path's probe timeout.
const MAX_REPAIR_DEADLINE_MS = 10000;

function readRepairDeadline(ms) {
  if (ms === undefined) return 0;
  if (typeof ms !== 'number') {
    throw typeError(`The "options.repairDeadlineMs" property must be a number. Received ${describe(ms)}`);
  }
  if (!Number.isInteger(ms) || ms < 0 || ms > MAX_REPAIR_DEADLINE_MS) {
    throw valueError(`options.repairDeadlineMs must be an integer from 0 to ${MAX_REPAIR_DEADLINE_MS}. Received ${ms}`);
  }
  return ms;
}

function readOptions(options) {
  if (options === undefined) options = {};
  if (options === null || typeof options !== 'object') {
    throw typeError(`The "options" argument must be an object. Received ${describe(options)}`);
  }
  if (options.retry !== undefined && typeof options.retry !== 'boolean') {
    throw typeError(`The "options.retry" property must be a boolean. Received ${describe(options.retry)}`);
  }
  if (options.order !== undefined && typeof options.order !== 'boolean') {
    throw typeError(`The "options.order" property must be a boolean. Received ${describe(options.order)}`);
  }
  if (options.logger !== undefined && typeof options.logger !== 'function') {
    throw typeError(`The "options.logger" property must be a function. Received ${describe(options.logger)}`);
  }
  return {
    repairDeadlineMs: readRepairDeadline(options.repairDeadlineMs),
    logger: options.logger ?? null,
    certHash: readCertificateHashes(options.serverCertificateHashes),
    mac: readMac(options.mac),
    signal: readSignal(options.signal),
    // Unset: retry what may pass, end at a failure that cannot (before
    // the first registration); true: retry everything; false: nothing.
    retry: options.retry === undefined ? 'unlessPermanent' : options.retry,
    // Ask the relay for in-order delivery per flow (the "order" extension).
    order: options.order !== false,
  };
}

function abortError(signal) {
  return codedError(Error, 'ABORT_ERR', 'The link was aborted', { name: 'AbortError', cause: signal.reason });
}

class Link extends EventEmitter {
  #handle;
  #mac;
  #state = 'connecting';
  #attempt = 0;
  #ip = null;
  #lastError = null;
  #isClosed = false;
  #closeReason = null;
  #ready;
  #readySettled = false;
  #resolveReady;
  #rejectReady;
  #closed;
  #resolveClosed;
  #signal = null;
  #onAbort = null;
  #iteratorDrops = 0;
  #retry;
  #logger = null;

  // Links are made by connect().
  constructor(url, settings, token) {
    if (token !== constructToken) throw new TypeError('Use connect(url, options) to open a link');
    super();
    this.#ready = new Promise((resolve, reject) => {
      this.#resolveReady = resolve;
      this.#rejectReady = reject;
    });
    // A caller that never awaits `ready` must not see an unhandled rejection.
    this.#ready.catch(() => {});
    this.#closed = new Promise((resolve) => { this.#resolveClosed = resolve; });
    const aborted = settings.signal?.aborted === true;
    this.#retry = settings.retry;
    this.#handle = native.open(url, settings.certHash, settings.mac, settings.retry !== false,
      (items) => this.#deliver(items), aborted, settings.repairDeadlineMs, settings.order);
    this.#mac = native.mac(this.#handle);
    // A program that listens for failures, or for the records themselves,
    // has taken charge of them: the worker then prints nothing to stderr.
    // The worker holds its records until the code that called connect()
    // has attached its listeners.
    this.#logger = settings.logger;
    const takesLogs = () => this.#logger !== null || this.listenerCount('error') > 0 || this.listenerCount('log') > 0;
    const follow = (adding) => { if (!this.#isClosed) native.takeLogs(this.#handle, adding || takesLogs()); };
    process.nextTick(() => follow(false));
    this.on('newListener', (event) => { if (event === 'error' || event === 'log') follow(true); });
    this.on('removeListener', (event) => { if (event === 'error' || event === 'log') follow(false); });
    if (settings.signal) {
      this.#signal = settings.signal;
      if (aborted) {
        this.#closeReason = abortError(settings.signal);
      } else {
        this.#onAbort = () => this.#abort();
        settings.signal.addEventListener('abort', this.#onAbort, { once: true });
      }
    }
  }

  /** 'connecting', 'connected' (a session is up and registered) or 'disconnected'. */
  get state() { return this.#state; }
  /** The number of the current (or last) connection attempt, 0 before the first. */
  get attempt() { return this.#attempt; }
  /** The MAC address registered with the relay, e.g. "52:54:0a:1b:2c:3d". */
  get mac() { return this.#mac; }
  /** The IPv4 address the relay assigned last, or null before any. */
  get ip() { return this.#ip; }
  /** The last failure reported, or null. */
  get lastError() { return this.#lastError; }
  /** Resolves with { ip, mac } at the first registration; rejects if the link closes first. */
  get ready() { return this.#ready; }
  /** Resolves once the link's worker has stopped. */
  get closed() { return this.#closed; }

  /** Queues one frame; false when refused (too large, backed up, or closed). */
  send(frame) {
    if (!(frame instanceof Uint8Array)) {
      throw typeError(`The "frame" argument must be a Buffer or Uint8Array. Received ${describe(frame)}`);
    }
    return native.send(this.#handle, frame);
  }

  /** Stops the link; resolves when its worker has stopped. */
  close() {
    if (!this.#isClosed) native.close(this.#handle);
    return this.#closed;
  }

  /** The link holds the event loop open (the default while it is open). */
  ref() {
    if (!this.#isClosed) native.keepAlive(this.#handle, true);
    return this;
  }

  /** The process may exit while the link is open. */
  unref() {
    if (!this.#isClosed) native.keepAlive(this.#handle, false);
    return this;
  }

  getStats() {
    const s = native.stats(this.#handle);
    return {
      framesSent: s.framesSent,
      bytesSent: s.bytesSent,
      framesRefused: s.framesRefused,
      framesReceived: s.framesReceived,
      bytesReceived: s.bytesReceived,
      incompleteFramesDropped: s.incompleteFramesDropped,
      framesDroppedByIterators: this.#iteratorDrops,
      datagrams: {
        sent: s.datagramsSent,
        received: s.datagramsReceived,
        repaired: s.datagramsRepaired,
        repairsGivenUp: s.repairsGivenUp,
        duplicated: s.repairDuplicates,
      },
      reconnections: s.reconnections,
      smoothedRtt: s.smoothedRtt,
      minRtt: s.minRtt,
      rttVariation: s.rttVariation,
      outgoingQueueDepth: s.outgoingQueueDepth,
      // In-order delivery per flow (the "order" extension).
      order: {
        agreed: s.orderAgreed,
        gapsPassedAfterHold: s.orderGapsPassedAfterHold,
        gapsPassedForBound: s.orderGapsPassedForBound,
        duplicatesDropped: s.orderDuplicatesDropped,
        heldFrames: s.orderHeldFrames,
      },
      fairQueue: {
        datagrams: s.fairQueueDatagrams,
        bytes: s.fairQueueBytes,
        headSojourn: s.fairQueueHeadSojourn,
        trimmed: s.fairQueueTrimmed,
        stale: s.fairQueueStale,
        overflow: s.fairQueueOverflow,
      },
      transportQueueDepth: s.transportQueueDepth,
    };
  }

  /**
   * Received frames as an async iterator. At most `maxBuffered` frames wait
   * for the consumer; beyond that new ones are dropped (and counted), as a
   * full receive ring drops them. Ends when the link closes.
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
      this.off('frame', onFrame);
      this.off('close', finish);
      if (waiter) {
        waiter({ value: undefined, done: true });
        waiter = null;
      }
    };
    const onFrame = (frame) => {
      if (waiter) {
        const resolve = waiter;
        waiter = null;
        resolve({ value: frame, done: false });
      } else if (buffered.length < maxBuffered) {
        buffered.push(frame);
      } else {
        this.#iteratorDrops++;
      }
    };
    if (this.#isClosed) {
      finished = true;
    } else {
      this.on('frame', onFrame);
      this.on('close', finish);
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

  #abort() {
    if (!this.#closeReason) this.#closeReason = abortError(this.#signal);
    this.close();
  }

  #deliver(items) {
    for (const item of items) {
      if (item instanceof Uint8Array) {
        this.emit('frame', item);
      } else if (item.type === 'status') {
        this.#onStatus(item);
      } else if (item.type === 'error') {
        this.#onError(item);
      } else if (item.type === 'log') {
        const record = { level: item.level, message: item.message };
        if (this.#logger) this.#logger(record);
        this.emit('log', record);
      } else if (item.type === 'closed') {
        this.#onClosed();
      }
    }
  }

  #onStatus({ state, attempt, ip, reason }) {
    this.#state = state;
    this.#attempt = attempt;
    const event = { state, attempt };
    if (state === 'connected') {
      if (ip !== null) this.#ip = ip;
      event.ip = this.#ip;
      if (!this.#readySettled) {
        this.#readySettled = true;
        this.#resolveReady({ ip: this.#ip, mac: this.#mac });
      }
    }
    if (reason !== undefined) event.reason = reason;
    this.emit('status', event);
  }

  #onError({ code, message, attempt, permanent }) {
    const error = codedError(Error, code, message, { attempt, permanent });
    this.#lastError = error;
    // Failures of a link that retries are passing news, not faults of the
    // program: without a listener they are kept in `lastError` (and reject
    // `ready` if the link closes first) instead of ending the process.
    if (this.listenerCount('error') > 0) this.emit('error', error);
    // As the browser's `ready` does: a pin, token or name that is refused
    // now will be refused on every retry, so say so at once.
    if (permanent && this.#retry === 'unlessPermanent' && !this.#readySettled && !this.#isClosed) {
      if (!this.#closeReason) this.#closeReason = error;
      this.close();
    }
  }

  #onClosed() {
    this.#isClosed = true;
    if (this.#signal && this.#onAbort) this.#signal.removeEventListener('abort', this.#onAbort);
    if (!this.#readySettled) {
      this.#readySettled = true;
      this.#rejectReady(this.#closeReason ?? this.#lastError ??
        codedError(Error, 'ERR_TOLVANE_CLOSED', 'The link closed before the relay registered it'));
    }
    this.#resolveClosed();
    this.emit('close');
  }
}

const constructToken = Symbol('Link');

/** Opens a link to the relay at `url`; see the README for the options. */
function connect(url, options) {
  const href = readUrl(url);
  const settings = readOptions(options);
  return new Link(href, settings, constructToken);
}

module.exports = { connect, Link, MAX_FRAME_SIZE };
