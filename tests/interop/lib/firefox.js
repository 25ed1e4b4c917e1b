'use strict';
// Finds and starts headless Firefox (Debian's firefox-esr) for the interop
// test, with a fresh profile whose preferences turn off everything that
// reaches out on its own (updates, telemetry, safe browsing, captive portal
// and connectivity checks, DNS over HTTPS, and name lookups altogether). The
// caller still runs it only inside a network namespace with loopback alone
// (see netns.js): preferences are no fence. The page is driven the same way
// as in Chromium, over the loopback page server.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Browser, isExecutable } = require('./browser');

function findFirefox() {
  const fromEnv = process.env.FIREFOX_PATH;
  if (fromEnv) {
    if (!isExecutable(fromEnv)) throw new Error(`FIREFOX_PATH=${fromEnv} is not an executable file`);
    return fromEnv;
  }
  const candidates = [];
  for (const dir of (process.env.PATH || '').split(path.delimiter).filter(Boolean)) {
    for (const name of ['firefox-esr', 'firefox']) candidates.push(path.join(dir, name));
  }
  return candidates.find(isExecutable) || null;
}

const PREFS = {
  // No first-run pages, no default-browser question, no session restore.
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.aboutwelcome.enabled': false,
  'browser.sessionstore.resume_from_crash': false,
  'startup.homepage_welcome_url': '',
  'startup.homepage_welcome_url.additional': '',
  'toolkit.startup.max_resumed_crashes': -1,
  // Nothing that phones home.
  'app.update.enabled': false,
  'app.update.auto': false,
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.server': '',
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.blocklist.enabled': false,
  'services.settings.server': '',
  'browser.region.network.url': '',
  'browser.search.geoip.url': '',
  'browser.newtabpage.enabled': false,
  'browser.newtabpage.activity-stream.feeds.topsites': false,
  'browser.newtabpage.activity-stream.feeds.section.topstories': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.prefetch-next': false,
  'network.dns.disablePrefetch': true,
  'network.http.speculative-parallel-limit': 0,
  'network.trr.mode': 5,
  'network.proxy.type': 0,
  // Host names resolve to nothing; IP literals need no lookup.
  'network.dns.disabled': true,
  // What the test needs.
  'network.http.http3.enable': true,
  'network.webtransport.enabled': true,
  'network.webtransport.datagrams.enabled': true,
  // Page console messages on standard output, for failure reports.
  'devtools.console.stdout.content': true,
};

function userJs(prefs = PREFS) {
  return Object.entries(prefs)
    .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});`)
    .join('\n') + '\n';
}

// Starts Firefox on `url`. `lifetimeS` bounds the browser's life even if
// this process dies without cleaning up.
function launchFirefox(url, { executable = findFirefox(), lifetimeS = 120, extraPrefs = {} } = {}) {
  if (!executable) {
    throw new Error('Firefox not found: install the Debian package "firefox-esr" (scripts/setup.sh does) or set FIREFOX_PATH');
  }
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-firefox-'));
  fs.writeFileSync(path.join(profileDir, 'user.js'), userJs({ ...PREFS, ...extraPrefs }));
  const args = ['--headless', '--no-remote', '--profile', profileDir, '--new-instance', url];
  const proc = spawn('timeout', ['--kill-after=5', String(lifetimeS), executable, ...args], {
    detached: true, // setsid: the browser gets its own session and process group
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: profileDir, MOZ_CRASHREPORTER_DISABLE: '1', MOZ_HEADLESS: '1' },
  });
  const browser = new Browser(proc, profileDir, null);
  // Page console output comes on standard output: keep its tail as well.
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    browser.stderr = (browser.stderr + chunk).slice(-64 * 1024);
  });
  return browser;
}

module.exports = { findFirefox, launchFirefox, userJs, PREFS };
