// Type declarations for tolvane-link: a WebTransport layer-2 link to a relay.
// The package's exports object is the native module itself (CommonJS);
// `import` gives it as the default export and its members as named exports.
/// <reference types="node" />

declare namespace tolvaneLink {
  /** Values returned by `WebTransportClient.prototype.status()`. */
  const ConnectionStatus: {
    /** No session with the relay. */
    Disconnected: 0;
    /** A session is up, the relay has not yet assigned an address. */
    Connecting: 1;
    /** Registered: the relay has answered with an address. */
    Connected: 2;
    /** Defined for completeness; never returned. */
    Error: 3;
  };
  type ConnectionStatus = (typeof ConnectionStatus)[keyof typeof ConnectionStatus];

  /** An error thrown by a host-interface failure; `code` is the Node-API status name. */
  interface TolvaneLinkError extends Error {
    code: string;
  }

  /**
   * One link to a relay. The constructor starts a background thread that
   * connects, registers, keeps the session alive and reconnects; no method
   * waits for the network.
   */
  class WebTransportClient {
    /**
     * @param url The relay's `https://` URL.
     * @param certHash SHA-256 of the relay's certificate as 64 hex digits (pins
     *   it); absent, `undefined` or `null` verifies against the trusted roots.
     * @throws {TolvaneLinkError} with code "StringExpected" when `url` is not a
     *   string, or `certHash` is neither a string nor undefined/null.
     */
    constructor(url: string, certHash?: string | null);

    /** The address the relay assigned, e.g. "10.0.0.2"; kept across reconnections. */
    assignedIp(): string | null;
    /** The assigned address as four bytes. */
    assignedIpBytes(): [number, number, number, number] | null;
    /** Connection attempts started so far (unsigned 32-bit, wraps). */
    connectionAttempts(): number;
    /** Whether a WebTransport session with the relay is up. */
    isConnected(): boolean;
    /** Whether the relay has accepted the registration. */
    isRegistered(): boolean;
    /** The client's MAC address, e.g. "52:54:0a:1b:2c:3d". */
    macAddress(): string;
    /** The MAC address as six bytes; the first two are 82, 84. */
    macBytes(): [number, number, number, number, number, number];
    /** The oldest received frame, or null when none is waiting. */
    recv(): Buffer | null;
    /** Every waiting frame, oldest first (possibly empty). */
    recvAll(): Buffer[];
    /**
     * Queues one layer-2 frame (at most 229500 bytes). True when every datagram
     * of it was queued; false when the frame is too large, when 4096 datagrams
     * already wait (the link is backed up or no session is up), or the worker
     * has ended.
     */
    send(frame: Uint8Array): boolean;
    /** Asks the background thread to stop; returns at once. */
    shutdown(): void;
    /** One of the `ConnectionStatus` values (never `Error`). */
    status(): ConnectionStatus;
  }
}

export = tolvaneLink;
