import { createRequire } from 'node:module';

const link = createRequire(import.meta.url)('./link.js');

export default link;
export const { connect, Link, MAX_FRAME_SIZE } = link;
