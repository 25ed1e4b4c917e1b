// tolvane-link/browser: the link from a web page over the browser's WebTransport.
export type LinkState = 'connecting' | 'connected' | 'disconnected';

export interface CertificateHash {
  algorithm: 'sha-256' | string;
  /** The SHA-256 of the certificate's DER encoding: 32 bytes or 64 hex digits. */
  value: BufferSource | string;
}

export interface ConnectOptions {
  /** Pin the relay's certificate: one matching any listed hash is accepted. */
  serverCertificateHashes?: CertificateHash[];
  /** The emulated machine's MAC to register, "52:54:00:12:34:56" or 6 bytes; unicast. Default: random 52:54:xx:xx:xx:xx. */
  mac?: string | BufferSource;
  /** Aborting it closes the link. */
  signal?: AbortSignal;
}

export interface LinkError extends Error {
  code: 'ERR_TOLVANE_CONNECT' | 'ERR_TOLVANE_URL' | 'ERR_TOLVANE_CLOSED' | 'ABORT_ERR' | string;
  attempt: number;
  permanent: boolean;
}

export class FrameEvent extends Event {
  readonly type: 'frame';
  readonly frame: Uint8Array;
}

export class StatusEvent extends Event {
  readonly type: 'status';
  readonly state: LinkState;
  readonly attempt: number;
  /** With 'connected': the address the relay assigned. */
  readonly ip?: string | null;
  /** With 'disconnected' after a session ended: why. */
  readonly reason?: string;
}

export class LinkErrorEvent extends Event {
  readonly type: 'error';
  readonly error: LinkError;
}

export interface LinkStats {
  framesSent: number;
  bytesSent: number;
  framesRefused: number;
  framesReceived: number;
  bytesReceived: number;
  incompleteFramesDropped: number;
  framesDroppedByIterators: number;
  datagrams: { sent: number; received: number };
  reconnections: number;
  /** Milliseconds, from the browser's WebTransport statistics; null where it has none. */
  smoothedRtt: number | null;
  minRtt: number | null;
  rttVariation: number | null;
  /** Datagrams waiting for a session. */
  outgoingQueueDepth: number;
}

export interface FrameIterator extends AsyncIterableIterator<Uint8Array> {
  return(): Promise<IteratorResult<Uint8Array, undefined>>;
}

interface LinkEventMap {
  frame: FrameEvent;
  status: StatusEvent;
  error: LinkErrorEvent;
  close: Event;
}

export class Link extends EventTarget {
  private constructor();
  readonly state: LinkState;
  readonly attempt: number;
  readonly mac: string;
  readonly ip: string | null;
  readonly lastError: LinkError | null;
  readonly ready: Promise<{ ip: string | null; mac: string }>;
  readonly closed: Promise<void>;
  send(frame: Uint8Array): boolean;
  close(): Promise<void>;
  getStats(): Promise<LinkStats>;
  frames(options?: { maxBuffered?: number }): FrameIterator;
  [Symbol.asyncIterator](): FrameIterator;
  addEventListener<K extends keyof LinkEventMap>(type: K, listener: (event: LinkEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof LinkEventMap>(type: K, listener: (event: LinkEventMap[K]) => void,
    options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions): void;
}

export function connect(url: string | URL, options?: ConnectOptions): Link;
export const MAX_FRAME_SIZE: 229500;
export const MAX_QUEUED_DATAGRAMS: 4096;
