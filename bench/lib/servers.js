'use strict';
// Servers and child processes the benchmarks start: each is killed when the
// benchmark exits, however it exits.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const children = new Set();
process.on('exit', () => {
  for (const p of children) try { p.kill('SIGKILL'); } catch { /* gone */ }
});

// Spawns a server and waits for its `listening <ip>:<port>` line (and
// `cert-sha256 <hex>` and `metrics <url>` before it, for the WebTransport relay).
function startServer(cmd, args, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    children.add(proc);
    let hash = null;
    let metrics = null;
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`${cmd} did not start`));
    }, timeoutMs);
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`${path.basename(cmd)} ${args.join(' ')} exited with ${code}`)));
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      let m;
      if ((m = /^cert-sha256 ([0-9a-f]{64})$/.exec(line))) hash = m[1];
      else if ((m = /^metrics (http\S+)$/.exec(line))) metrics = m[1];
      else if ((m = /^listening (.+):(\d+)$/.exec(line))) {
        clearTimeout(timer);
        proc.removeAllListeners('exit');
        resolve({ proc, hash, metrics, host: m[1], port: Number(m[2]) });
      }
    });
  });
}

function stopServer(server) {
  return new Promise((resolve) => {
    const proc = server.proc;
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    const timer = setTimeout(() => proc.kill('SIGKILL'), 3000);
    proc.once('exit', () => {
      clearTimeout(timer);
      children.delete(proc);
      resolve();
    });
    proc.kill('SIGTERM');
  });
}

module.exports = { children, startServer, stopServer };
