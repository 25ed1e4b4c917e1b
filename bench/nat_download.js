#!/usr/bin/env node
'use strict';
// A guest's download through the relay's NAT port (--nat, libslirp, no
// privilege) against the same download through --tap and the kernel's NAT
// (forwarding, an nftables masquerade rule and reject rules standing in for
// an egress policy, dnsmasq as the DNS server; without nft, routing and
// prohibit routes instead), in the same run and the same
// namespaces (tests/js/helpers/nat_world.js): a guest kernel behind a link
// client fetches a file from an "outside" web server by name. Prints, per
// path, the median of the runs: throughput, time to first byte (from the
// request, connection set-up included), and the relay's CPU (all its
// threads) per Mbit/s. As root.
//   node bench/nat_download.js [--mib 20] [--runs 3]
const path = require('node:path');
const fs = require('node:fs');
const { startRelay } = require(path.join(__dirname, '..', 'tests', 'js', 'helpers', 'relay'));
const {
  NatWorld, missingForNatWorld, spawnReady, dnsmasq, OUTSIDE_IP, NAME, HTTP_PORT, GUEST_FETCH,
} = require(path.join(__dirname, '..', 'tests', 'js', 'helpers', 'nat_world'));

const arg = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const MIB = arg('mib', 20);
const RUNS = arg('runs', 3);
const TAP = 'tvbase0';

let kernelMethod = '';
function nft() {
  for (const candidate of ['/usr/sbin/nft', '/sbin/nft']) if (fs.existsSync(candidate)) return candidate;
  return null;
}

// utime + stime of a process, in seconds.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

async function measure(world, relay, dns) {
  const rows = [];
  for (let i = 0; i < RUNS; i++) {
    const before = cpuSeconds(relay.proc.pid);
    const started = process.hrtime.bigint();
    const fetched = JSON.parse(world.in('guest', process.execPath, '-e', GUEST_FETCH, NAME, dns, String(HTTP_PORT), '/file'));
    const wall = Number(process.hrtime.bigint() - started) / 1e9;
    const cpu = cpuSeconds(relay.proc.pid) - before;
    if (fetched.sha256 !== world.file.sha256) throw new Error('the download arrived damaged');
    const mbits = (fetched.bytes * 8) / 1e6;
    const mbps = mbits / (fetched.totalMs / 1000);
    rows.push({ seconds: fetched.totalMs / 1000, mbps, ttfbMs: fetched.firstByteMs, cpuPercentPerMbps: ((cpu / wall) * 100) / mbps });
  }
  const median = (key) => rows.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(rows.length / 2)];
  return { seconds: median('seconds'), mbps: median('mbps'), ttfbMs: median('ttfbMs'), cpu: median('cpuPercentPerMbps') };
}

async function natPort(world) {
  const relay = await startRelay(['--nat', '--dhcp'], { wrap: world.relayWrap() });
  const link = await world.link(relay);
  try {
    const lease = world.dhcp();
    return await measure(world, relay, lease.dns);
  } finally {
    await link.stop();
    await relay.stop();
  }
}

async function kernelNat(world) {
  const relay = await startRelay(['--tap', TAP, '--dhcp', '--dhcp-server', '10.0.0.2', '--dhcp-router', '10.0.0.1',
    '--dhcp-dns', '10.0.0.1', '--pool-start', '10.0.0.10', '--pool-size', '200'], { netns: world.ns.relay });
  const r = (...args) => world.in('relay', ...args);
  r('ip', 'addr', 'add', '10.0.0.1/24', 'dev', TAP);
  r('ip', 'link', 'set', TAP, 'up');
  r('sysctl', '-q', '-w', 'net.ipv4.ip_forward=1');
  if (!nft()) {
    // Without nftables: routing instead of masquerading (the outside gets a
    // route back to the segment), prohibit routes for the reject rules.
    world.in('outside', 'ip', 'route', 'add', '10.0.0.0/24', 'via', '198.51.100.2');
    for (const range of ['169.254.0.0/16', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '100.64.0.0/10'])
      r('ip', 'route', 'add', 'prohibit', range);
    kernelMethod = 'routing and prohibit routes (no nft on this machine)';
  } else {
    kernelMethod = 'an nftables masquerade rule and reject rules';
  }
  const rules = path.join(world.dir, 'kernel-nat.nft');
  fs.writeFileSync(rules, `table ip tvnat {
  chain post { type nat hook postrouting priority 100; ip saddr 10.0.0.0/24 oifname "tvnat-r" masquerade; }
  chain fwd { type filter hook forward priority 0;
    ip daddr { 127.0.0.0/8, 169.254.0.0/16, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 } reject; }
  chain inp { type filter hook input priority 0; iifname "${TAP}" ip daddr != { 10.0.0.1 } reject; }
}
`);
  if (nft()) r(nft(), '-f', rules);
  const dns = await spawnReady(world.ns.relay, dnsmasq(), ['--no-daemon', '--conf-file=/dev/null', '--no-resolv', '--no-hosts',
    '--bind-interfaces', '--listen-address=10.0.0.1', `--server=${OUTSIDE_IP}`, '--user=root', '--group=root',
    '--log-facility=-'], 'the baseline\'s dnsmasq', { ready: /started, version/, on: 'stderr' });
  const link = await world.link(relay);
  try {
    const lease = world.dhcp();
    return await measure(world, relay, lease.dns);
  } finally {
    await link.stop();
    dns.kill('SIGTERM');
    await relay.stop();
    if (nft()) r(nft(), 'delete', 'table', 'ip', 'tvnat');
  }
}

(async () => {
  const missing = missingForNatWorld();
  if (missing) {
    console.error(`nat_download: ${missing}`);
    process.exit(2);
  }
  const world = new NatWorld({ fileSize: MIB << 20 });
  try {
    await world.open();
    const results = [['--nat (libslirp)', await natPort(world)], ['--tap + kernel NAT', await kernelNat(world)]];
    console.log(`A guest's ${MIB} MiB download by HTTP from the outside, median of ${RUNS}; kernel path: ${kernelMethod}`);
    console.log('| path | time | throughput | time to first byte | relay CPU per Mbit/s |');
    console.log('|---|---|---|---|---|');
    for (const [name, m] of results) {
      console.log(`| ${name} | ${m.seconds.toFixed(2)} s | ${m.mbps.toFixed(0)} Mbit/s | ${m.ttfbMs.toFixed(1)} ms | ${m.cpu.toFixed(2)} % of a core |`);
    }
  } finally {
    await world.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
