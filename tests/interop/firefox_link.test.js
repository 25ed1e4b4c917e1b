'use strict';
// tolvane-link/browser in headless Firefox, in a private network namespace
// with loopback alone (the scenarios are in lib/link_scenarios.js, shared
// with Chromium).
const { describe } = require('node:test');

const { isolatedSuite, browserPage } = require('./lib/suite');

isolatedSuite(__filename, 'tolvane-link/browser in Firefox', () => {
  const { launchFirefox, findFirefox } = require('./lib/firefox');
  const { defineLinkScenarios, defineOriginScenarios } = require('./lib/link_scenarios');
  describe('tolvane-link/browser in Firefox', { timeout: 120000 }, () => {
    const session = browserPage({
      found: findFirefox,
      missing: 'Firefox not found (install the Debian package "firefox" or set CHROMIUM_PATH)',
      launch: (url) => launchFirefox(url, { lifetimeS: 140 }),
      attachMs: 40000,
      outputName: 'Firefox output',
    });
    defineOriginScenarios({ name: 'Firefox', server: session.server });
    defineLinkScenarios({
      name: 'Firefox',
      server: session.server,
      // Firefox ESR drops most of a burst of 255 datagrams arriving at once
      // (the page reads them as fast as they come); until the sender paces
      // its chunk trains, the largest frames reach a Firefox page only
      // from the page outwards.
      toPageTodo: { above: 9000, reason: 'Firefox drops most of a 255-datagram burst towards the page' },
    });
  });
});
