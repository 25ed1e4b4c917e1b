'use strict';
// A mixed segment: a v86 guest in a browser page (examples/browser/machine.mjs
// bridges its NIC to tolvane-link/browser) and a v86 guest in Node
// (examples/v86.mjs, as tests/js/e2e/v86_guests.test.js runs it) get their
// addresses from the relay's DHCP server, ping each other, and a file served
// by one reaches the other intact. Read from the guests' serial consoles.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startRelay, REPO_ROOT } = require('../../js/helpers/relay');
const { V86Guest, guestPrerequisites } = require('../../js/helpers/v86_guest');

// On the clock: the browser's emulator has no processor time of its own to
// read. Booting takes about 20 s of a core; these leave room for two
// emulators and a browser sharing 2 slow cores.
const BOOT_MS = 100000;
const COMMAND_MS = 40000;
const FILE_KIB = 128;

// The files the page server adds for the machine: v86, the BIOS, the guest
// image and the example's bridge, at the paths the example page uses.
function machineFiles(imageDir) {
  const v86 = path.dirname(require.resolve('v86/build/libv86.mjs'));
  const js = 'text/javascript; charset=utf-8';
  const bin = 'application/octet-stream';
  return {
    '/machine.mjs': { file: path.join(REPO_ROOT, 'examples', 'browser', 'machine.mjs'), type: js },
    '/tolvane/link.js': { file: path.join(REPO_ROOT, 'lib', 'browser', 'link.js'), type: js },
    '/tolvane/protocol.js': { file: path.join(REPO_ROOT, 'lib', 'browser', 'protocol.js'), type: js },
    '/v86/libv86.mjs': { file: path.join(v86, 'libv86.mjs'), type: js },
    '/v86/v86.wasm': { file: path.join(v86, 'v86.wasm'), type: 'application/wasm' },
    '/bios/bios.bin': { file: '/usr/share/seabios/bios.bin', type: bin },
    '/bios/vgabios.bin': { file: '/usr/share/seabios/vgabios-stdvga.bin', type: bin },
    '/guest/vmlinuz': { file: path.join(imageDir, 'vmlinuz'), type: bin },
    '/guest/initramfs.cpio.gz': { file: path.join(imageDir, 'initramfs.cpio.gz'), type: bin },
  };
}

// The browser's guest, driven through the page.
class PageGuest {
  constructor(server) {
    this.server = server;
    this.commands = 0;
  }

  async waitFor(pattern, { timeoutMs, from = 0, log = false }) {
    return this.server.call('v86Wait', { pattern: pattern.source, from, log, timeoutMs }, { timeoutMs: timeoutMs + 5000 });
  }

  async run(command, { timeoutMs }) {
    const id = ++this.commands;
    const { at } = await this.server.call('v86Type', { text: `${command}; echo @@end${id}:$?\n` });
    const { groups } = await this.waitFor(new RegExp(`([^]*?)@@end${id}:(\\d+)`), { timeoutMs, from: at });
    return { status: Number(groups[2]), output: groups[1] };
  }
}


function defineV86Scenarios({ name, server }) {
  const prerequisites = guestPrerequisites();
  const skip = prerequisites.reason && !process.env.CI ? prerequisites.reason : false;

  describe(`a v86 guest in ${name} and one in Node on one segment`, { skip, timeout: 280000 }, () => {
    let relay;
    let stateDir;
    let nodeGuest;

    before(async () => {
      stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-v86-state-'));
      relay = await startRelay(['--dhcp', '--state-dir', stateDir], { timeoutMs: 10000 });
    });
    after(async () => {
      await server()?.call('v86Stop').catch(() => {});
      await nodeGuest?.stop();
      await relay?.stop();
      if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
    });

    test('both take their addresses by DHCP, ping each other and move a file intact', { timeout: 270000 }, async () => {
      assert.ok(prerequisites.imageDir, prerequisites.reason);
      await server().call('v86Start', { url: relay.url, hashHex: relay.certHash });
      nodeGuest = new V86Guest(`Node guest`, relay, prerequisites.imageDir, { nic: 'ne2k' });
      const pageGuest = new PageGuest(server());

      const pageBoot = (async () => {
        const nic = await pageGuest.waitFor(/tolvane-guest: eth0 ([0-9a-f:]{17}),/, { timeoutMs: BOOT_MS });
        const dhcp = await pageGuest.waitFor(/tolvane-guest: (?:address (\d+\.\d+\.\d+\.\d+)|no .*)\n/, { timeoutMs: BOOT_MS });
        assert.ok(dhcp.groups[1], `page guest: ${dhcp.groups[0]}`);
        await pageGuest.waitFor(/guest# /, { timeoutMs: BOOT_MS });
        const reg = await pageGuest.waitFor(/link connected as (\S+), the relay assigned (\S+)\n/, { timeoutMs: 1000, log: true });
        assert.equal(reg.groups[1], nic.groups[1], 'the page link registered the MAC of the guest NIC');
        assert.equal(reg.groups[2], dhcp.groups[1], 'DHCP gave the page guest its session address');
        return dhcp.groups[1];
      })();
      const nodeBoot = (async () => {
        const [, nicMac] = await nodeGuest.waitFor(/tolvane-guest: eth0 ([0-9a-f:]{17}),/, { timeoutMs: BOOT_MS, what: 'the NIC' });
        const [outcome, dhcp] = await nodeGuest.waitFor(/tolvane-guest: (?:address (\d+\.\d+\.\d+\.\d+)|no .*)\n/, { timeoutMs: BOOT_MS, what: 'DHCP' });
        assert.ok(dhcp, `${outcome}${nodeGuest.tail()}`);
        await nodeGuest.waitFor(/guest# /, { timeoutMs: BOOT_MS, what: 'the shell prompt' });
        const [, registered, assigned] = await nodeGuest.waitFor(/link connected as (\S+), the relay assigned (\S+)\n/,
          { timeoutMs: 1000, source: () => nodeGuest.log, what: 'the registration' });
        assert.equal(registered, nicMac);
        assert.equal(assigned, dhcp);
        return dhcp;
      })();
      const [pageIp, nodeIp] = await Promise.all([pageBoot, nodeBoot]);
      assert.notEqual(pageIp, nodeIp);

      for (const [guest, to] of [[pageGuest, nodeIp], [nodeGuest, pageIp]]) {
        const ping = await guest.run(`ping -c 3 -W 5 ${to}`, { timeoutMs: COMMAND_MS });
        assert.match(ping.output, /3 packets transmitted, 3 packets received/);
        assert.equal(ping.status, 0);
      }

      // Random bytes over HTTP from the Node guest to the page's guest:
      // full-size frames, chunked on both links.
      const made = await nodeGuest.run(
        `mkdir -p /tmp/www && dd if=/dev/urandom of=/tmp/www/blob bs=1024 count=${FILE_KIB} 2>/dev/null && sha256sum /tmp/www/blob && httpd -p 8080 -h /tmp/www`,
        { timeoutMs: COMMAND_MS });
      assert.equal(made.status, 0, nodeGuest.tail());
      const [sent] = made.output.match(/\b[0-9a-f]{64}\b/) ?? [];
      assert.ok(sent, nodeGuest.tail());
      // No -T: Debian 12's busybox wget crashes with it; the wait bounds it.
      const fetched = await pageGuest.run(`wget -q -O /tmp/blob http://${nodeIp}:8080/blob && wc -c </tmp/blob && sha256sum /tmp/blob`, { timeoutMs: COMMAND_MS });
      assert.equal(fetched.status, 0, fetched.output);
      assert.match(fetched.output, new RegExp(`\\n${FILE_KIB * 1024}\\n`));
      const [received] = fetched.output.match(/\b[0-9a-f]{64}\b/) ?? [];
      assert.equal(received, sent);
    });
  });
}

module.exports = { defineV86Scenarios, machineFiles };
