'use strict';
// One v86 PC running the Linux guest of scripts/guest_image.sh, as
// examples/v86.mjs runs it: a child process whose standard output is the
// guest's serial console and whose standard input types into it. Every wait
// has a deadline, on the clock or in the processor time the emulator has
// had, and every guest started here is killed when the process exits.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { REPO_ROOT } = require('./relay');

const EXAMPLE = path.join(REPO_ROOT, 'examples', 'v86.mjs');
const BIOS_FILES = ['/usr/share/seabios/bios.bin', '/usr/share/seabios/vgabios-stdvga.bin'];
// The unit of the processor times in /proc/PID/stat.
const CLOCK_TICKS = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;
// How often a wait bounded in processor time looks at it.
const CPU_CHECK_MS = 200;

const running = new Set();
process.on('exit', () => {
  for (const proc of running) {
    try { proc.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// What the guests need: the image directory, or why there is none.
function guestPrerequisites({ imageTimeoutMs = 240000 } = {}) {
  try {
    require.resolve('v86/build/libv86.mjs');
  } catch {
    return { reason: 'the v86 npm package is not installed (npm install)' };
  }
  const bios = BIOS_FILES.find((f) => !fs.existsSync(f));
  if (bios) return { reason: `no ${bios} (Debian package seabios)` };
  const built = spawnSync('bash', [path.join(REPO_ROOT, 'scripts', 'guest_image.sh')], {
    encoding: 'utf8',
    timeout: imageTimeoutMs,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  if (built.status !== 0) {
    const why = built.error ? built.error.message : built.stderr.trim().split('\n').slice(-3).join(' / ');
    return { reason: `no guest image: scripts/guest_image.sh failed: ${why}` };
  }
  return { imageDir: built.stdout.trim() };
}

class V86Guest {
  // netns: run the emulator in that network namespace (as root), beside a
  // relay that listens there.
  constructor(name, relay, imageDir, { nic = 'ne2k', netns = null } = {}) {
    this.name = name;
    this.console = '';
    this.log = '';
    this.commands = 0;
    const args = [EXAMPLE, '--relay', relay.url, '--cert-hash', relay.certHash, '--image', imageDir, '--nic', nic];
    const [command, commandArgs] = netns ? ['ip', ['netns', 'exec', netns, process.execPath, ...args]] : [process.execPath, args];
    this.proc = spawn(command, commandArgs, { stdio: ['pipe', 'pipe', 'pipe'] });
    running.add(this.proc);
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => {
      running.delete(this.proc);
      resolve({ code, signal });
    }));
    this.proc.stdout.setEncoding('latin1');
    this.proc.stdout.on('data', (text) => { this.console += text.replace(/\r/g, ''); this.#wake(); });
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (text) => { this.log += text; this.#wake(); });
    this.proc.stdin.on('error', () => { /* the guest has gone; waits report it */ });
    this.waiters = new Set();
    this.proc.once('exit', () => this.#wake());
  }

  #wake() {
    for (const waiter of this.waiters) waiter();
  }

  // Milliseconds of processor time the emulator's process has had (all its
  // threads, the link's worker among them).
  cpuMs() {
    const stat = fs.readFileSync(`/proc/${this.proc.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS; // utime + stime
  }

  // The last part of what the guest and the example printed, for messages.
  tail(chars = 1500) {
    return `${this.name} console: ...${this.console.slice(-chars)}\n${this.name} log: ${this.log.slice(-chars)}`;
  }

  // Resolves with the match of `pattern` in `source()` (from `from` on), or
  // rejects when the guest's process ends, after `timeoutMs` on the clock,
  // or once the emulator has had `cpuMs` of processor time since the wait
  // began (at least one of the two bounds is needed).
  waitFor(pattern, { timeoutMs, cpuMs, from = 0, source = () => this.console, what = String(pattern) }) {
    if (timeoutMs === undefined && cpuMs === undefined) throw new TypeError('waitFor needs timeoutMs or cpuMs');
    return new Promise((resolve, reject) => {
      const startedAt = Date.now();
      let startedCpu = 0;
      try {
        if (cpuMs !== undefined) startedCpu = this.cpuMs();
      } catch { /* already gone: check() says so */ }
      const check = () => {
        const m = pattern.exec(source().slice(from));
        if (m) return done(null, m);
        if (this.proc.exitCode !== null || this.proc.signalCode !== null) {
          return done(new Error(`${this.name} exited while waiting for ${what}\n${this.tail()}`));
        }
        return undefined;
      };
      const timers = [];
      if (timeoutMs !== undefined) {
        timers.push(setTimeout(() => done(new Error(`${this.name}: no ${what} within ${timeoutMs} ms\n${this.tail()}`)), timeoutMs));
      }
      if (cpuMs !== undefined) {
        timers.push(setInterval(() => {
          let used;
          try { used = this.cpuMs() - startedCpu; } catch { return check(); } // gone: check() says so
          if (used > cpuMs) {
            done(new Error(`${this.name}: no ${what} within ${cpuMs} ms of the emulator's processor time ` +
              `(${Date.now() - startedAt} ms on the clock)\n${this.tail()}`));
          }
        }, CPU_CHECK_MS));
      }
      const done = (err, m) => {
        for (const timer of timers) clearTimeout(timer);
        this.waiters.delete(check);
        if (err) reject(err); else resolve(m);
      };
      this.waiters.add(check);
      check();
    });
  }

  // Runs one shell command line on the guest's console; resolves with its
  // exit status and what was printed from the command's echo to its end.
  // The end marker is made by the guest's shell, so the echoed command line
  // cannot be mistaken for it.
  // Bounded as waitFor() is.
  async run(command, { timeoutMs, cpuMs }) {
    const id = ++this.commands;
    const from = this.console.length;
    this.proc.stdin.write(`${command}; echo @@end${id}:$?\n`);
    const m = await this.waitFor(new RegExp(`@@end${id}:(\\d+)`), { timeoutMs, cpuMs, from, what: `the end of "${command}"` });
    return { status: Number(m[1]), output: this.console.slice(from, from + m.index) };
  }

  // SIGTERM (the example closes its link and emulator), SIGKILL if that
  // takes too long.
  async stop({ timeoutMs = 3000 } = {}) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exited;
  }
}

module.exports = { V86Guest, guestPrerequisites };
