'use strict';
// A real DHCP client against the relay's DHCP server: busybox udhcpc on a
// TAP device whose frames a link client carries to the relay, as an
// emulator carries its guest's, all inside a network namespace of the
// test's own. The guest must end up with the address the relay assigned to
// that session, the netmask, gateway route, name servers, lease time and
// MTU from the relay's options, as udhcpc hands them to its script. A
// renewal goes as RFC 2131 4.4.5 has it at T1: udhcpc ARPs for the server
// identifier and sends its REQUEST there by unicast, which the relay's
// server answers (the link client prints every ARP and DHCP frame).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, execFile, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startRelay, REPO_ROOT } = require('../helpers/relay');
const { waitUntil, withTimeout } = require('../helpers/wait');

const NS = `tolvane-dhcp-${process.pid}`;
const TAP = 'tvdhcp0';
const GUEST_MAC = '52:54:00:d4:c0:01';
const SERVER_MAC = '02:00:00:00:00:01'; // the relay's DHCP server's own
const TAP_OPEN = path.join(REPO_ROOT, 'build', 'tolvane-tap-open');
const TAP_LINK = path.join(REPO_ROOT, 'tests', 'js', 'helpers', 'tap_link.js');
const OPTIONS = {
  server: '10.0.0.1', router: '10.0.0.1', netmask: '255.255.255.0', dns: ['10.0.0.53', '10.0.0.54'],
  lease: 600, mtu: 1400,
};

function busybox() {
  for (const candidate of ['/bin/busybox', '/usr/bin/busybox']) if (fs.existsSync(candidate)) return candidate;
  return null;
}

const root = process.getuid?.() === 0;
const why = !root ? 'needs root (a network namespace and a TAP device)'
  : !busybox() ? 'needs busybox (Debian package busybox) for udhcpc'
    : !fs.existsSync(TAP_OPEN) ? `${TAP_OPEN} is not built` : null;
const skip = why && !process.env.CI ? why : false;

// udhcpc runs this at each event with what the server sent in the
// environment; it configures the interface as a system's script would and
// writes what it got (ip, mask as a prefix length, router, dns, ...).
const SCRIPT = `#!/bin/sh
out="$(dirname "$0")/lease"
case "$1" in
  deconfig)
    ip link set "$interface" up
    ip -4 addr flush dev "$interface"
    ;;
  bound|renew)
    ip addr replace "$ip/$mask" dev "$interface"
    if [ -n "$mtu" ]; then ip link set "$interface" mtu "$mtu"; fi
    for r in $router; do ip route replace default via "$r" dev "$interface"; done
    printf 'event=%s\\nip=%s\\nmask=%s\\nsubnet=%s\\nrouter=%s\\ndns=%s\\nlease=%s\\nmtu=%s\\nserverid=%s\\n' \\
      "$1" "$ip" "$mask" "$subnet" "$router" "$dns" "$lease" "$mtu" "$serverid" > "$out.tmp"
    mv "$out.tmp" "$out"
    ;;
esac
`;

function readLease(dir) {
  let text;
  try {
    text = fs.readFileSync(path.join(dir, 'lease'), 'utf8');
  } catch {
    return null;
  }
  return Object.fromEntries(text.trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
}

const inNs = (...args) => execFileSync('ip', ['netns', 'exec', NS, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

describe('a real DHCP client behind a link client', { skip, timeout: 60000 }, () => {
  let relay;
  let bridge;
  let dir;
  let assigned;
  const traced = []; // the link client's trace lines, in the order it carried the frames
  before(async () => {
    assert.equal(why, null, why); // under CI nothing may be missing
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-dhcp-client-'));
    fs.writeFileSync(path.join(dir, 'dhcp.sh'), SCRIPT, { mode: 0o755 });
    execFileSync('ip', ['netns', 'add', NS]);
    inNs('ip', 'link', 'set', 'lo', 'up');
    relay = await startRelay([
      '--pool-start', '10.0.0.100', '--pool-size', '50', '--dhcp', '--dhcp-server', OPTIONS.server,
      '--dhcp-netmask', OPTIONS.netmask, '--dhcp-router', OPTIONS.router,
      ...OPTIONS.dns.flatMap((d) => ['--dhcp-dns', d]), '--dhcp-lease', String(OPTIONS.lease),
      '--dhcp-mtu', String(OPTIONS.mtu),
    ], { netns: NS });
    inNs('ip', 'tuntap', 'add', 'dev', TAP, 'mode', 'tap');
    inNs('ip', 'link', 'set', 'dev', TAP, 'address', GUEST_MAC);
    bridge = spawn('ip', ['netns', 'exec', NS, TAP_OPEN, TAP, '--', process.execPath, TAP_LINK, relay.url,
      relay.certHash, GUEST_MAC, '--lifetime', '60', '--trace'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    bridge.stderr.setEncoding('utf8');
    bridge.stderr.on('data', (d) => { stderr += d; });
    const ready = await withTimeout(new Promise((resolve, reject) => {
      readline.createInterface({ input: bridge.stdout }).on('line', (line) => {
        if (line.startsWith('trace ')) traced.push(line.slice(6).split(' '));
        const m = /^ready (\S+) (\S+)$/.exec(line);
        if (m) resolve({ ip: m[1], mac: m[2] });
      });
      bridge.once('exit', (code) => reject(new Error(`the TAP link exited (code ${code}): ${stderr}`)));
    }), 10000, 'the TAP link to register');
    assert.equal(ready.mac, GUEST_MAC, 'the link registered the guest MAC');
    assigned = ready.ip;
  });
  after(async () => {
    if (bridge && bridge.exitCode === null && bridge.signalCode === null) {
      const exited = new Promise((resolve) => bridge.once('exit', resolve));
      bridge.kill('SIGTERM');
      await withTimeout(exited, 5000, 'the TAP link to stop').catch(() => bridge.kill('SIGKILL'));
    }
    await relay?.stop();
    try { execFileSync('ip', ['netns', 'del', NS]); } catch { /* not made */ }
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('gets the address the relay assigned to the session, with the gateway, name servers and MTU', async () => {
    // -q: exit once bound; -n: exit if no lease; 5 DISCOVERs 1 s apart at most.
    const run = await new Promise((resolve) => {
      execFile('ip', ['netns', 'exec', NS, busybox(), 'udhcpc', '-i', TAP, '-f', '-q', '-n', '-t', '5', '-T', '1',
        '-s', path.join(dir, 'dhcp.sh')], { timeout: 20000, encoding: 'utf8' },
      (error, stdout, stderr) => resolve({ error, output: stdout + stderr }));
    });
    assert.equal(run.error, null, `udhcpc failed: ${run.output}`);
    assert.deepEqual(readLease(dir), {
      event: 'bound', ip: assigned, mask: '24', subnet: OPTIONS.netmask, router: OPTIONS.router,
      dns: OPTIONS.dns.join(' '), lease: String(OPTIONS.lease), mtu: String(OPTIONS.mtu), serverid: OPTIONS.server,
    }, run.output);

    // What the interface is left with.
    assert.match(inNs('ip', '-4', '-o', 'addr', 'show', 'dev', TAP), new RegExp(`inet ${assigned.replace(/\./g, '\\.')}/24 `));
    assert.match(inNs('ip', '-4', 'route', 'show', 'default'), new RegExp(`^default via ${OPTIONS.router.replace(/\./g, '\\.')} dev ${TAP}`, 'm'));
    assert.match(inNs('ip', 'link', 'show', 'dev', TAP), new RegExp(`mtu ${OPTIONS.mtu} `));
  });

  it('renews the lease by unicast to the server: udhcpc ARPs for it, and its REQUEST is acknowledged', async () => {
    fs.rmSync(path.join(dir, 'lease'), { force: true });
    // -T 3: a renewal left unanswered falls back to a broadcast REQUEST
    // (rebinding) after 3 s, which the trace below would show.
    const client = spawn('ip', ['netns', 'exec', NS, busybox(), 'udhcpc', '-i', TAP, '-f', '-t', '5', '-T', '3',
      '-s', path.join(dir, 'dhcp.sh')], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    client.stdout.on('data', (d) => { output += d; });
    client.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((resolve) => client.once('exit', resolve));
    try {
      await waitUntil(() => readLease(dir)?.event === 'bound', { timeoutMs: 10000, what: `a lease; udhcpc: ${output}` });
      // Forget the server's MAC, so the renewal has to ARP for it afresh.
      inNs('ip', 'neigh', 'flush', 'dev', TAP);
      const from = traced.length;
      client.kill('SIGUSR1'); // renew now, as at T1
      await waitUntil(() => readLease(dir)?.event === 'renew', { timeoutMs: 10000, what: `a renewal; udhcpc: ${output}` });
      assert.equal(readLease(dir).ip, assigned);
      assert.equal(readLease(dir).lease, String(OPTIONS.lease));

      const seen = traced.slice(from);
      const shown = seen.map((t) => t.join(' ')).join('\n');
      const request = seen.findIndex(([way, proto, type]) => way === 'out' && proto === 'dhcp' && type === '3');
      assert.ok(request >= 0, `a REQUEST went out:\n${shown}`);
      assert.deepEqual(seen[request], ['out', 'dhcp', '3', SERVER_MAC, assigned, OPTIONS.server],
        `the REQUEST went by unicast from the leased address to the server:\n${shown}`);
      const asked = seen.findIndex(([way, proto, op, , , target]) => way === 'out' && proto === 'arp' && op === '1' &&
        target === OPTIONS.server);
      const answered = seen.findIndex(([way, proto, op, to, sender]) => way === 'in' && proto === 'arp' && op === '2' &&
        to === GUEST_MAC && sender === OPTIONS.server);
      assert.ok(asked >= 0 && asked < answered && answered < request,
        `udhcpc's stack asked for the server's MAC and the relay answered, before the REQUEST:\n${shown}`);
      const next = seen.findIndex(([way, proto], i) => i > request && proto === 'dhcp');
      assert.deepEqual(seen[next], ['in', 'dhcp', '5', GUEST_MAC, OPTIONS.server, assigned],
        `the next DHCP frame is the ACK, by unicast to the client:\n${shown}`);
    } finally {
      client.kill('SIGTERM');
      await withTimeout(exited, 5000, 'udhcpc to exit').catch(() => client.kill('SIGKILL'));
    }
  });
});
