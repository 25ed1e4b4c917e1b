'use strict';
// Runs build/tolvane-hostile-client (tests/tools/hostile_client.cpp): a
// client on the project's own transport that attacks the relay. It prints
// "up N" once its sessions are connected, "ended I DESCRIPTION" whenever one
// ends, and "done {json}" when the attack is over, then holds its sessions
// until its standard input closes.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { REPO_ROOT } = require('./relay');
const { withTimeout } = require('./wait');

const HOSTILE_BIN = process.env.TOLVANE_HOSTILE_CLIENT_BIN || path.join(REPO_ROOT, 'build', 'tolvane-hostile-client');
const hostileClientBuilt = () => fs.existsSync(HOSTILE_BIN);

const running = new Set();
process.on('exit', () => {
  for (const proc of running) {
    try { proc.kill('SIGKILL'); } catch { /* gone */ }
  }
});

class HostileClient {
  constructor(proc) {
    this.proc = proc;
    this.ended = []; // descriptions, in the order the sessions ended
    this.stderrText = '';
    this.outputLines = [];
    let resolveUp, resolveDone;
    this.up = new Promise((resolve) => { resolveUp = resolve; });
    this.done = new Promise((resolve) => { resolveDone = resolve; });
    this.exited = new Promise((resolve) => {
      proc.once('exit', (code, signal) => resolve({ code, signal }));
      // Not started at all (not built): reported as an exit, with the reason.
      proc.once('error', (err) => {
        this.stderrText += `cannot run ${HOSTILE_BIN}: ${err.message}`;
        resolve({ code: null, signal: null });
      });
    });
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (d) => { this.stderrText += d; });
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      this.outputLines.push(line);
      let m;
      if ((m = /^up (\d+)$/.exec(line))) resolveUp(Number(m[1]));
      else if ((m = /^ended (\d+) (.*)$/.exec(line))) this.ended.push(m[2]);
      else if ((m = /^done (\{.*\})$/.exec(line))) resolveDone(JSON.parse(m[1]));
    });
  }

  describe() {
    return `hostile client output: ${JSON.stringify(this.outputLines.slice(-20))}; stderr: ${this.stderrText}`;
  }

  // Bounded waits for the lines above; a failure names what was seen.
  waitUp(timeoutMs = 10000) {
    return withTimeout(Promise.race([this.up, this.exited.then(() => { throw new Error(`exited; ${this.describe()}`); })]),
      timeoutMs, `hostile sessions to connect (${this.describe()})`);
  }

  waitDone(timeoutMs = 15000) {
    return withTimeout(Promise.race([this.done, this.exited.then(() => { throw new Error(`exited; ${this.describe()}`); })]),
      timeoutMs, `the attack to end (${this.describe()})`);
  }

  // Closes its standard input (its sessions end), SIGKILL if it lingers.
  async stop(timeoutMs = 5000) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.stdin.end();
    let timer;
    const killed = new Promise((resolve) => {
      timer = setTimeout(() => {
        this.proc.kill('SIGKILL');
        resolve({ code: null, signal: 'SIGKILL' });
      }, timeoutMs);
    });
    const result = await Promise.race([this.exited, killed]);
    clearTimeout(timer);
    return result;
  }
}

// victims: MACs (as text) the Register flood also claims.
// attack: idle, register-flood, mac-flood, chunk-flood, garbage, oversize, broadcast.
function startHostileClient(relay, attack, { sessions = 1, count = 10000, seconds = 3, seed = 1, from = '127.0.0.1', victims = [] } = {}) {
  const args = [relay.url, relay.certHash, attack, '--sessions', String(sessions), '--count', String(count),
    '--seconds', String(seconds), '--seed', String(seed), '--from', from];
  if (victims.length) args.push('--victims', victims.join(','));
  const proc = spawn(HOSTILE_BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  running.add(proc);
  proc.once('exit', () => running.delete(proc));
  return new HostileClient(proc);
}

module.exports = { startHostileClient, hostileClientBuilt, HOSTILE_BIN };
