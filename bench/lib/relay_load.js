'use strict';
// Drives build/tolvane-relay-load (bench/relay_load.cpp): many relay
// sessions on a few threads of one process. It prints "up N" once every
// session is up and registered (or "failed ..."), then runs one step per
// "run STEP RATE SECONDS DRAIN" line and answers each with "result {json}".
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const LOAD_BIN = process.env.TOLVANE_RELAY_LOAD_BIN || path.join(__dirname, '..', '..', 'build', 'tolvane-relay-load');

const running = new Set();
process.on('exit', () => {
  for (const proc of running) try { proc.kill('SIGKILL'); } catch { /* gone */ }
});

class RelayLoad {
  constructor(proc) {
    this.proc = proc;
    this.stderrText = '';
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => {
      proc.once('exit', (code, signal) => resolve({ code, signal }));
      proc.once('error', (err) => {
        this.stderrText += `cannot run ${LOAD_BIN}: ${err.message}`;
        resolve({ code: null, signal: null });
      });
    });
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (d) => { this.stderrText += d; });
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
    });
  }

  describe() {
    return `relay load output: ${JSON.stringify(this.lines.slice(-10))}; stderr: ${this.stderrText.slice(-2000)}`;
  }

  // The next output line, within `timeoutMs`; rejects if the process exits first.
  nextLine(timeoutMs) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer within ${timeoutMs} ms; ${this.describe()}`)), timeoutMs);
      this.waiters.push((line) => { clearTimeout(timer); resolve(line); });
      this.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`exited (${code ?? signal}); ${this.describe()}`));
      });
    });
  }

  // Resolves with the number of sessions up; rejects when not all came up.
  async waitUp(timeoutMs = 30000) {
    const line = await this.nextLine(timeoutMs);
    const m = /^up (\d+)$/.exec(line);
    if (!m) throw new Error(`sessions did not come up: ${line}; ${this.describe()}`);
    return Number(m[1]);
  }

  // One step: every session sends `rate` frames/s for `seconds`, then waits `drain` s.
  async run(step, rate, seconds, drain = 1.5) {
    this.proc.stdin.write(`run ${step} ${rate} ${seconds} ${drain}\n`);
    const line = await this.nextLine((seconds + drain) * 1000 + 15000);
    const m = /^result (\{.*\})$/.exec(line);
    if (!m) throw new Error(`unexpected line: ${line}; ${this.describe()}`);
    return JSON.parse(m[1]);
  }

  // Closes its sessions and waits for it to exit (SIGKILL after `timeoutMs`).
  async stop(timeoutMs = 5000) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.stdin.end('quit\n');
    let timer;
    const killed = new Promise((resolve) => {
      timer = setTimeout(() => { this.proc.kill('SIGKILL'); resolve({ code: null, signal: 'SIGKILL' }); }, timeoutMs);
    });
    const result = await Promise.race([this.exited, killed]);
    clearTimeout(timer);
    running.delete(this.proc);
    return result;
  }
}

// sessions: even, paired within the process; macBase: the first MAC index
// (processes against one relay need ranges of their own).
function startRelayLoad(url, certHash, { sessions, threads = 1, macBase = 1, maxSeconds = 900, cpus = null }) {
  const args = [url, certHash, '--sessions', String(sessions), '--threads', String(threads), '--mac-base', String(macBase),
    '--max-seconds', String(maxSeconds)];
  const proc = cpus ? spawn('taskset', ['-c', cpus, LOAD_BIN, ...args], { stdio: ['pipe', 'pipe', 'pipe'] })
    : spawn(LOAD_BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  running.add(proc);
  return new RelayLoad(proc);
}

module.exports = { startRelayLoad, LOAD_BIN };
