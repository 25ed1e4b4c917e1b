'use strict';
// Headless Firefox, a second independent WebTransport implementation, through
// the same scenarios as Chromium (lib/scenarios.js). Firefox looks up and
// contacts Mozilla hosts on its own unless told otherwise, so it runs only in
// a private network namespace with loopback alone (see lib/netns.js), with a
// profile that also turns those features and name lookups off.
const { describe } = require('node:test');

const { isolatedSuite, browserPage } = require('./lib/suite');

isolatedSuite(__filename, 'Firefox WebTransport interop', defineTests);

function defineTests() {
  const { launchFirefox, findFirefox } = require('./lib/firefox');
  const { defineScenarios } = require('./lib/scenarios');

  describe('Firefox WebTransport interop', { timeout: 120000 }, () => {
    const session = browserPage({
      found: findFirefox,
      missing: 'Firefox not found (install the Debian package "firefox-esr" or set FIREFOX_PATH)',
      launch: launchFirefox,
      // A fresh profile takes Firefox a while to set up.
      attachMs: 40000,
      outputName: 'Firefox output',
    });

    // Firefox gives up on a closed port only when its handshake times out
    // (about 30 s); it does not act on the ICMP port unreachable.
    defineScenarios({ name: 'Firefox', userAgent: /Firefox\//, server: session.server, page: session.page, refusalMs: 40000 });
  });
}
