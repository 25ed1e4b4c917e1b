'use strict';
// A browser process started for the interop test: it runs in its own
// process group (setsid) under `timeout`, so one kill of the group ends the
// browser and every helper process it forked, and a test that hangs still
// cannot leave a browser behind.
const fs = require('node:fs');

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

const live = new Set();
process.on('exit', () => {
  for (const browser of live) browser.killGroup('SIGKILL');
});

class Browser {
  constructor(proc, userDataDir, netLogPath) {
    this.proc = proc;
    this.pgid = proc.pid;
    this.userDataDir = userDataDir;
    this.netLogPath = netLogPath;
    this.stderr = '';
    this.exit = new Promise((resolve) => {
      proc.once('exit', (code, signal) => resolve({ code, signal }));
    });
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (chunk) => {
      // Keep the tail only: enough to explain a failure, bounded in memory.
      this.stderr = (this.stderr + chunk).slice(-64 * 1024);
    });
    proc.stdout.resume();
    live.add(this);
  }

  get exited() {
    return this.proc.exitCode !== null || this.proc.signalCode !== null;
  }

  killGroup(signal) {
    try {
      process.kill(-this.pgid, signal);
    } catch {
      // the group is already gone
    }
  }

  // SIGTERM lets the browser shut down in order (and finish its logs); the
  // group is killed outright if that takes longer than `graceMs`.
  async close({ graceMs = 5000 } = {}) {
    if (!this.exited) {
      this.killGroup('SIGTERM');
      let timer;
      const inTime = await Promise.race([
        this.exit.then(() => true),
        new Promise((resolve) => {
          timer = setTimeout(() => resolve(false), graceMs);
        }),
      ]);
      clearTimeout(timer);
      if (!inTime) this.killGroup('SIGKILL');
      await this.exit;
    }
    // Helpers of the browser may outlive its main process for a moment.
    this.killGroup('SIGKILL');
    live.delete(this);
  }

  removeProfile() {
    fs.rmSync(this.userDataDir, { recursive: true, force: true });
  }
}

module.exports = { Browser, isExecutable };
