#!/usr/bin/env node
'use strict';
// `npx tolvane-relay ...`: runs the relay binary that came with (or was built
// by) this package, with the same arguments, standard streams and exit code.
// Signals reach the relay, so SIGHUP still rereads its files and SIGTERM
// still stops it cleanly.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { nativeBinary, platformPackage, platformDir } = require('../lib/native.js');

const root = path.resolve(__dirname, '..');

// TOLVANE_RELAY_BIN, else the package's own (lib/native.js: the platform
// package's, else a build from source).
function findRelay() {
  const candidates = [process.env.TOLVANE_RELAY_BIN, nativeBinary('tolvane-relay')].filter(Boolean);
  return candidates.find((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  });
}

const relay = findRelay();
if (!relay) {
  const fix = platformPackage && !platformDir()
    ? `install ${platformPackage} (npm install ${platformPackage}) or build it: npm explore tolvane-link -- npm run build-from-source`
    : 'build it: npm explore tolvane-link -- npm run build-from-source';
  process.stderr.write(`tolvane-relay: no relay binary for ${root}; ${fix}\n`);
  process.exit(2);
}

const child = spawn(relay, process.argv.slice(2), { stdio: 'inherit' });
const signals = ['SIGINT', 'SIGTERM', 'SIGHUP'];
for (const signal of signals) process.on(signal, () => child.kill(signal));
// `npx tolvane-relay` runs this through `sh -c`, and npm stopped with SIGTERM
// ends that shell, not this process: a parent gone counts as a SIGTERM, so
// the relay does not outlive whoever started it.
const parent = process.ppid;
const parentWatch = setInterval(() => {
  if (process.ppid === parent) return;
  clearInterval(parentWatch);
  child.kill('SIGTERM');
}, 500);
parentWatch.unref();
child.on('error', (error) => {
  process.stderr.write(`tolvane-relay: cannot start ${relay}: ${error.message}\n`);
  process.exit(2);
});
child.on('exit', (code, signal) => {
  if (signal) {
    for (const s of signals) process.removeAllListeners(s);
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code ?? 1);
});
