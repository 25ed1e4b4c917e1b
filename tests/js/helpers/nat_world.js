'use strict';
// Network namespaces of a test's own for the relay's NAT port (and for the
// kernel-NAT baseline it is measured against):
//   outside  198.51.100.1/24  a web server (Node http) and a DNS server
//                             (dnsmasq) that knows one name
//   relay    198.51.100.2/24  where the relay runs: the only namespace that
//                             reaches the outside
//   guest    a TAP device only; its frames go over a link client (running in
//            the relay namespace) to the relay, so the kernel's own TCP/IP is
//            the guest behind the link
// Everything is torn down by close(); every wait is bounded.
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { REPO_ROOT } = require('./relay');
const { withTimeout } = require('./wait');

const OUTSIDE_IP = '198.51.100.1';
const RELAY_HOST_IP = '198.51.100.2';
const NAME = 'files.example';
const HTTP_PORT = 8080;
const DENIED_PORT = 8081; // served as well, for a --nat-deny rule to refuse
const TAP_OPEN = path.join(REPO_ROOT, 'build', 'tolvane-tap-open');
const TAP_LINK = path.join(REPO_ROOT, 'tests', 'js', 'helpers', 'tap_link.js');

function busybox() {
  for (const candidate of ['/bin/busybox', '/usr/bin/busybox']) if (fs.existsSync(candidate)) return candidate;
  return null;
}
function dnsmasq() {
  for (const candidate of ['/usr/sbin/dnsmasq', '/sbin/dnsmasq']) if (fs.existsSync(candidate)) return candidate;
  return null;
}

// Why the world cannot be made here, or null.
function missingForNatWorld() {
  if (process.getuid?.() !== 0) return 'needs root (network namespaces and a TAP device)';
  if (!busybox()) return 'needs busybox (Debian package busybox) for udhcpc, ping and httpd';
  if (!dnsmasq()) return 'needs dnsmasq (Debian package dnsmasq-base)';
  if (!fs.existsSync(TAP_OPEN)) return `${TAP_OPEN} is not built`;
  return null;
}

// The served file: `size` bytes from a fixed seed, and its SHA-256.
function servedFile(size) {
  const body = Buffer.alloc(size);
  let x = 0x2545f491;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    body[i] = x & 0xff;
  }
  return { body, sha256: crypto.createHash('sha256').update(body).digest('hex') };
}

// A child in a namespace that prints `ready` once it serves; resolves with the process.
// (`on`: the stream that says so).
function spawnReady(ns, command, args, what, { ready = /^ready/, on = 'stdout' } = {}) {
  const proc = spawn('ip', ['netns', 'exec', ns, command, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { stderr += d; });
  return withTimeout(new Promise((resolve, reject) => {
    readline.createInterface({ input: proc[on] }).on('line', (line) => {
      if (ready.test(line)) resolve(proc);
    });
    proc.once('exit', (code) => reject(new Error(`${what} exited (code ${code}): ${stderr}`)));
  }), 10000, what);
}

// Serves the file at /file on both ports, answering every other path with
// the text "outside".
const WEB_SERVER = `
const http = require('node:http');
const body = require('node:fs').readFileSync(process.argv[1]);
let n = 0;
const serve = (req, res) => {
  if (req.url === '/file') {
    res.writeHead(200, { 'content-length': body.length });
    res.end(body);
  } else {
    res.end('outside');
  }
};
for (const port of process.argv.slice(2)) http.createServer(serve).listen(Number(port), '0.0.0.0', () => {
  if (++n === process.argv.length - 2) console.log('ready');
});
`;

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await withTimeout(exited, 5000, 'a child to stop').catch(() => child.kill('SIGKILL'));
}

class NatWorld {
  // `fileSize`: the size of the file the web server serves.
  constructor({ fileSize = 1 << 20 } = {}) {
    const tag = `${process.pid}`;
    this.ns = { outside: `tvnat-out-${tag}`, relay: `tvnat-rel-${tag}`, guest: `tvnat-gst-${tag}` };
    this.tap = 'tvnat0';
    this.children = [];
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-nat-'));
    this.file = servedFile(fileSize);
  }

  in(ns, ...args) {
    return execFileSync('ip', ['netns', 'exec', this.ns[ns], ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }

  async open() {
    for (const ns of Object.values(this.ns)) {
      execFileSync('ip', ['netns', 'add', ns]);
      execFileSync('ip', ['netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up']);
    }
    execFileSync('ip', ['link', 'add', 'tvnat-o', 'netns', this.ns.outside, 'type', 'veth', 'peer', 'name', 'tvnat-r',
      'netns', this.ns.relay]);
    this.in('outside', 'ip', 'addr', 'add', `${OUTSIDE_IP}/24`, 'dev', 'tvnat-o');
    this.in('outside', 'ip', 'link', 'set', 'tvnat-o', 'up');
    this.in('relay', 'ip', 'addr', 'add', `${RELAY_HOST_IP}/24`, 'dev', 'tvnat-r');
    this.in('relay', 'ip', 'link', 'set', 'tvnat-r', 'up');
    this.in('guest', 'ip', 'tuntap', 'add', 'dev', this.tap, 'mode', 'tap');

    const filePath = path.join(this.dir, 'file');
    fs.writeFileSync(filePath, this.file.body);
    this.children.push(await spawnReady(this.ns.outside, process.execPath,
      ['-e', WEB_SERVER, filePath, String(HTTP_PORT), String(DENIED_PORT)], 'the outside web server'));
    // The outside's name server knows the one name and nothing else.
    this.children.push(await spawnReady(this.ns.outside, dnsmasq(), ['--no-daemon', '--conf-file=/dev/null', '--no-resolv',
      '--no-hosts', '--bind-interfaces', `--listen-address=${OUTSIDE_IP}`, '--except-interface=lo',
      `--address=/${NAME}/${OUTSIDE_IP}`, '--user=root', '--group=root', '--log-facility=-'],
    'dnsmasq', { ready: /started, version/, on: 'stderr' }));
    // The relay's namespace takes the outside's name server as its resolver.
    this.resolvConf = path.join(this.dir, 'resolv.conf');
    fs.writeFileSync(this.resolvConf, `nameserver ${OUTSIDE_IP}\n`);
  }

  // The command line that runs the relay in its namespace with that resolver (startRelay's `wrap`).
  relayWrap() {
    return ['ip', 'netns', 'exec', this.ns.relay, 'unshare', '--mount', 'sh', '-c',
      'mount --bind "$0" /etc/resolv.conf && exec "$@"', this.resolvConf];
  }

  // Carries the guest's TAP device over a link client to the relay; resolves
  // with { ip, mac, stop() } once it has registered.
  async link(relay, mac = '52:54:00:4e:41:01') {
    this.in('guest', 'ip', 'link', 'set', 'dev', this.tap, 'address', mac);
    const proc = spawn('ip', ['netns', 'exec', this.ns.guest, TAP_OPEN, this.tap, '--', 'ip', 'netns', 'exec', this.ns.relay,
      process.execPath, TAP_LINK, relay.url, relay.certHash, mac, '--lifetime', '600'], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.children.push(proc);
    let stderr = '';
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (d) => { stderr += d; });
    return withTimeout(new Promise((resolve, reject) => {
      readline.createInterface({ input: proc.stdout }).on('line', (line) => {
        const m = /^ready (\S+) (\S+)$/.exec(line);
        if (m) resolve({ ip: m[1], mac: m[2], stop: () => stopChild(proc) });
      });
      proc.once('exit', (code) => reject(new Error(`the TAP link exited (code ${code}): ${stderr}`)));
    }), 10000, 'the TAP link to register');
  }

  // DHCP in the guest (busybox udhcpc): configures the device, its default
  // route, and writes the lease's fields; returns them.
  dhcp() {
    const script = path.join(this.dir, 'dhcp.sh');
    fs.writeFileSync(script, `#!/bin/sh
case "$1" in
  deconfig) ip link set "$interface" up; ip -4 addr flush dev "$interface" ;;
  bound|renew)
    ip addr replace "$ip/$mask" dev "$interface"
    for r in $router; do ip route replace default via "$r" dev "$interface"; done
    printf 'ip=%s\\nmask=%s\\nrouter=%s\\ndns=%s\\n' "$ip" "$mask" "$router" "$dns" > "$(dirname "$0")/lease" ;;
esac
`, { mode: 0o755 });
    this.in('guest', busybox(), 'udhcpc', '-i', this.tap, '-f', '-q', '-n', '-t', '5', '-T', '1', '-s', script);
    const text = fs.readFileSync(path.join(this.dir, 'lease'), 'utf8');
    return Object.fromEntries(text.trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  }

  async close() {
    for (const child of this.children) await stopChild(child);
    for (const ns of Object.values(this.ns)) {
      try { execFileSync('ip', ['netns', 'del', ns], { stdio: 'ignore' }); } catch { /* not made */ }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs in a namespace: resolves NAME at SERVER, fetches /file from the
// address over HTTP and prints one JSON line: the address, status, bytes,
// SHA-256, time to first byte and total time in ms. Exits 1 on any failure.
const GUEST_FETCH = `
const [name, server, port, pathName] = process.argv.slice(1);
const dns = require('node:dns').promises;
const http = require('node:http');
const crypto = require('node:crypto');
(async () => {
  const resolver = new dns.Resolver({ timeout: 2000, tries: 2 });
  resolver.setServers([server]);
  const [address] = await resolver.resolve4(name);
  const started = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
  await new Promise((resolve, reject) => {
    const req = http.get({ host: address, port: Number(port), path: pathName, headers: { host: name }, timeout: 20000 }, (res) => {
      const hash = crypto.createHash('sha256');
      let bytes = 0;
      let firstByte = null;
      res.on('data', (d) => { if (firstByte === null) firstByte = ms(); bytes += d.length; hash.update(d); });
      res.on('end', () => {
        console.log(JSON.stringify({ address, status: res.statusCode, bytes, sha256: hash.digest('hex'), firstByteMs: firstByte, totalMs: ms() }));
        resolve();
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
  });
})().catch((e) => { console.error(e.message); process.exit(1); });
`;

// Runs in a namespace: a TCP connection to HOST:PORT; prints "connected",
// or the error's code (ECONNREFUSED, ETIMEDOUT).
const GUEST_CONNECT = `
const net = require('node:net');
const [host, port] = process.argv.slice(1);
const s = net.connect({ host, port: Number(port), timeout: 5000 });
s.on('connect', () => { console.log('connected'); s.destroy(); });
s.on('timeout', () => { console.log('ETIMEDOUT'); s.destroy(); });
s.on('error', (e) => console.log(e.code));
`;

module.exports = {
  NatWorld, spawnReady, dnsmasq, missingForNatWorld, busybox, OUTSIDE_IP, RELAY_HOST_IP, NAME, HTTP_PORT, DENIED_PORT, GUEST_FETCH, GUEST_CONNECT,
};
