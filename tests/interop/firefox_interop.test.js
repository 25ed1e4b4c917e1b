'use strict';
// Headless Firefox, a second independent WebTransport implementation, through
// the same scenarios as Chromium (lib/scenarios.js). Firefox looks up and
// contacts Mozilla hosts on its own unless told otherwise, so it runs only in
// a private network namespace with loopback alone (see lib/netns.js), with a
// profile that also turns those features and name lookups off.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { runIsolated } = require('./lib/netns');

const mode = runIsolated(__filename);
if (mode.skip && process.env.TOLVANE_INTEROP_REQUIRED === '1') {
  test('Firefox WebTransport interop', () => assert.fail(`required but cannot run: ${mode.skip}`));
} else if (mode.skip) {
  test('Firefox WebTransport interop', { skip: mode.skip }, () => {});
} else if (mode.isolated) {
  defineTests();
}

function defineTests() {
  const { PageServer } = require('./lib/page_server');
  const { launchFirefox, findFirefox } = require('./lib/firefox');
  const { defineScenarios } = require('./lib/scenarios');

  describe('Firefox WebTransport interop', { timeout: 120000 }, () => {
    let server;
    let browser;
    let page;

    before(async () => {
      assert.ok(findFirefox(), 'Firefox not found (install the Debian package "firefox-esr" or set FIREFOX_PATH)');
      server = await new PageServer().listen();
      browser = launchFirefox(server.url);
      try {
        // A fresh profile takes Firefox a while to set up.
        page = await server.attach(40000);
      } catch (err) {
        err.message += `\nFirefox output (tail):\n${browser.stderr.slice(-4000)}`;
        throw err;
      }
    });

    after(async () => {
      await server?.close();
      await browser?.close();
      if (process.env.TOLVANE_INTEROP_KEEP_PROFILE === '1') process.stderr.write(`interop: profile kept in ${browser?.userDataDir}\n`);
      else browser?.removeProfile();
    });

    // Firefox gives up on a closed port only when its handshake times out
    // (about 30 s); it does not act on the ICMP port unreachable.
    defineScenarios({ name: 'Firefox', userAgent: /Firefox\//, server: () => server, page: () => page, refusalMs: 40000 });
  });
}
