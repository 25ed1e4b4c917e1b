'use strict';
// Keeps the interop test inside a private network namespace that has nothing
// but loopback. Chromium looks up and contacts Google hosts on its own even
// with every background feature turned off; in such a namespace there is
// nowhere for that to go. A test file calls `runIsolated(__filename)` first:
// outside the namespace it re-executes the same file (same Node flags, so the
// test runner reads its results as if nothing happened) under
// `unshare --net`, and it tells the caller whether to go on.
const { spawn, spawnSync } = require('node:child_process');
const os = require('node:os');

const MARK = 'TOLVANE_INTEROP_NETNS';
const OVERALL_TIMEOUT_MS = 150000;

// True when this process sees only a loopback interface.
function loopbackOnly() {
  const names = Object.keys(os.networkInterfaces());
  return names.length > 0 && names.every((n) => n === 'lo');
}

function unshareCommand(argv) {
  const up = 'ip link set lo up';
  if (process.getuid?.() === 0) {
    return ['unshare', ['--net', '--', 'sh', '-c', `${up} && exec "$@"`, 'sh', ...argv]];
  }
  // Without root, a user namespace (where we are root) owns the network
  // namespace; a nested one then maps us back to our own user, so that
  // Chromium does not see itself as root and keeps its sandbox.
  const uid = process.getuid();
  const gid = process.getgid();
  return [
    'unshare',
    ['--net', '--map-root-user', '--', 'sh', '-c', `${up} && exec unshare --map-user=${uid} --map-group=${gid} -- "$@"`, 'sh', ...argv],
  ];
}

// Why the namespace cannot be had here, or null if it can.
function unavailableReason() {
  if (process.platform !== 'linux') return 'needs Linux network namespaces';
  const [cmd, args] = unshareCommand(['true']);
  const probe = spawnSync(cmd, args, { encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });
  if (probe.error) return `cannot run unshare: ${probe.error.message}`;
  if (probe.status !== 0) {
    return `a private network namespace is not permitted here (${[cmd, ...args.slice(0, 2)].join(' ')}): ${(probe.stderr || '').trim() || `exit ${probe.status}`}`;
  }
  return null;
}

// Returns { isolated: true } inside the namespace (go on with the tests),
// { skip: reason } when no namespace can be made (the caller registers a
// skipped test), or { reexecuted: true } after the isolated child has been
// started (the caller defines nothing; the child reports the results).
function runIsolated(file, { timeoutMs = OVERALL_TIMEOUT_MS } = {}) {
  if (process.env[MARK] === '1') {
    if (!loopbackOnly()) {
      throw new Error(`marked as isolated but interfaces are: ${Object.keys(os.networkInterfaces()).join(', ')}`);
    }
    return { isolated: true };
  }
  const reason = unavailableReason();
  if (reason) return { skip: reason };

  const [cmd, args] = unshareCommand([process.execPath, ...process.execArgv, file]);
  // Own process group: one kill ends the child and the relay it started.
  const child = spawn(cmd, args, { stdio: 'inherit', detached: true, env: { ...process.env, [MARK]: '1' } });
  const killGroup = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  const timer = setTimeout(() => {
    process.stderr.write(`interop: isolated run exceeded ${timeoutMs} ms; killing it\n`);
    killGroup();
  }, timeoutMs);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      killGroup();
      process.exit(1);
    });
  }
  process.on('exit', killGroup);
  child.on('exit', (code, signal) => {
    clearTimeout(timer);
    killGroup();
    process.exitCode = code ?? 1;
    if (signal) process.stderr.write(`interop: isolated run ended by ${signal}\n`);
  });
  return { reexecuted: true };
}

module.exports = { runIsolated, loopbackOnly, unavailableReason };
