import { createRequire } from 'node:module';

const native = createRequire(import.meta.url)('./index.js');

export default native;
export const { ConnectionStatus, WebTransportClient } = native;
