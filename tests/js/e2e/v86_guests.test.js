'use strict';
// Two v86 PCs booting Linux (examples/v86.mjs with the image of
// scripts/guest_image.sh) on one segment of the reference relay: each guest
// gets its session's address from the relay's DHCP server, they ping each
// other, and a file served over HTTP by one reaches the other with the same
// SHA-256. Read from the guests' serial consoles.
//
// Without the image (no Debian archive, no v86 package, no BIOS) the test is
// skipped with the reason; under CI it is required.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay } = require('../helpers/relay');
const { V86Guest, guestPrerequisites } = require('../helpers/v86_guest');

// The bounds are in the processor time each guest's emulator has had, not
// on the clock: what a guest does takes about as much of it however many
// others share the cores (two emulators on 2 cores, or a busy machine make
// the clock time several times longer). Booting to the shell takes about
// 20 s of it, each command here a few (and a guest waiting at its prompt
// uses about a quarter of a core); the bounds leave three times that.
const BOOT_CPU_MS = 60000;
const COMMAND_CPU_MS = 20000;
// On the clock only against an emulator that gets no processor time at all.
const LAST_RESORT_MS = 10 * 60 * 1000;
const FILE_KIB = 256;

const prerequisites = guestPrerequisites();
const skip = prerequisites.reason && !process.env.CI ? prerequisites.reason : false;

describe('two v86 guests on the relay with DHCP', { skip, timeout: LAST_RESORT_MS + 10000 }, () => {
  let relay;
  let stateDir;
  const guests = [];

  before(async () => {
    if (!prerequisites.imageDir) return;
    // As the README's recipe runs it.
    stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-v86-state-'));
    relay = await startRelay(['--dhcp', '--state-dir', stateDir]);
    // One of each NIC v86 has: both drivers and both MAC announcements.
    guests.push(new V86Guest('guest A (ne2k)', relay, prerequisites.imageDir, { nic: 'ne2k' }),
      new V86Guest('guest B (virtio)', relay, prerequisites.imageDir, { nic: 'virtio' }));
  });

  after(async () => {
    await Promise.all(guests.map((g) => g.stop()));
    if (relay) await relay.stop();
    if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
  });

  it('each boots and takes its session address by DHCP, they ping each other and move a file intact', { timeout: LAST_RESORT_MS }, async () => {
    // Required under CI: the reason is the failure.
    assert.ok(prerequisites.imageDir, prerequisites.reason);
    const started = Date.now();
    const addresses = await Promise.all(guests.map(async (g) => {
      const [, nicMac] = await g.waitFor(/tolvane-guest: eth0 ([0-9a-f:]{17}),/, { cpuMs: BOOT_CPU_MS, what: 'the NIC' });
      const [outcome, dhcp] = await g.waitFor(/tolvane-guest: (?:address (\d+\.\d+\.\d+\.\d+)|no .*)\n/,
        { cpuMs: BOOT_CPU_MS, what: 'the outcome of DHCP' });
      assert.ok(dhcp, `${outcome}${g.tail()}`);
      await g.waitFor(/guest# /, { cpuMs: BOOT_CPU_MS, what: 'the shell prompt' });
      // The link registered the MAC the guest's kernel sees on its NIC, and
      // DHCP gave the guest the address the relay assigned to that session.
      const [, registered, assigned] = await g.waitFor(/link connected as (\S+), the relay assigned (\S+)\n/,
        { timeoutMs: 1000, source: () => g.log, what: 'the registration' });
      assert.equal(registered, nicMac, g.tail());
      assert.equal(dhcp, assigned, g.tail());
      return dhcp;
    }));
    const bootMs = Date.now() - started;
    const [a, b] = guests;
    const [ipA, ipB] = addresses;
    assert.notEqual(ipA, ipB);

    for (const [from, to] of [[a, ipB], [b, ipA]]) {
      const ping = await from.run(`ping -c 3 -W 5 ${to}`, { cpuMs: COMMAND_CPU_MS });
      assert.match(ping.output, /3 packets transmitted, 3 packets received/, from.tail());
      assert.equal(ping.status, 0);
    }

    // Random content larger than one frame many times over, so that frames
    // of the full MTU (chunked on the link) carry it.
    const made = await a.run(
      `mkdir -p /tmp/www && dd if=/dev/urandom of=/tmp/www/blob bs=1024 count=${FILE_KIB} 2>/dev/null && sha256sum /tmp/www/blob && httpd -p 8080 -h /tmp/www`,
      { cpuMs: COMMAND_CPU_MS });
    assert.equal(made.status, 0, a.tail());
    const [sent] = made.output.match(/\b[0-9a-f]{64}\b/) ?? [];
    assert.ok(sent, a.tail());

    // No -T: Debian 12's busybox wget crashes with it; the wait here bounds it.
    const fetched = await b.run(`wget -q -O /tmp/blob http://${ipA}:8080/blob && wc -c </tmp/blob && sha256sum /tmp/blob`, { cpuMs: COMMAND_CPU_MS });
    assert.equal(fetched.status, 0, b.tail());
    assert.match(fetched.output, new RegExp(`\\n${FILE_KIB * 1024}\\n`), b.tail());
    const [received] = fetched.output.match(/\b[0-9a-f]{64}\b/) ?? [];
    assert.equal(received, sent, b.tail());

    const totalMs = Date.now() - started;
    console.log(`v86 guests: both booted with DHCP addresses ${ipA} and ${ipB} in ${(bootMs / 1000).toFixed(1)} s; ` +
      `pings and the ${FILE_KIB} KiB file done ${(totalMs / 1000).toFixed(1)} s after start`);
  });
});
