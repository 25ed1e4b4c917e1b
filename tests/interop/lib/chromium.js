'use strict';
// Finds and starts headless Chromium for the interop test. Chromium runs in
// its own process group (setsid) under `timeout`, so one kill of the group
// ends the browser and every helper process it forked, and a test that hangs
// still cannot leave a browser behind.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Browser, isExecutable } = require('./browser');

// The real binary first: the /usr/bin/chromium wrapper adds defaults from
// /etc/chromium.d (remote extensions, API keys) that the test does not want.
function findChromium() {
  const fromEnv = process.env.CHROMIUM_PATH;
  if (fromEnv) {
    if (!isExecutable(fromEnv)) throw new Error(`CHROMIUM_PATH=${fromEnv} is not an executable file`);
    return fromEnv;
  }
  const candidates = ['/usr/lib/chromium/chromium'];
  for (const dir of (process.env.PATH || '').split(path.delimiter).filter(Boolean)) {
    for (const name of ['chromium', 'chromium-browser']) candidates.push(path.join(dir, name));
  }
  return candidates.find(isExecutable) || null;
}

// Flags that keep Chromium from reaching out on its own. Host names resolve
// to nothing; only literal 127.0.0.1 is reachable (and the caller makes sure
// it runs in a network namespace where nothing else is).
function chromiumArgs({ userDataDir, netLogPath, url }) {
  const args = [
    '--headless=new',
    `--user-data-dir=${userDataDir}`,
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-extensions',
    '--disable-default-apps',
    '--no-pings',
    '--disable-domain-reliability',
    '--disable-breakpad',
    '--disable-gpu',
    '--disable-dev-shm-usage',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    '--enable-logging=stderr',
    '--v=0',
  ];
  if (netLogPath) args.push(`--log-net-log=${netLogPath}`);
  // The sandbox cannot work for root; anyone else keeps it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  args.push(url);
  return args;
}

// Starts Chromium on `url`. `lifetimeS` bounds the browser's life even if
// this process dies without cleaning up.
function launchChromium(url, { executable = findChromium(), lifetimeS = 90, extraArgs = [] } = {}) {
  if (!executable) {
    throw new Error('Chromium not found: install the Debian package "chromium" (scripts/setup.sh does) or set CHROMIUM_PATH');
  }
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-chromium-'));
  const netLogPath = path.join(userDataDir, 'netlog.json');
  const args = [...chromiumArgs({ userDataDir, netLogPath, url }).slice(0, -1), ...extraArgs, url];
  const proc = spawn('timeout', ['--kill-after=5', String(lifetimeS), executable, ...args], {
    detached: true, // setsid: the browser gets its own session and process group
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: userDataDir },
  });
  return new Browser(proc, userDataDir, netLogPath);
}

module.exports = { findChromium, launchChromium, chromiumArgs };
