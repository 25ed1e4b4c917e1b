// Type declarations for `import` of tolvane-link: the default export is the
// native exports object; its members are also named exports (index.d.ts
// declares them).
import tolvaneLink from './index.js';

export default tolvaneLink;
export import ConnectionStatus = tolvaneLink.ConnectionStatus;
export import WebTransportClient = tolvaneLink.WebTransportClient;
export type TolvaneLinkError = tolvaneLink.TolvaneLinkError;
