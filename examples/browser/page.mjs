// The page of examples/browser: a v86 PC bridged to tolvane-link/browser
// (machine.mjs), its serial console in a <pre>. The relay's URL and
// certificate hash come from relay.json beside the page, written at deploy
// time from `tolvane-relay --show-cert-hash` (never fetched from the relay).
import { startMachine } from './machine.mjs';

const statusLine = document.getElementById('status');
const screen = document.getElementById('console');

const relay = await (await fetch('relay.json', { cache: 'no-store' })).json();
const { emulator, link } = startMachine({ relay, onStatus: (text) => { statusLine.textContent = text; } });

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
window.addEventListener('pagehide', () => link()?.close());
