'use strict';
// The relay's NAT port with real parts, in network namespaces of the
// test's own (see helpers/nat_world.js): a guest kernel behind a link
// client gets its address by the relay's DHCP, resolves a name at the NAT
// port's DNS forwarder (which asks the outside's dnsmasq), fetches a file
// over HTTP from the outside and checks its checksum, and pings the
// outside host. Connections to the relay host's own address, to a range
// of --nat-deny and to a private range are reset and counted by rule, and
// none reaches its server; a --nat-forward port on the relay host reaches
// a busybox httpd in the guest from the outside.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { startRelay } = require('../helpers/relay');
const { metricsUrl, parseMetrics } = require('../helpers/metrics');
const { waitUntil, withTimeout } = require('../helpers/wait');
const {
  NatWorld, missingForNatWorld, busybox, OUTSIDE_IP, RELAY_HOST_IP, NAME, HTTP_PORT, DENIED_PORT, GUEST_FETCH, GUEST_CONNECT,
} = require('../helpers/nat_world');

const why = missingForNatWorld();
const skip = why && !process.env.CI ? why : false;
const GATEWAY = '10.0.0.254';
const DNS = '10.0.0.253';
const GUEST_IP = '10.0.0.2'; // the pool's first address: the only session's
const HOST_PORT = 9000; // a server on the relay host's own address
const FORWARDED = 8088;

describe('the relay\'s NAT port', { skip, timeout: 90000 }, () => {
  let world;
  let relay;
  let hostServer;
  let hostAccepted = 0;
  let assigned;
  let lease;

  before(async () => {
    assert.equal(why, null, why); // under CI nothing may be missing
    world = new NatWorld({ fileSize: 4 << 20 });
    await world.open();
    // Were the policy not there, the stack would connect here for the guest.
    hostServer = spawn('ip', ['netns', 'exec', world.ns.relay, process.execPath, '-e', `
      require('node:net').createServer((s) => { console.log('accepted'); s.destroy(); })
        .listen(${HOST_PORT}, '${RELAY_HOST_IP}', () => console.log('ready'));`], { stdio: ['ignore', 'pipe', 'inherit'] });
    await withTimeout(new Promise((resolve) => {
      readline.createInterface({ input: hostServer.stdout }).on('line', (line) => {
        if (line === 'ready') resolve();
        if (line === 'accepted') hostAccepted++;
      });
    }), 10000, 'the relay host\'s own server');
    relay = await startRelay(['--nat', '--dhcp', '--threads', '2', '--metrics', '127.0.0.1:0',
      '--nat-deny', `${OUTSIDE_IP}/32:${DENIED_PORT}`, '--nat-forward', `${FORWARDED}:${GUEST_IP}:8000`],
    { wrap: world.relayWrap(), env: { TOLVANE_LOG: 'warn' } });
    assigned = (await world.link(relay)).ip;
    lease = world.dhcp();
  });
  after(async () => {
    hostServer?.kill('SIGTERM');
    await relay?.stop();
    await world?.close();
  });

  async function metrics() {
    const text = world.in('relay', process.execPath, '-e',
      'fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t))', metricsUrl(relay));
    return parseMetrics(text);
  }
  const guest = (...args) => world.in('guest', ...args);

  it('gives the guest the session\'s address, the gateway and the DNS forwarder by DHCP', () => {
    assert.equal(assigned, GUEST_IP);
    assert.deepEqual(lease, { ip: GUEST_IP, mask: '24', router: GATEWAY, dns: DNS });
  });

  it('resolves the name, fetches the file intact and pings the outside host', async () => {
    const fetched = JSON.parse(guest(process.execPath, '-e', GUEST_FETCH, NAME, lease.dns, String(HTTP_PORT), '/file'));
    assert.equal(fetched.address, OUTSIDE_IP, 'the outside\'s name server answered through the forwarder');
    assert.equal(fetched.status, 200);
    assert.equal(fetched.bytes, world.file.body.length);
    assert.equal(fetched.sha256, world.file.sha256);
    assert.match(guest(busybox(), 'ping', '-c', '1', '-W', '5', OUTSIDE_IP), /1 packets received/);
    const m = await metrics();
    assert.ok(m['tolvane_relay_nat_connections_out_total'] >= 1);
    assert.ok(m['tolvane_relay_nat_bytes_in_total'] > world.file.body.length, 'the file came in through the port');
  });

  it('resets connections to the relay host, a denied range and a private range, counting each by rule', async () => {
    const cases = [
      { to: [RELAY_HOST_IP, HOST_PORT], rule: 'host' },
      { to: [OUTSIDE_IP, DENIED_PORT], rule: `deny ${OUTSIDE_IP}/32:${DENIED_PORT}` },
      { to: ['192.168.77.1', 80], rule: 'private' },
    ];
    for (const c of cases) {
      const before = (await metrics())[`tolvane_relay_nat_refused_total{rule="${c.rule}"}`];
      assert.equal(guest(process.execPath, '-e', GUEST_CONNECT, ...c.to.map(String)).trim(), 'ECONNREFUSED', c.rule);
      const after = (await metrics())[`tolvane_relay_nat_refused_total{rule="${c.rule}"}`];
      assert.equal(after, before + 1, `one refusal counted under ${c.rule}`);
    }
    // The same outside host on an allowed port is reached.
    assert.equal(guest(process.execPath, '-e', GUEST_CONNECT, OUTSIDE_IP, String(HTTP_PORT)).trim(), 'connected');
    assert.equal(hostAccepted, 0, 'no connection reached the relay host\'s own server');
    await waitUntil(() => /NAT: refused TCP from 10\.0\.0\.2 to 198\.51\.100\.2:9000 \(rule host\)/.test(relay.stderrText ?? ''),
      { timeoutMs: 5000, what: 'the refusal\'s log line' });
  });

  it('carries a forwarded port of the relay host to a server in the guest', async () => {
    const dir = path.join(world.dir, 'www');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'index.html'), 'guest says hello\n');
    const httpd = spawn('ip', ['netns', 'exec', world.ns.guest, busybox(), 'httpd', '-f', '-p', '8000', '-h', dir],
      { stdio: 'ignore' });
    world.children.push(httpd);
    let body = null;
    await waitUntil(() => {
      try {
        body = world.in('outside', process.execPath, '-e',
          'fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t))',
          `http://${RELAY_HOST_IP}:${FORWARDED}/index.html`);
      } catch {
        body = null; // httpd not up yet
      }
      return body !== null;
    }, { timeoutMs: 10000, intervalMs: 200, what: 'the forwarded port to answer' });
    assert.equal(body, 'guest says hello\n');
  });
});

// Where libslirp is not installed (here: its file hidden in a mount
// namespace of the test's own), a relay without --nat runs as ever, and
// --nat stops the start naming the package to install.
describe('the relay where libslirp is missing', { skip: process.getuid?.() === 0 ? false : 'needs root (a mount namespace)' }, () => {
  const { execFileSync: run, spawnSync } = require('node:child_process');
  const { RELAY_BIN } = require('../helpers/relay');
  const library = (() => {
    try {
      return fs.realpathSync(run('sh', ['-c', 'ldconfig -p | sed -n "s/.*libslirp.so.0 .*=> //p" | head -n 1'], { encoding: 'utf8' }).trim());
    } catch {
      return null;
    }
  })();
  const hidden = (args) => spawnSync('unshare', ['--mount', 'sh', '-c', 'mount --bind /dev/null "$0" && exec "$@"', library,
    RELAY_BIN, '--listen', '127.0.0.1:0', ...args], { encoding: 'utf8', timeout: 10000 });

  it('runs without --nat and refuses --nat with the package\'s name', { skip: !library && 'libslirp.so.0 is not installed here either' }, async () => {
    const withNat = hidden(['--nat']);
    assert.equal(withNat.status, 2, withNat.stderr);
    assert.match(withNat.stderr, /--nat needs libslirp \(libslirp\.so\.0, Debian\/Ubuntu package libslirp0/);
    const relay = await startRelay([], { wrap: ['unshare', '--mount', 'sh', '-c', 'mount --bind /dev/null "$0" && exec "$@"', library] });
    assert.ok(relay.certHash, 'the relay without --nat started');
    await relay.stop();
  });
});
