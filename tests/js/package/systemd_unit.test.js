'use strict';
// The shipped systemd unit and its drop-in for --tap: the settings that
// decide whether the relay can run (and run --tap) and how tightly it is
// held, as systemd merges the unit with the drop-in; the README shows the
// drop-in the package ships; and systemd itself accepts both files.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { RELAY_BIN, REPO_ROOT, startRelay } = require('../helpers/relay');

const UNIT = path.join(REPO_ROOT, 'packaging', 'tolvane-relay.service');
const TAP_DROP_IN = path.join(REPO_ROOT, 'packaging', 'tolvane-relay-tap.conf');
const NAT_DROP_IN = path.join(REPO_ROOT, 'packaging', 'tolvane-relay-nat.conf');

// [section, key, value] for every assignment, in order.
function assignments(text) {
  const out = [];
  let section = null;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || line.startsWith(';')) continue;
    const header = /^\[(.+)\]$/.exec(line);
    if (header) {
      section = header[1];
      continue;
    }
    const eq = line.indexOf('=');
    assert.ok(eq > 0 && section, `not an assignment in a section: ${raw}`);
    out.push([section, line.slice(0, eq).trim(), line.slice(eq + 1).trim()]);
  }
  return out;
}

// These settings add up across assignments, and an empty one empties them;
// every other setting named here takes its last assignment.
const LISTS = new Set(['CapabilityBoundingSet', 'AmbientCapabilities', 'DeviceAllow', 'SystemCallFilter', 'RestrictAddressFamilies']);

function effective(...files) {
  const settings = new Map();
  for (const file of files) {
    for (const [section, key, value] of assignments(fs.readFileSync(file, 'utf8'))) {
      if (section !== 'Service') continue;
      if (!LISTS.has(key)) settings.set(key, value);
      else if (value === '') settings.set(key, []);
      else settings.set(key, [...(settings.get(key) ?? []), value]);
    }
  }
  return settings;
}

describe('the systemd unit', () => {
  const plain = effective(UNIT);
  const tap = effective(UNIT, TAP_DROP_IN);
  // undefined: not set at all.
  for (const { key, unit, withTap, why } of [
    { key: 'User', unit: 'tolvane-relay', withTap: 'tolvane-relay', why: 'an unprivileged user of its own' },
    { key: 'CapabilityBoundingSet', unit: [], withTap: ['CAP_NET_ADMIN'], why: 'creating a TAP device needs CAP_NET_ADMIN, and an ambient capability must be in the bounding set' },
    { key: 'AmbientCapabilities', unit: [], withTap: ['CAP_NET_ADMIN'], why: 'a non-root user holds a capability only as an ambient one' },
    { key: 'NoNewPrivileges', unit: 'yes', withTap: 'yes', why: 'ambient capabilities work under it; nothing else is gained' },
    { key: 'PrivateDevices', unit: 'yes', withTap: 'no', why: 'a private /dev has no /dev/net/tun' },
    { key: 'DevicePolicy', unit: undefined, withTap: 'closed', why: 'without a private /dev, only the pseudo-devices ...' },
    { key: 'DeviceAllow', unit: undefined, withTap: ['/dev/net/tun rw'], why: '... and the TUN/TAP clone device may be opened' },
    { key: 'ProtectSystem', unit: 'strict', withTap: 'strict', why: 'the rest of the hardening stays' },
    { key: 'ProtectKernelTunables', unit: 'yes', withTap: 'yes', why: 'the rest of the hardening stays' },
    { key: 'ProtectKernelModules', unit: 'yes', withTap: 'yes', why: 'the rest of the hardening stays' },
    { key: 'RestrictAddressFamilies', unit: ['AF_INET AF_INET6'], withTap: ['AF_INET AF_INET6'], why: 'the TAP device is driven through its own descriptor, not netlink' },
    { key: 'SystemCallFilter', unit: ['@system-service', '~@privileged'], withTap: ['@system-service', '~@privileged'], why: 'open and ioctl(TUNSETIFF) are in neither excluded group' },
    { key: 'Restart', unit: 'on-failure', withTap: 'on-failure', why: 'a crash restarts it' },
    { key: 'RestartPreventExitStatus', unit: '2', withTap: '2', why: 'bad configuration is not retried' },
  ]) {
    it(`${key}: ${why}`, () => {
      assert.deepEqual(plain.get(key), unit, 'the unit alone');
      assert.deepEqual(tap.get(key), withTap, 'with the TAP drop-in');
    });
  }

  it('the drop-in changes nothing but what --tap needs', () => {
    const changed = [...tap.keys()].filter((k) => JSON.stringify(tap.get(k)) !== JSON.stringify(plain.get(k))).sort();
    assert.deepEqual(changed, ['AmbientCapabilities', 'CapabilityBoundingSet', 'DeviceAllow', 'DevicePolicy', 'PrivateDevices']);
  });

  // --nat reads the host's addresses (getifaddrs, over netlink) to refuse
  // them, and refuses to start where it cannot.
  it('the NAT drop-in adds netlink and changes nothing else; the README shows it', () => {
    const nat = effective(UNIT, NAT_DROP_IN);
    const changed = [...nat.keys()].filter((k) => JSON.stringify(nat.get(k)) !== JSON.stringify(plain.get(k)));
    assert.deepEqual(changed, ['RestrictAddressFamilies']);
    assert.deepEqual(nat.get('RestrictAddressFamilies'), ['AF_INET AF_INET6', 'AF_INET AF_INET6 AF_NETLINK']);
    const readme = fs.readFileSync(path.join(REPO_ROOT, 'README.md'), 'utf8');
    const block = /```ini\n# \/etc\/systemd\/system\/tolvane-relay\.service\.d\/nat\.conf\n([\s\S]*?)```/.exec(readme);
    assert.ok(block, 'the README has the NAT drop-in as an ini block');
    assert.deepEqual(assignments(block[1]), assignments(fs.readFileSync(NAT_DROP_IN, 'utf8')));
  });

  it('the README shows the drop-in the package ships', () => {
    const readme = fs.readFileSync(path.join(REPO_ROOT, 'README.md'), 'utf8');
    const block = /```ini\n# \/etc\/systemd\/system\/tolvane-relay\.service\.d\/tap\.conf\n([\s\S]*?)```/.exec(readme);
    assert.ok(block, 'the README has the drop-in as an ini block');
    assert.deepEqual(assignments(block[1]), assignments(fs.readFileSync(TAP_DROP_IN, 'utf8')));
  });

  const analyze = spawnSync('systemd-analyze', ['--version'], { encoding: 'utf8' });
  it('systemd-analyze verify accepts the unit with the drop-in, and reads the drop-in', { skip: analyze.status !== 0 && 'no systemd-analyze' }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-unit-'));
    try {
      // verify checks that ExecStart's binary exists.
      const unit = fs.readFileSync(UNIT, 'utf8').replace('/usr/local/bin/tolvane-relay', RELAY_BIN);
      fs.writeFileSync(path.join(dir, 'tolvane-relay.service'), unit);
      fs.mkdirSync(path.join(dir, 'tolvane-relay.service.d'));
      const dropIn = path.join(dir, 'tolvane-relay.service.d', 'tap.conf');
      const verify = () => spawnSync('systemd-analyze', ['verify', path.join(dir, 'tolvane-relay.service')], { encoding: 'utf8', timeout: 30000 });

      // A key systemd does not know is reported: so the drop-in is read.
      fs.writeFileSync(dropIn, `${fs.readFileSync(TAP_DROP_IN, 'utf8')}NoSuchSetting=1\n`);
      const probe = verify();
      assert.match(probe.stderr, /tap\.conf:\d+: Unknown key 'NoSuchSetting'/, probe.stderr);

      fs.copyFileSync(TAP_DROP_IN, dropIn);
      const result = verify();
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stderr, '', 'no warning about either file');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  // A dry run of the credentials each gives: the relay as an unprivileged
  // user with no new privileges and the unit's capability sets, attaching a
  // TAP device in a network namespace of the test's own.
  const root = process.getuid?.() === 0;
  describe('--tap under the capabilities the unit gives', { skip: !root && 'needs root (setpriv, a network namespace)' }, () => {
    const NS = `tolvane-unit-${process.pid}`;
    const TAP = 'tvunit0';
    const capabilities = (settings) => {
      const bounding = settings.get('CapabilityBoundingSet');
      const ambient = settings.get('AmbientCapabilities');
      const list = (caps) => ['-all', ...caps.flatMap((c) => c.split(/\s+/)).map((c) => `+${c.replace(/^CAP_/, '').toLowerCase()}`)].join(',');
      return ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--no-new-privs',
        `--bounding-set=${list(bounding)}`, `--inh-caps=${list(ambient)}`, `--ambient-caps=${list(ambient)}`, '--'];
    };
    const inNs = (...args) => ['ip', 'netns', 'exec', NS, ...args];
    const tapExists = () => spawnSync('ip', ['netns', 'exec', NS, 'ip', 'link', 'show', TAP], { stdio: 'ignore' }).status === 0;

    it('fails with the unit alone, naming CAP_NET_ADMIN, and attaches with the drop-in', async () => {
      execFileSync('ip', ['netns', 'add', NS]);
      try {
        const [command, ...args] = inNs(...capabilities(plain), RELAY_BIN, '--listen', '127.0.0.1:0', '--tap', TAP);
        const refused = spawnSync(command, args, { encoding: 'utf8', timeout: 10000 });
        assert.equal(refused.status, 2, refused.stderr);
        assert.match(refused.stderr, /cannot attach to TAP device tvunit0: .*\(needs CAP_NET_ADMIN\)/);
        assert.ok(!tapExists());

        const relay = await startRelay(['--tap', TAP], { wrap: inNs(...capabilities(tap)) });
        try {
          assert.ok(tapExists(), `the relay made ${TAP}:\n${relay.stderrText}`);
        } finally {
          assert.equal(await relay.stop(), 0);
        }
      } finally {
        execFileSync('ip', ['netns', 'del', NS]);
      }
    });
  });
});
