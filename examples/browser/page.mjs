// A v86 PC in this page whose network card is bridged to tolvane-link/browser:
// what the guest transmits goes to the relay, what the relay's switch sends
// to this machine goes into the card. The relay's URL and certificate hash
// come from relay.json beside the page, written at deploy time from
// `tolvane-relay --show-cert-hash` (never fetched from the relay itself).
import { connect } from '/tolvane/link.js';
import { V86 } from '/v86/libv86.mjs';

const statusLine = document.getElementById('status');
const screen = document.getElementById('console');
const say = (text) => { statusLine.textContent = text; };

const relay = await (await fetch('relay.json', { cache: 'no-store' })).json();

const emulator = new V86({
  wasm_path: '/v86/v86.wasm',
  bios: { url: '/bios/bios.bin' },
  vga_bios: { url: '/bios/vgabios.bin' },
  bzimage: { url: '/guest/vmlinuz' },
  initrd: { url: '/guest/initramfs.cpio.gz' },
  cmdline: 'console=ttyS0 loglevel=3 cryptomgr.notests noisapnp',
  memory_size: 128 * 1024 * 1024,
  net_device: { type: 'ne2k' },
  autostart: true,
  disable_keyboard: true,
  disable_mouse: true,
  disable_speaker: true,
});

// The card makes up its MAC and announces it; the link registers exactly
// that one, so the relay's switch and DHCP server know the guest by it.
let link = null;
emulator.add_listener('net0-mac', (mac) => {
  if (link) return;
  link = connect(relay.url, {
    mac,
    serverCertificateHashes: relay.certificateHashes.map((value) => ({ algorithm: 'sha-256', value })),
  });
  link.addEventListener('status', ({ state, ip }) => say(`link ${state}${ip ? `: the relay assigned ${ip} to ${mac}` : ''}`));
  link.addEventListener('error', ({ error }) => say(`link: ${error.code}: ${error.message}`));
  link.addEventListener('frame', ({ frame }) => emulator.bus.send('net0-receive', frame));
});
// Refused frames (too many waiting while the relay is away) are dropped,
// as a real cable would.
emulator.add_listener('net0-send', (frame) => link?.send(frame));

const decoder = new TextDecoder();
emulator.add_listener('serial0-output-byte', (byte) => {
  screen.textContent += decoder.decode(Uint8Array.of(byte), { stream: true });
  screen.scrollTop = screen.scrollHeight;
});
screen.addEventListener('keydown', (event) => {
  const key = event.key === 'Enter' ? '\n' : event.key === 'Backspace' ? '\x7f' : event.key.length === 1 ? event.key : '';
  if (!key) return;
  event.preventDefault();
  emulator.serial0_send(key);
});
window.addEventListener('pagehide', () => link?.close());
