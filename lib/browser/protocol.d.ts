// The relay's datagram protocol rules shared by the browser link and the tests.
export const KIND_CONTROL: 0;
export const KIND_FRAME: 1;
export const KIND_CHUNK: 2;
export const WHOLE_FRAME_LIMIT: 950;
export const CHUNK_PAYLOAD_SIZE: 900;
export const CHUNK_HEADER_SIZE: 5;
export const MAX_CHUNKS: 255;
export const MAX_FRAME_SIZE: 229500;
export const HEARTBEAT_PERIOD_MS: 15000;
export const REGISTER_RETRY_UNIT_MS: 1000;
export const FIRST_RECONNECT_DELAY_S: 2;
export const MAX_RECONNECT_DELAY_S: 30;

export interface ReassemblyLimits {
  maxPendingFrames: number;
  maxPendingBytes: number;
}
export const CLIENT_REASSEMBLY_LIMITS: Readonly<ReassemblyLimits>;

export interface ChunkHeader {
  frameId: number;
  index: number;
  count: number;
}

export function encodeRegister(mac: ArrayLike<number>): Uint8Array;
export function encodeHeartbeat(): Uint8Array;
export function encodeControl(text: string): Uint8Array;
export function encodeFrame(frame: Uint8Array): Uint8Array;
export function encodeChunk(header: ChunkHeader, payload: Uint8Array): Uint8Array;
export function datagramKind(datagram: Uint8Array): number | null;
export function parseChunkHeader(datagram: Uint8Array): ChunkHeader | null;
export function parseAssigned(body: Uint8Array): { isAssigned: boolean; address: number[] | null };
/** Throws a RangeError above MAX_FRAME_SIZE. */
export function splitFrame(frame: Uint8Array, frameId: number): Uint8Array[];
export function registerRetryDelayMs(retriesSent: number, unitMs?: number): number;
export function nextReconnectDelayS(delayS: number): number;

export class FrameSplitter {
  constructor(firstFrameId?: number);
  readonly nextFrameId: number;
  split(frame: Uint8Array): Uint8Array[];
}

export class Reassembler {
  constructor(limits?: Partial<ReassemblyLimits>);
  readonly pendingFrames: number;
  readonly pendingBytes: number;
  readonly droppedFrames: number;
  acceptChunk(datagram: Uint8Array): Uint8Array | null;
}
