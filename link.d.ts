/// <reference types="node" />
import { EventEmitter } from 'node:events';

declare namespace tolvaneLink {
  type LinkState = 'connecting' | 'connected' | 'disconnected';

  interface CertificateHash {
    algorithm: 'sha-256' | string;
    /** The SHA-256 of the certificate's DER encoding: 32 bytes or 64 hex digits. */
    value: ArrayBuffer | ArrayBufferView | string;
  }

  interface ConnectOptions {
    /**
     * Pin the relay's certificate, as the browser's WebTransport option: one
     * matching any listed hash is accepted (give a relay's current and next).
     */
    serverCertificateHashes?: CertificateHash[];
    /** The emulated machine's MAC to register, "52:54:00:12:34:56" or 6 bytes; unicast. */
    mac?: string | ArrayBuffer | ArrayBufferView;
    /** Aborting it closes the link. */
    signal?: AbortSignal;
    /**
     * Unset: failures that may pass are retried, and one that cannot (a
     * refused certificate or token, an unknown host) before the first
     * registration closes the link and rejects `ready`. true: every failure
     * is retried. false: the first failed attempt or lost session closes it.
     */
    retry?: boolean;
    /**
     * How long (ms, integer, at most 10000) a datagram the path lost is sent
     * again after it first went out, as the relay's --repair-deadline-ms.
     * 0 or unset: twice QUIC's probe timeout, which covers a lone frame.
     */
    repairDeadlineMs?: number;
    /**
     * Asks the relay for in-order delivery per flow (default true): each
     * flow's frames arrive in the order they were sent, duplicates dropped.
     * false: frames arrive as the path delivers them.
     */
    order?: boolean;
    /**
     * Gets the link's log records instead of standard error. An 'error' or
     * 'log' listener also keeps them off standard error.
     */
    logger?: (record: LogRecord) => void;
  }

  interface LogRecord {
    level: 'error' | 'warn' | 'info' | 'debug' | 'trace';
    message: string;
  }

  interface StatusEvent {
    state: LinkState;
    attempt: number;
    /** With 'connected': the address the relay assigned. */
    ip?: string | null;
    /** With 'disconnected' after a session ended: why. */
    reason?: string;
  }

  interface LinkError extends Error {
    code:
      | 'ERR_TOLVANE_CERT_REJECTED'
      | 'ERR_TOLVANE_UNAUTHORIZED'
      | 'ERR_TOLVANE_FORBIDDEN'
      | 'ERR_TOLVANE_HOST_UNKNOWN'
      | 'ERR_TOLVANE_URL'
      | 'ERR_TOLVANE_CONNECT'
      | 'ERR_TOLVANE_ENDPOINT'
      | 'ERR_TOLVANE_REGISTER'
      | string;
    attempt: number;
    /** Retrying the same way cannot succeed (a refused pin or token, an unknown host). */
    permanent: boolean;
  }

  interface LinkStats {
    framesSent: number;
    bytesSent: number;
    framesRefused: number;
    framesReceived: number;
    bytesReceived: number;
    incompleteFramesDropped: number;
    framesDroppedByIterators: number;
    /**
     * `repaired`: lost datagrams sent again; `repairsGivenUp`: lost ones not
     * sent again (too old, or their frame lost anyway); `duplicated`: repairs
     * whose first copy arrived after all, so the relay got them twice.
     */
    datagrams: { sent: number; received: number; repaired: number; repairsGivenUp: number; duplicated: number };
    reconnections: number;
    /** Milliseconds; null without a session. */
    smoothedRtt: number | null;
    minRtt: number | null;
    rttVariation: number | null;
    /** Datagrams waiting to be sent: what send() refuses beyond 4,096 of. */
    outgoingQueueDepth: number;
    /** In-order delivery per flow (the "order" extension). */
    order: {
      /** The current (or last) session agreed to it with the relay. */
      agreed: boolean;
      /** Gaps in a flow given up on after their frames had waited the hold time. */
      gapsPassedAfterHold: number;
      /** Gaps given up on to keep the frames held bounded. */
      gapsPassedForBound: number;
      /** Frames dropped because their sequence had been delivered, passed or held already. */
      duplicatesDropped: number;
      /** Frames waiting behind a gap now. */
      heldFrames: number;
    };
    /**
     * The fair queue in front of the transport (part of outgoingQueueDepth):
     * datagrams and bytes waiting, how long its oldest head has waited
     * (milliseconds, 0 when empty), and frames it dropped: `trimmed` (their
     * flow stayed above the 5 ms target), `stale` (waited over 100 ms),
     * `overflow` (beyond its byte bound).
     */
    fairQueue: { datagrams: number; bytes: number; headSojourn: number; trimmed: number; stale: number; overflow: number };
    /** Datagrams waiting in the QUIC connection's own queue. */
    transportQueueDepth: number;
  }

  interface FrameIterator extends AsyncIterableIterator<Buffer> {
    return(): Promise<IteratorResult<Buffer, undefined>>;
  }

  class Link extends EventEmitter {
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
    ref(): this;
    unref(): this;
    getStats(): LinkStats;
    frames(options?: { maxBuffered?: number }): FrameIterator;
    [Symbol.asyncIterator](): FrameIterator;

    on(event: 'frame', listener: (frame: Buffer) => void): this;
    on(event: 'status', listener: (status: StatusEvent) => void): this;
    on(event: 'error', listener: (error: LinkError) => void): this;
    on(event: 'close', listener: () => void): this;
    on(event: 'log', listener: (record: LogRecord) => void): this;
    once(event: 'frame', listener: (frame: Buffer) => void): this;
    once(event: 'status', listener: (status: StatusEvent) => void): this;
    once(event: 'error', listener: (error: LinkError) => void): this;
    once(event: 'close', listener: () => void): this;
    once(event: 'log', listener: (record: LogRecord) => void): this;
  }

  function connect(url: string | URL, options?: ConnectOptions): Link;
  const MAX_FRAME_SIZE: 229500;
}

export = tolvaneLink;
