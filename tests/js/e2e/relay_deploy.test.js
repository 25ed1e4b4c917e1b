'use strict';
// Running the relay for real: a certificate kept in --state-dir across
// restarts, certificate files reloaded on SIGHUP without dropping sessions,
// a config file, --version and --help, and bad configuration refused at
// start with one line and exit code 2.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay, RELAY_BIN, REPO_ROOT } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { waitUntil } = require('../helpers/wait');

function runRelay(args) {
  return spawnSync(RELAY_BIN, args, { encoding: 'utf8', timeout: 10000, env: { ...process.env, TOLVANE_LOG: '' } });
}

const modeOf = (file) => fs.statSync(file).mode & 0o777;

describe('the relay as it is deployed', { timeout: 90000 }, () => {
  let dir;
  let host;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-deploy-'));
    host = await ClientHost.start({ log: 'info' });
  });
  after(async () => {
    await host?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const registered = (name) =>
    waitUntil(async () => (await host.snapshot(name)).status === 2, { timeoutMs: 8000, what: `${name} registered` });

  it('keeps its certificate in --state-dir, so a pinned client reconnects after a restart', async () => {
    const state = path.join(dir, 'state');
    const first = await startRelay(['--state-dir', state]);
    const { certHash, port } = first;
    assert.equal(modeOf(state), 0o700);
    assert.equal(modeOf(path.join(state, 'key.pem')), 0o600);
    await host.create('pinned', first.url, certHash);
    await registered('pinned');
    assert.equal(await first.stop(), 0);

    const second = await startRelay(['--state-dir', state], { listen: `127.0.0.1:${port}` });
    try {
      assert.equal(second.certHash, certHash, 'the same certificate after the restart');
      await waitUntil(async () => {
        const s = await host.snapshot('pinned');
        return s.status === 2 && s.attempts >= 2;
      }, { timeoutMs: 20000, what: 'the pinned client back on the restarted relay' });
      const shown = runRelay(['--state-dir', state, '--show-cert-hash']);
      assert.equal(shown.status, 0, shown.stderr);
      assert.equal(shown.stdout, `${certHash}\n`);
    } finally {
      await host.shutdown('pinned');
      await second.stop();
    }
  });

  it('refuses to start on a kept key that others may read, naming the chmod that fixes it', async () => {
    const state = path.join(dir, 'exposed-state');
    const maker = await startRelay(['--state-dir', state]);
    assert.equal(await maker.stop(), 0);
    const key = path.join(state, 'key.pem');
    fs.chmodSync(key, 0o644);
    const refused = runRelay(['--listen', '127.0.0.1:0', '--state-dir', state]);
    assert.equal(refused.status, 2, refused.stderr);
    assert.equal(refused.stdout, '', 'not serving');
    assert.ok(refused.stderr.startsWith('tolvane-relay: ') && refused.stderr.includes(`(mode 0644): run chmod 600 ${key} `), refused.stderr);
    fs.chmodSync(key, 0o600);
    const fixed = await startRelay(['--state-dir', state]);
    assert.equal(fixed.certHash, maker.certHash, 'the same certificate once fixed');
    await fixed.stop();
  });

  it('reloads --cert/--key on SIGHUP for new sessions, keeps those up, and keeps the old pair when the new one is broken', async () => {
    // Two certificate pairs, made by the relay itself.
    const pairs = [path.join(dir, 'pair-a'), path.join(dir, 'pair-b')];
    for (const state of pairs) {
      const maker = await startRelay(['--state-dir', state]);
      await maker.stop();
    }
    const hashOf = (state) => runRelay(['--state-dir', state, '--show-cert-hash']).stdout.trim();
    const cert = path.join(dir, 'fullchain.pem');
    const key = path.join(dir, 'privkey.pem');
    const install = (state) => {
      fs.copyFileSync(path.join(state, 'cert.pem'), cert);
      fs.copyFileSync(path.join(state, 'key.pem'), key);
    };
    install(pairs[0]);
    const relay = await startRelay(['--cert', cert, '--key', key], { env: { TOLVANE_LOG: 'tolvane::relay=info' } });
    try {
      assert.equal(relay.certHash, hashOf(pairs[0]));
      await host.create('old', relay.url, relay.certHash);
      await registered('old');

      install(pairs[1]);
      relay.proc.kill('SIGHUP');
      const newHash = hashOf(pairs[1]);
      await waitUntil(() => relay.stdoutLines.includes(`cert-sha256 ${newHash}`), {
        timeoutMs: 5000,
        what: `the new hash on standard output: ${JSON.stringify(relay.stdoutLines)}`,
      });
      await host.create('new', relay.url, newHash);
      await registered('new');
      const old = await host.snapshot('old');
      assert.deepEqual({ status: old.status, attempts: old.attempts }, { status: 2, attempts: 1 }, 'the session up was not dropped');

      fs.writeFileSync(key, 'not a key\n');
      relay.proc.kill('SIGHUP');
      await waitUntil(() => relay.stderrText.includes('SIGHUP: keeping the previous certificate: cannot use'), {
        timeoutMs: 5000,
        what: `the refusal of the broken key:\n${relay.stderrText}`,
      });
      await host.create('after-broken', relay.url, newHash);
      await registered('after-broken');
    } finally {
      for (const name of ['old', 'new', 'after-broken']) await host.shutdown(name).catch(() => {});
      await relay.stop();
    }
  });

  it('takes options from --config, one a line, the command line having the last word', async () => {
    const config = path.join(dir, 'relay.conf');
    fs.writeFileSync(config, [
      '# a test relay',
      'listen 127.0.0.1:1',
      '',
      '--session-timeout 30',
      'control-text {"type":"Assigned","ip":[1, 2, 3, 4]}',
    ].join('\n'));
    // The helper's --listen comes on the command line, so it wins over the file's.
    const relay = await startRelay(['--config', config]);
    try {
      assert.notEqual(relay.port, 1);
      await host.create('configured', relay.url, relay.certHash);
      await registered('configured');
      assert.equal((await host.snapshot('configured')).ip, '1.2.3.4', 'the value keeps its spaces');
    } finally {
      await host.shutdown('configured');
      await relay.stop();
    }
  });

  it('takes --opt=value as well as --opt value', async () => {
    const relay = await startRelay(['--listen=127.0.0.1:0', '--control-text={"type":"Assigned","ip":[5, 6, 7, 8]}', '--config=' + path.join(dir, 'relay.conf')]);
    try {
      await host.create('joined', relay.url, relay.certHash);
      await registered('joined');
      assert.equal((await host.snapshot('joined')).ip, '5.6.7.8', 'the command line over the file, its value whole');
    } finally {
      await host.shutdown('joined');
      await relay.stop();
    }
  });

  // What the kernel gives is known here: the caps in /proc and whether this
  // process may force a receive buffer past them (CAP_NET_ADMIN, bit 12).
  it('warns at start when the kernel gives smaller UDP buffers than asked for', async () => {
    const sysctl = (name) => Number(fs.readFileSync(`/proc/sys/net/core/${name}`, 'utf8'));
    const capEff = BigInt('0x' + /CapEff:\s*([0-9a-f]+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
    const mayForce = (capEff & (1n << 12n)) !== 0n;
    const cases = [{ name: 'as this process runs', wrap: [], force: mayForce }];
    if (mayForce) cases.push({ name: 'without CAP_NET_ADMIN', wrap: ['setpriv', '--bounding-set', '-net_admin', '--inh-caps', '-net_admin', '--'], force: false });
    for (const c of cases) {
      const receive = c.force ? 16 << 20 : Math.min(4 << 20, sysctl('rmem_max'));
      const send = Math.min(4 << 20, sysctl('wmem_max'));
      const relay = await startRelay([], { wrap: c.wrap, env: { TOLVANE_LOG: undefined } });
      try {
        // Written after the buffer warnings, on the same stream.
        await waitUntil(() => relay.stderrText.includes('open relay: no --token-file'), { timeoutMs: 5000, what: relay.stderrText });
        const lines = relay.stderrText.split('\n');
        const receiveLine = lines.find((l) => l.includes('UDP receive buffer'));
        const sendLine = lines.find((l) => l.includes('UDP send buffer'));
        if (receive < 16 << 20) {
          assert.ok(receiveLine?.includes(`WARN tolvane::relay] UDP receive buffer: asked for 16777216 bytes, the kernel gave ${receive}; `), `${c.name}: ${relay.stderrText}`);
        } else {
          assert.equal(receiveLine, undefined, c.name);
        }
        if (send < 4 << 20) {
          assert.ok(sendLine?.includes(`UDP send buffer: asked for 4194304 bytes, the kernel gave ${send}; `), `${c.name}: ${relay.stderrText}`);
        } else {
          assert.equal(sendLine, undefined, c.name);
        }
      } finally {
        await relay.stop();
      }
    }
  });

  it('answers --version and --help in the usual form', () => {
    const pkg = JSON.parse(fs.readFileSync(path.join(REPO_ROOT, 'package.json'), 'utf8'));
    const version = runRelay(['--version']);
    assert.equal(version.status, 0);
    assert.equal(version.stdout, `tolvane-relay ${pkg.version}\n`);
    const help = runRelay(['--help']);
    assert.equal(help.status, 0);
    assert.match(help.stdout, /^usage: tolvane-relay \[options\]\n/);
    for (const option of ['--state-dir', '--token-file', '--allow-origin', '--metrics', '--config', '--version']) {
      assert.ok(help.stdout.includes(option), option);
    }
  });

  it('runs from the package through its bin entry, passing arguments, output, signals and exit code', async () => {
    const pkg = JSON.parse(fs.readFileSync(path.join(REPO_ROOT, 'package.json'), 'utf8'));
    const launcher = path.join(REPO_ROOT, pkg.bin['tolvane-relay']);
    const version = spawnSync(process.execPath, [launcher, '--version'], { encoding: 'utf8', timeout: 10000 });
    assert.equal(version.stdout, `tolvane-relay ${pkg.version}\n`);
    assert.equal(spawnSync(process.execPath, [launcher, '--frobnicate'], { timeout: 10000 }).status, 2);

    const proc = require('node:child_process').spawn(process.execPath, [launcher, '--listen', '127.0.0.1:0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, TOLVANE_RELAY_BIN: RELAY_BIN },
    });
    try {
      let out = '';
      proc.stdout.on('data', (d) => { out += d; });
      await waitUntil(() => /^listening /m.test(out), { timeoutMs: 10000, what: 'the relay behind the launcher to listen' });
      const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
      proc.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null }, 'SIGTERM reached the relay, which stopped cleanly');
    } finally {
      proc.kill('SIGKILL');
    }
  });

  it('refuses bad configuration at start with one line and exit code 2', () => {
    const file = (name, text) => {
      const p = path.join(dir, name);
      fs.writeFileSync(p, text);
      return p;
    };
    const emptyTokens = file('empty-tokens', '# none\n');
    const badConfig = file('bad.conf', 'listen 127.0.0.1:0\n-- oops\n');
    const notPem = file('not.pem', 'hello\n');
    const cases = [
      { args: ['--cert', path.join(dir, 'missing.pem'), '--key', notPem], line: /^tolvane-relay: cannot read .*missing\.pem: No such file or directory$/ },
      { args: ['--cert', notPem, '--key', dir], line: /^tolvane-relay: cannot read .*: not a regular file$/ },
      { args: ['--cert', notPem, '--key', notPem], line: /^tolvane-relay: .*not\.pem holds no PEM certificate$/ },
      { args: ['--token-file', path.join(dir, 'nope')], line: /^tolvane-relay: cannot read .*nope: No such file or directory$/ },
      { args: ['--token-file', emptyTokens], line: /^tolvane-relay: token file .*empty-tokens: holds no token$/ },
      { args: ['--metrics', '192.0.2.1:9100'], line: /^tolvane-relay: --metrics on 192\.0\.2\.1 \(not loopback\) needs --metrics-token-file/ },
      { args: ['--config', badConfig], line: /^tolvane-relay: config file .*bad\.conf: line 2: not an option name$/ },
      { args: ['--state-dir', path.join(notPem, 'state')], line: /^tolvane-relay: cannot create state directory .*: Not a directory$/ },
      { args: ['--listen', 'nowhere'], line: /^tolvane-relay: --listen expects HOST:PORT/ },
      { args: ['--listen=127.0.0.1:0'], line: /^tolvane-relay: --listen may be given once \(see tolvane-relay --help\)$/ },
      { args: ['--max-sessions', '4', '--max-sessions=5'], line: /^tolvane-relay: --max-sessions may be given once/ },
      { args: ['--echo=yes'], line: /^tolvane-relay: --echo takes no value/ },
      // A value belongs to its option: no line takes the next one's, nor the command line's.
      { args: ['--config', file('flag-with-value.conf', 'echo --dhcp\n')],
        line: /^tolvane-relay: config file .*: line 1: --echo takes no value, not "--dhcp"$/ },
      { args: ['--config', file('no-value.conf', 'listen 127.0.0.1:0\ntoken-file\n'), '--echo'],
        line: /^tolvane-relay: config file .*: line 2: --token-file needs a value$/ },
      { args: ['--token-file', '--echo'], line: /^tolvane-relay: --token-file needs a value, not the option "--echo"/ },
      { args: ['--echo', '--dhcp'], line: /^tolvane-relay: --echo returns every frame to its sender, so DHCP would never be answered/ },
      { args: ['--dhcp', '--dhcp-server', '192.168.0.1'], line: /share no network \(only netmask 0\.0\.0\.0 holds both\)/ },
      { args: ['--dhcp-server', '10.0.0.255'], line: /--dhcp-server 10\.0\.0\.255 is the broadcast address of 10\.0\.0\.0\/24/ },
    ];
    for (const { args, line } of cases) {
      const res = runRelay(args[0] === '--listen' ? args : ['--listen', '127.0.0.1:0', ...args]);
      assert.equal(res.status, 2, `${args.join(' ')}: ${res.stderr}`);
      assert.equal(res.stdout, '', `${args.join(' ')} must not start serving`);
      const lines = res.stderr.split('\n').filter(Boolean);
      assert.equal(lines.length, 1, `${args.join(' ')}: ${res.stderr}`);
      assert.match(lines[0], line);
    }
  });
});
