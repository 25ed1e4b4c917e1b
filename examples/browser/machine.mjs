// A v86 PC whose network card is bridged to tolvane-link/browser: what the
// guest transmits goes to the relay, what the relay's switch sends to this
// machine goes into the card. The page (page.mjs) and the browser tests use
// this one bridge.
import { connect } from '/tolvane/link.js';
import { V86 } from '/v86/libv86.mjs';

// Console output only: the kernel would spend seconds on crypto self-tests
// and on probing for ISA plug-and-play cards an emulated PCI machine lacks.
export const DEFAULT_CMDLINE = 'console=ttyS0 loglevel=3 cryptomgr.notests noisapnp';

/**
 * Boots the guest and connects its NIC to the relay once the card has
 * announced its MAC. `relay` is { url, certificateHashes: [hex...] };
 * `onStatus(text)` hears the link's news. Returns { emulator, link() }.
 */
export function startMachine({ relay, nic = 'ne2k', memoryMiB = 128, cmdline = DEFAULT_CMDLINE, onStatus = () => {} }) {
  const emulator = new V86({
    wasm_path: '/v86/v86.wasm',
    bios: { url: '/bios/bios.bin' },
    vga_bios: { url: '/bios/vgabios.bin' },
    bzimage: { url: '/guest/vmlinuz' },
    initrd: { url: '/guest/initramfs.cpio.gz' },
    cmdline,
    memory_size: memoryMiB * 1024 * 1024,
    net_device: { type: nic },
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
    link.addEventListener('status', ({ state, ip }) => {
      onStatus(`link ${state}${ip ? ` as ${link.mac}, the relay assigned ${ip}` : ''}`);
    });
    link.addEventListener('error', ({ error }) => onStatus(`link: ${error.code}: ${error.message}`));
    link.addEventListener('frame', ({ frame }) => emulator.bus.send('net0-receive', frame));
  });
  // Refused frames (too many waiting while the relay is away) are dropped,
  // as a real cable would.
  emulator.add_listener('net0-send', (frame) => link?.send(frame));

  return { emulator, link: () => link };
}
