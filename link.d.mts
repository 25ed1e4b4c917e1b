import tolvaneLink from './link.js';

export type LinkState = tolvaneLink.LinkState;
export type CertificateHash = tolvaneLink.CertificateHash;
export type ConnectOptions = tolvaneLink.ConnectOptions;
export type StatusEvent = tolvaneLink.StatusEvent;
export type LinkError = tolvaneLink.LinkError;
export type LogRecord = tolvaneLink.LogRecord;
export type LinkStats = tolvaneLink.LinkStats;
export type FrameIterator = tolvaneLink.FrameIterator;
export type Link = tolvaneLink.Link;
export declare const Link: typeof tolvaneLink.Link;
export declare const connect: typeof tolvaneLink.connect;
export declare const MAX_FRAME_SIZE: typeof tolvaneLink.MAX_FRAME_SIZE;
declare const _default: typeof tolvaneLink;
export default _default;
