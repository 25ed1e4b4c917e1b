'use strict';
// Two v86 PCs (the image of scripts/guest_image.sh) on a relay with the NAT
// port, in the network namespaces of helpers/nat_world.js: each gets its
// address by the relay's DHCP, resolves the outside's name with BusyBox
// nslookup at the NAT port's DNS forwarder (the name server DHCP gave it),
// fetches a file by that name over HTTP with BusyBox wget and checks its
// SHA-256, and pings the outside host; a
// connection to the relay host's own address and to a --nat-deny range is
// refused and counted; a --nat-forward port reaches the first guest's
// BusyBox httpd from the outside. Bounds in emulator processor time, as in
// v86_guests.test.js; skipped where the image or the namespaces cannot be had.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelay } = require('../helpers/relay');
const { V86Guest, guestPrerequisites } = require('../helpers/v86_guest');
const { metricsUrl, parseMetrics } = require('../helpers/metrics');
const { waitUntil } = require('../helpers/wait');
const {
  NatWorld, missingForNatWorld, OUTSIDE_IP, RELAY_HOST_IP, NAME, HTTP_PORT, DENIED_PORT,
} = require('../helpers/nat_world');

const BOOT_CPU_MS = 60000;
const COMMAND_CPU_MS = 20000;
const LAST_RESORT_MS = 10 * 60 * 1000;
const FORWARDED = 8088;
const FIRST_GUEST = '10.0.0.2';

const prerequisites = guestPrerequisites();
const why = missingForNatWorld() ?? prerequisites.reason ?? null;
const skip = why && !process.env.CI ? why : false;

describe('two v86 guests on the internet through the NAT port', { skip, timeout: LAST_RESORT_MS + 20000 }, () => {
  let world;
  let relay;
  const guests = [];

  before(async () => {
    assert.equal(why, null, why);
    world = new NatWorld({ fileSize: 256 << 10 });
    await world.open();
    relay = await startRelay(['--nat', '--dhcp', '--metrics', '127.0.0.1:0', '--nat-deny', `${OUTSIDE_IP}/32:${DENIED_PORT}`,
      '--nat-forward', `${FORWARDED}:${FIRST_GUEST}:8000`], { wrap: world.relayWrap() });
    guests.push(new V86Guest('guest A (ne2k)', relay, prerequisites.imageDir, { nic: 'ne2k', netns: world.ns.relay }),
      new V86Guest('guest B (virtio)', relay, prerequisites.imageDir, { nic: 'virtio', netns: world.ns.relay }));
  });
  after(async () => {
    await Promise.all(guests.map((g) => g.stop()));
    await relay?.stop();
    await world?.close();
  });

  const refusedBy = (rule) => {
    const text = world.in('relay', process.execPath, '-e',
      'fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t))', metricsUrl(relay));
    return parseMetrics(text)[`tolvane_relay_nat_refused_total{rule="${rule}"}`];
  };

  it('each gets its address, resolves, downloads intact and pings; refusals are counted; a forward reaches a guest',
    { timeout: LAST_RESORT_MS }, async () => {
      const addresses = await Promise.all(guests.map(async (g) => {
        const [outcome, dhcp] = await g.waitFor(/tolvane-guest: (?:address (\d+\.\d+\.\d+\.\d+)|no .*)\n/,
          { cpuMs: BOOT_CPU_MS, what: 'the outcome of DHCP' });
        assert.ok(dhcp, `${outcome}${g.tail()}`);
        await g.waitFor(/guest# /, { cpuMs: BOOT_CPU_MS, what: 'the shell prompt' });
        return dhcp;
      }));
      for (const g of guests) {
        const looked = await g.run(`nslookup ${NAME}`, { cpuMs: COMMAND_CPU_MS });
        assert.match(looked.output, new RegExp(`Address:? *${OUTSIDE_IP.replace(/\./g, '\\.')}`), g.tail());
        const fetched = await g.run(`wget -q -O /tmp/file http://${NAME}:${HTTP_PORT}/file && sha256sum /tmp/file`,
          { cpuMs: COMMAND_CPU_MS });
        assert.equal(fetched.status, 0, g.tail());
        assert.match(fetched.output, new RegExp(world.file.sha256), g.tail());
        const ping = await g.run(`ping -c 1 -W 5 ${OUTSIDE_IP}`, { cpuMs: COMMAND_CPU_MS });
        assert.match(ping.output, /1 packets received/, g.tail());
      }

      const [a] = guests;
      for (const [to, rule] of [[`${RELAY_HOST_IP}:9000`, 'host'], [`${OUTSIDE_IP}:${DENIED_PORT}`, `deny ${OUTSIDE_IP}/32:${DENIED_PORT}`]]) {
        const before = refusedBy(rule);
        const tried = await a.run(`wget -q -O /dev/null http://${to}/`, { cpuMs: COMMAND_CPU_MS });
        assert.notEqual(tried.status, 0, `${to} was reached: ${a.tail()}`);
        assert.equal(refusedBy(rule), before + 1, rule);
      }

      const first = guests[addresses.indexOf(FIRST_GUEST)];
      assert.ok(first, `no guest got ${FIRST_GUEST}: ${addresses}`);
      const served = await first.run('mkdir -p /tmp/www && echo "v86 guest here" >/tmp/www/index.html && httpd -p 8000 -h /tmp/www',
        { cpuMs: COMMAND_CPU_MS });
      assert.equal(served.status, 0, first.tail());
      let body = null;
      await waitUntil(() => {
        try {
          body = world.in('outside', process.execPath, '-e',
            'fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t))',
            `http://${RELAY_HOST_IP}:${FORWARDED}/index.html`);
        } catch {
          body = null;
        }
        return body !== null;
      }, { timeoutMs: 30000, intervalMs: 500, what: 'the forwarded port to answer' });
      assert.equal(body, 'v86 guest here\n');
    });
});
