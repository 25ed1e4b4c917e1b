#!/usr/bin/env node
// A v86 PC whose network card is cabled to a tolvane-link relay.
//
// Boots a small Linux (scripts/guest_image.sh builds it from Debian's i386
// packages) in the v86 emulator, bridges the emulated NIC to a `Link`
// (frames the guest sends go to the relay, frames the relay switches to
// this machine go into the NIC) and gives the terminal the guest's serial
// console. The guest asks for its address by DHCP, so run the relay with
// `--dhcp`; machines started against the same relay are on one segment.
//
//   node examples/v86.mjs --relay https://127.0.0.1:4433/ --cert-hash HEX
//                         [--image DIR | --kernel FILE --initrd FILE]
//                         [--nic ne2k|virtio] [--memory MIB] [--cmdline TEXT]
//                         [--bios FILE] [--vga-bios FILE]
//
// Ctrl-] leaves (on a terminal); SIGINT or SIGTERM from elsewhere. What the
// guest prints goes to standard output; this program's own lines go to
// standard error, beginning "v86: ".
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { format, parseArgs } from 'node:util';
import { connect } from 'tolvane-link/link';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

const say = (text) => process.stderr.write(`v86: ${text}\n`);
// v86 reports a few conditions with console.log; standard output belongs to
// the guest's console.
console.log = (...args) => say(format(...args));
function fail(text) {
  say(text);
  process.exit(1);
}

// Console output only: the serial console is the guest's, and the kernel
// spends seconds on self-tests of crypto it never uses here and on probing
// for ISA plug-and-play cards that an emulated PCI machine lacks.
const DEFAULT_CMDLINE = 'console=ttyS0 loglevel=3 cryptomgr.notests noisapnp';

const { values: opts } = parseArgs({
  options: {
    relay: { type: 'string', default: process.env.TOLVANE_RELAY_URL },
    'cert-hash': { type: 'string', default: process.env.RELAY_CERT_SHA256 },
    image: { type: 'string' },
    kernel: { type: 'string' },
    initrd: { type: 'string' },
    nic: { type: 'string', default: 'ne2k' },
    memory: { type: 'string', default: '128' },
    cmdline: { type: 'string', default: DEFAULT_CMDLINE },
    // Debian's seabios package: the npm package of v86 ships no BIOS.
    bios: { type: 'string', default: '/usr/share/seabios/bios.bin' },
    'vga-bios': { type: 'string', default: '/usr/share/seabios/vgabios-stdvga.bin' },
  },
});

if (!opts.relay) fail('--relay https://HOST:PORT/ is needed (the relay, started with --dhcp)');
if (opts.nic !== 'ne2k' && opts.nic !== 'virtio') fail(`--nic is ne2k or virtio, not ${JSON.stringify(opts.nic)}`);
const memoryMiB = Number(opts.memory);
if (!Number.isInteger(memoryMiB) || memoryMiB < 32 || memoryMiB > 2048) fail('--memory is a whole number of MiB from 32 to 2048');

// The guest: given files, a given image directory, or the cached image the
// script builds (once; later runs find it in the cache).
let { kernel, initrd } = opts;
if (!kernel || !initrd) {
  let dir = opts.image;
  if (!dir) {
    say('finding the guest image (scripts/guest_image.sh; the first run downloads and builds it)');
    try {
      dir = execFileSync('bash', [path.join(here, '..', 'scripts', 'guest_image.sh')], {
        stdio: ['ignore', 'pipe', 'inherit'],
        encoding: 'utf8',
      }).trim();
    } catch {
      fail('no guest image: scripts/guest_image.sh failed (see above)');
    }
  }
  kernel ??= path.join(dir, 'vmlinuz');
  initrd ??= path.join(dir, 'initramfs.cpio.gz');
}

function image(file, what) {
  try {
    const bytes = readFileSync(file);
    return { buffer: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) };
  } catch (err) {
    return fail(`cannot read the ${what} ${file}: ${err.message}${what.includes('BIOS') ? ' (Debian package seabios)' : ''}`);
  }
}

let V86;
let wasmPath;
try {
  // ESM only; its wasm is found by path, as the module cannot locate itself.
  ({ V86 } = await import(require.resolve('v86/build/libv86.mjs')));
  wasmPath = require.resolve('v86/build/v86.wasm');
} catch {
  fail('the v86 package is missing: npm install v86');
}

const emulator = new V86({
  wasm_path: wasmPath,
  bios: image(opts.bios, 'BIOS'),
  vga_bios: image(opts['vga-bios'], 'VGA BIOS'),
  bzimage: image(kernel, 'kernel'),
  initrd: image(initrd, 'initramfs'),
  cmdline: opts.cmdline,
  memory_size: memoryMiB * 1024 * 1024,
  net_device: { type: opts.nic },
  autostart: true,
  disable_keyboard: true,
  disable_mouse: true,
  disable_speaker: true,
});

let link = null;
let stopping = false;

async function stop(code) {
  if (stopping) return;
  stopping = true;
  if (process.stdin.isTTY) process.stdin.setRawMode(false);
  process.stdin.pause();
  // Bounded: neither may keep a program that was told to stop.
  const exit = setTimeout(() => process.exit(code), 3000);
  await Promise.allSettled([link?.close(), emulator.destroy()]);
  clearTimeout(exit);
  process.exit(code);
}
process.once('SIGINT', () => stop(130));
process.once('SIGTERM', () => stop(143));

// The NIC makes up its MAC when the machine is built and announces it on
// the bus; the link registers exactly that one, so the relay's switch and
// DHCP server know the guest by the address it really sends from.
emulator.add_listener('net0-mac', (mac) => {
  if (link) {
    if (mac !== link.mac) say(`the guest changed its MAC to ${mac}; the link registered ${link.mac}`);
    return;
  }
  say(`${opts.nic} NIC ${mac}; connecting to ${opts.relay}`);
  const options = { mac };
  if (opts['cert-hash']) options.serverCertificateHashes = [{ algorithm: 'sha-256', value: opts['cert-hash'] }];
  try {
    link = connect(opts.relay, options);
  } catch (err) {
    fail(`cannot connect: ${err.message}`);
  }
  link.on('status', ({ state, ip, reason }) => {
    say(`link ${state}${ip ? ` as ${link.mac}, the relay assigned ${ip}` : ''}${reason ? `: ${reason}` : ''}`);
  });
  link.on('error', (err) => say(`link: ${err.code}: ${err.message}`));
  link.on('frame', (frame) => emulator.bus.send('net0-receive', frame));
});

// Frames the guest transmits; refused ones (queue full while the relay is
// unreachable) are dropped, as a real cable would.
emulator.add_listener('net0-send', (frame) => {
  link?.send(frame);
});

// The console arrives a byte at a time; it is written out once per turn of
// the event loop.
let consoleBytes = [];
emulator.add_listener('serial0-output-byte', (byte) => {
  if (consoleBytes.push(byte) > 1) return;
  setImmediate(() => {
    process.stdout.write(Uint8Array.from(consoleBytes));
    consoleBytes = [];
  });
});
// A reader that went away (`| head`) ends the session, not with a crash.
process.stdout.on('error', () => stop(0));

const CTRL_RIGHT_BRACKET = 0x1d;
if (process.stdin.isTTY) {
  process.stdin.setRawMode(true);
  say('Ctrl-] leaves');
}
process.stdin.on('data', (chunk) => {
  if (process.stdin.isTTY && chunk.includes(CTRL_RIGHT_BRACKET)) {
    stop(0);
    return;
  }
  emulator.serial_send_bytes(0, chunk);
});
