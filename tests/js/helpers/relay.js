'use strict';
// Starts build/tolvane-relay on loopback and reads the two lines it prints at
// start: `cert-sha256 <hex>` and `listening <ip>:<port>`. Every relay started
// here is killed when the process exits, so a failing test leaves none behind.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const RELAY_BIN = process.env.TOLVANE_RELAY_BIN || path.join(REPO_ROOT, 'build', 'tolvane-relay');

const running = new Set();
process.on('exit', () => {
  for (const proc of running) {
    try { proc.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

class Relay {
  constructor(proc, certHash, host, port) {
    this.proc = proc;
    this.certHash = certHash;
    this.host = host;
    this.port = port;
    this.stdoutLines = [];
    this.stderrText = '';
  }

  get url() {
    const host = this.host.includes(':') ? `[${this.host}]` : this.host;
    return `https://${host}:${this.port}/`;
  }

  get exited() {
    return this.proc.exitCode !== null || this.proc.signalCode !== null;
  }

  // SIGTERM, then SIGKILL if the relay does not exit in time. Resolves with
  // the exit code (null when it had to be killed).
  async stop({ timeoutMs = 3000 } = {}) {
    const proc = this.proc;
    if (this.exited) {
      running.delete(proc);
      return proc.exitCode;
    }
    const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
    proc.kill('SIGTERM');
    let timer;
    const code = await Promise.race([
      exited,
      new Promise((resolve) => {
        timer = setTimeout(() => {
          proc.kill('SIGKILL');
          resolve(null);
        }, timeoutMs);
      }),
    ]);
    clearTimeout(timer);
    await exited;
    running.delete(proc);
    return code;
  }
}

// Starts a relay on 127.0.0.1 with a free port (unless args say otherwise).
// `args` are passed on after the defaults; a --listen among them (either
// spelling) replaces the default one, which the relay would refuse as given twice.
// netns: run it inside that network namespace (as root). wrap: a command
// line that runs it (['setpriv', ...]).
async function startRelay(args = [], { timeoutMs = 10000, env = {}, listen = '127.0.0.1:0', netns = null, wrap = [] } = {}) {
  const ownListen = args.some((a) => a === '--listen' || a.startsWith('--listen='));
  const fullArgs = ownListen ? [...args] : ['--listen', listen, ...args];
  const [command, commandArgs] = netns
    ? ['ip', ['netns', 'exec', netns, RELAY_BIN, ...fullArgs]]
    : wrap.length ? [wrap[0], [...wrap.slice(1), RELAY_BIN, ...fullArgs]] : [RELAY_BIN, fullArgs];
  const proc = spawn(command, commandArgs, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  running.add(proc);
  proc.once('exit', () => running.delete(proc));

  let stderrText = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    stderrText += chunk;
    if (relay) relay.stderrText = stderrText;
  });

  let relay = null;
  const lines = [];
  const rl = readline.createInterface({ input: proc.stdout });

  try {
    await new Promise((resolve, reject) => {
      let certHash = null;
      const timer = setTimeout(() => {
        reject(new Error(`relay did not report its address within ${timeoutMs} ms; stdout: ${JSON.stringify(lines)}; stderr: ${stderrText}`));
      }, timeoutMs);
      const fail = (err) => {
        clearTimeout(timer);
        reject(err);
      };
      proc.once('error', fail);
      proc.once('exit', (code, signal) => {
        fail(new Error(`relay exited early (code ${code}, signal ${signal}); stdout: ${JSON.stringify(lines)}; stderr: ${stderrText}`));
      });
      rl.on('line', (line) => {
        lines.push(line);
        if (relay) {
          relay.stdoutLines.push(line);
          return;
        }
        let m;
        if ((m = /^cert-sha256 ([0-9a-f]{64})$/.exec(line))) {
          certHash = m[1];
        } else if ((m = /^listening (.+):(\d+)$/.exec(line))) {
          if (!certHash) return fail(new Error(`relay printed "listening" before "cert-sha256": ${JSON.stringify(lines)}`));
          let host = m[1];
          if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
          relay = new Relay(proc, certHash, host, Number(m[2]));
          relay.stdoutLines = lines;
          relay.stderrText = stderrText;
          clearTimeout(timer);
          proc.removeListener('error', fail);
          proc.removeAllListeners('exit');
          proc.once('exit', () => running.delete(proc));
          resolve();
        }
      });
    });
  } catch (err) {
    proc.kill('SIGKILL');
    throw err;
  }
  return relay;
}

module.exports = { startRelay, Relay, RELAY_BIN, REPO_ROOT };
