#!/usr/bin/env node
// Serves examples/browser: the page, tolvane-link/browser, v86 and its BIOS,
// the guest image, and relay.json with the relay's URL and certificate hash
// (what a deployment writes beside its page from
// `tolvane-relay --show-cert-hash`). Listens on 127.0.0.1 only: a page from
// http://127.0.0.1 is a secure context, so it may use WebTransport.
//
//   node examples/browser/serve.mjs --relay https://127.0.0.1:4433/ --cert-hash HEX [--port 8080] [--image DIR]
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { values: opts } = parseArgs({
  options: {
    relay: { type: 'string', default: 'https://127.0.0.1:4433/' },
    'cert-hash': { type: 'string' },
    port: { type: 'string', default: '8080' },
    image: { type: 'string' },
    bios: { type: 'string', default: '/usr/share/seabios/bios.bin' },
    'vga-bios': { type: 'string', default: '/usr/share/seabios/vgabios-stdvga.bin' },
  },
});
if (!/^[0-9a-fA-F]{64}$/.test(opts['cert-hash'] ?? '')) {
  console.error('--cert-hash HEX is needed: the 64 hex digits tolvane-relay prints as cert-sha256 (or --show-cert-hash)');
  process.exit(2);
}
const image = opts.image ?? execFileSync('bash', [path.join(here, '..', '..', 'scripts', 'guest_image.sh')],
  { stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8' }).trim();
const v86 = path.dirname(require.resolve('v86/build/libv86.mjs'));
const lib = path.join(here, '..', '..', 'lib', 'browser');

const files = {
  '/': [path.join(here, 'index.html'), 'text/html; charset=utf-8'],
  '/page.mjs': [path.join(here, 'page.mjs'), 'text/javascript'],
  '/machine.mjs': [path.join(here, 'machine.mjs'), 'text/javascript'],
  '/tolvane/link.js': [path.join(lib, 'link.js'), 'text/javascript'],
  '/tolvane/protocol.js': [path.join(lib, 'protocol.js'), 'text/javascript'],
  '/v86/libv86.mjs': [path.join(v86, 'libv86.mjs'), 'text/javascript'],
  '/v86/v86.wasm': [path.join(v86, 'v86.wasm'), 'application/wasm'],
  '/bios/bios.bin': [opts.bios, 'application/octet-stream'],
  '/bios/vgabios.bin': [opts['vga-bios'], 'application/octet-stream'],
  '/guest/vmlinuz': [path.join(image, 'vmlinuz'), 'application/octet-stream'],
  '/guest/initramfs.cpio.gz': [path.join(image, 'initramfs.cpio.gz'), 'application/octet-stream'],
};
for (const [route, [file]] of Object.entries(files)) {
  if (!existsSync(file)) {
    console.error(`missing ${file} (for ${route})`);
    process.exit(1);
  }
}
const relayJson = JSON.stringify({ url: opts.relay, certificateHashes: [opts['cert-hash'].toLowerCase()] });

http.createServer((req, res) => {
  const route = req.url.split('?')[0];
  if (route === '/relay.json') {
    res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(relayJson);
    return;
  }
  const entry = files[route];
  if (req.method !== 'GET' || !entry) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': entry[1] });
  createReadStream(entry[0]).pipe(res);
}).listen(Number(opts.port), '127.0.0.1', () => {
  console.error(`serving http://127.0.0.1:${opts.port}/ (the relay must allow this origin: --allow-origin http://127.0.0.1:${opts.port})`);
});
