// The relay's datagram protocol as plain functions: what a client writes
// (Register, Heartbeat, frames and chunks), how it reads the relay's
// Assigned answer, and how chunked frames are rebuilt within fixed limits.
// The browser link and the JavaScript tests share this one copy; the native
// client has its own in C++, and both are checked against
// tests/cases/protocol_cases.json.

export const KIND_CONTROL = 0x00;
export const KIND_FRAME = 0x01;
export const KIND_CHUNK = 0x02;

export const WHOLE_FRAME_LIMIT = 950;
export const CHUNK_PAYLOAD_SIZE = 900;
export const CHUNK_HEADER_SIZE = 5;
export const MAX_CHUNKS = 255;
// The one-byte index and count fields cannot describe longer frames.
export const MAX_FRAME_SIZE = MAX_CHUNKS * CHUNK_PAYLOAD_SIZE; // 229,500

export const HEARTBEAT_PERIOD_MS = 15000;
// Register goes again 1, 2, 4, then every 8 s until the relay answers
// anything: a Register lost on the path would otherwise leave the session
// deaf, since the relay drops frames of a session it has not heard register.
export const REGISTER_RETRY_UNIT_MS = 1000;
// Back-off before a reconnection: 2 s, doubled after every wait, at most 30 s;
// back to 2 s once a session comes up.
export const FIRST_RECONNECT_DELAY_S = 2;
export const MAX_RECONNECT_DELAY_S = 30;

// What a relay can make one session hold in incomplete frames; well above
// the largest frame, so only junk or abandoned frames ever reach them.
export const CLIENT_REASSEMBLY_LIMITS = Object.freeze({ maxPendingFrames: 1024, maxPendingBytes: 16 * 1024 * 1024 });

const ascii = (text) => {
  const out = new Uint8Array(text.length + 1);
  for (let i = 0; i < text.length; i++) out[i + 1] = text.charCodeAt(i);
  return out;
};

/** The Register datagram for 6 MAC bytes. */
export function encodeRegister(mac) {
  if (mac.length !== 6) throw new RangeError('a MAC address has 6 bytes');
  return ascii(`{"type":"Register","mac":[${Array.from(mac, (b) => b & 0xff).join(',')}]}`);
}

const HEARTBEAT = ascii('{"type":"Heartbeat"}');
/** The 21-byte Heartbeat datagram. */
export function encodeHeartbeat() {
  return HEARTBEAT.slice();
}

/** A Control datagram carrying `text`. */
export function encodeControl(text) {
  const body = new TextEncoder().encode(text);
  const out = new Uint8Array(body.length + 1);
  out.set(body, 1);
  return out;
}

/** The kind byte, or null for an empty datagram. */
export function datagramKind(datagram) {
  return datagram.length === 0 ? null : datagram[0];
}

/** A Frame datagram carrying one whole frame. */
export function encodeFrame(frame) {
  const out = new Uint8Array(frame.length + 1);
  out[0] = KIND_FRAME;
  out.set(frame, 1);
  return out;
}

/** A Chunk datagram: header, then `payload`. */
export function encodeChunk({ frameId, index, count }, payload) {
  const out = new Uint8Array(CHUNK_HEADER_SIZE + payload.length);
  out[0] = KIND_CHUNK;
  out[1] = (frameId >> 8) & 0xff;
  out[2] = frameId & 0xff;
  out[3] = index & 0xff;
  out[4] = count & 0xff;
  out.set(payload, CHUNK_HEADER_SIZE);
  return out;
}

/** The header of a Chunk datagram, or null when it is shorter than one. */
export function parseChunkHeader(datagram) {
  if (datagram.length < CHUNK_HEADER_SIZE) return null;
  return { frameId: (datagram[1] << 8) | datagram[2], index: datagram[3], count: datagram[4] };
}

/**
 * The datagrams of one frame: one Frame datagram up to 950 bytes, else
 * Chunk datagrams of 900 payload bytes (the last carries the rest) under
 * `frameId`. Throws a RangeError above MAX_FRAME_SIZE.
 */
export function splitFrame(frame, frameId) {
  if (frame.length > MAX_FRAME_SIZE) throw new RangeError(`a frame of ${frame.length} bytes is larger than ${MAX_FRAME_SIZE}`);
  if (frame.length <= WHOLE_FRAME_LIMIT) return [encodeFrame(frame)];
  const count = Math.ceil(frame.length / CHUNK_PAYLOAD_SIZE);
  const out = [];
  for (let index = 0; index < count; index++) {
    out.push(encodeChunk({ frameId, index, count }, frame.subarray(index * CHUNK_PAYLOAD_SIZE, (index + 1) * CHUNK_PAYLOAD_SIZE)));
  }
  return out;
}

/** Hands out frame ids to chunked frames: 0, 1, ... 65535, 0, ... */
export class FrameSplitter {
  #next = 0;
  constructor(first = 0) {
    this.#next = first & 0xffff;
  }
  get nextFrameId() {
    return this.#next;
  }
  split(frame) {
    const datagrams = splitFrame(frame, this.#next);
    if (datagrams.length > 1) this.#next = (this.#next + 1) & 0xffff;
    return datagrams;
  }
}

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const EDGE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;
const OCTET = /^\+?[0-9]+$/;

/**
 * Reads a control body (the bytes after the kind byte) as the relay's
 * Assigned answer: { isAssigned, address } with address 4 bytes or null.
 * Substring rules, not JSON: the relay writes `"type":"Assigned"` and
 * `"ip":[` exactly so.
 */
export function parseAssigned(body) {
  let text;
  try {
    text = utf8.decode(body);
  } catch {
    return { isAssigned: false, address: null };
  }
  if (!text.includes('"type":"Assigned"')) return { isAssigned: false, address: null };
  const open = text.indexOf('"ip":[');
  if (open < 0) return { isAssigned: true, address: null };
  const start = open + 6;
  const close = text.indexOf(']', start);
  if (close < 0) return { isAssigned: true, address: null };
  const pieces = text.slice(start, close).split(',');
  if (pieces.length !== 4) return { isAssigned: true, address: null };
  const address = [];
  for (const piece of pieces) {
    const digits = piece.replace(EDGE_SPACE, '');
    if (!OCTET.test(digits)) return { isAssigned: true, address: null };
    const value = Number(digits.replace('+', ''));
    if (value > 255) return { isAssigned: true, address: null };
    address.push(value);
  }
  return { isAssigned: true, address };
}

/** The wait in ms before the next Register once `retriesSent` repeats went out. */
export function registerRetryDelayMs(retriesSent, unitMs = REGISTER_RETRY_UNIT_MS) {
  return unitMs * 2 ** Math.min(retriesSent, 3);
}

/** The back-off that follows one of `delayS` seconds. */
export function nextReconnectDelayS(delayS) {
  return Math.min(2 * delayS, MAX_RECONNECT_DELAY_S);
}

// Frame ids are 16 bits and wrap. Read against the newest id seen, every id
// becomes a position in one unbounded sequence, so an incomplete frame left
// a lap ago is told apart from the frame that now reuses its id.
class FrameIdSequence {
  static #ORIGIN = 2 ** 32;
  #newest = 0;
  #started = false;
  place(id) {
    if (!this.#started) {
      this.#started = true;
      this.#newest = FrameIdSequence.#ORIGIN + id;
      return this.#newest;
    }
    let delta = (id - this.#newest) & 0xffff;
    if (delta >= 0x8000) delta -= 0x10000;
    const position = this.#newest + delta;
    if (delta > 0) this.#newest = position;
    return position;
  }
}

/**
 * Rebuilds chunked frames for one session. At most `maxPendingFrames`
 * incomplete frames holding `maxPendingBytes` payload bytes: beyond, the
 * oldest incomplete frames are given up (counted in droppedFrames).
 */
export class Reassembler {
  #limits;
  #ids = new FrameIdSequence();
  // Insertion order is creation order: the oldest entry comes first.
  #pending = new Map();
  #pendingBytes = 0;
  #dropped = 0;

  constructor(limits = CLIENT_REASSEMBLY_LIMITS) {
    this.#limits = { ...CLIENT_REASSEMBLY_LIMITS, ...limits };
  }

  get pendingFrames() {
    return this.#pending.size;
  }
  get pendingBytes() {
    return this.#pendingBytes;
  }
  get droppedFrames() {
    return this.#dropped;
  }

  /** Takes one Chunk datagram (kind byte included); returns the frame it completes, or null. */
  acceptChunk(datagram) {
    const header = parseChunkHeader(datagram);
    if (!header) return null;
    const { frameId, index, count } = header;
    const payload = datagram.slice(CHUNK_HEADER_SIZE);
    // The entry exists even when this chunk is then dropped: an id keeps its
    // first chunk count until it completes or is given up.
    const frame = this.#findOrCreate(frameId, count, this.#ids.place(frameId));
    if (index >= frame.slots.length) return null;
    if (frame.slots[index] !== null) return null;
    if (!this.#makeRoom(frameId, payload.length)) {
      this.#drop(frameId);
      return null;
    }
    frame.slots[index] = payload;
    frame.bytes += payload.length;
    this.#pendingBytes += payload.length;
    frame.received++;
    if (frame.received !== frame.slots.length) return null;
    const whole = new Uint8Array(frame.bytes);
    let at = 0;
    for (const slot of frame.slots) {
      whole.set(slot, at);
      at += slot.length;
    }
    this.#erase(frameId);
    return whole;
  }

  #findOrCreate(frameId, count, position) {
    const found = this.#pending.get(frameId);
    if (found) {
      if (found.position === position) return found;
      this.#drop(frameId); // left incomplete a lap of ids ago
    }
    while (this.#pending.size > 0 && this.#pending.size >= this.#limits.maxPendingFrames) {
      this.#drop(this.#pending.keys().next().value);
    }
    const frame = { slots: new Array(count).fill(null), received: 0, bytes: 0, position };
    this.#pending.set(frameId, frame);
    return frame;
  }

  // Gives up the oldest entries other than `keep` until `incoming` more bytes fit.
  #makeRoom(keep, incoming) {
    if (incoming > this.#limits.maxPendingBytes) return false;
    for (const id of this.#pending.keys()) {
      if (this.#pendingBytes + incoming <= this.#limits.maxPendingBytes) return true;
      if (id !== keep) this.#drop(id);
    }
    return this.#pendingBytes + incoming <= this.#limits.maxPendingBytes;
  }

  #drop(frameId) {
    this.#dropped++;
    this.#erase(frameId);
  }

  #erase(frameId) {
    this.#pendingBytes -= this.#pending.get(frameId).bytes;
    this.#pending.delete(frameId);
  }
}
