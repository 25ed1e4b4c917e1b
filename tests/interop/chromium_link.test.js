'use strict';
// tolvane-link/browser in headless Chromium, in a private network namespace
// with loopback alone (the scenarios are in lib/link_scenarios.js, shared
// with Firefox).
const { describe } = require('node:test');

const { isolatedSuite, browserPage } = require('./lib/suite');

isolatedSuite(__filename, 'tolvane-link/browser in Chromium', () => {
  const { launchChromium, findChromium } = require('./lib/chromium');
  const { defineLinkScenarios, defineOriginScenarios } = require('./lib/link_scenarios');
  describe('tolvane-link/browser in Chromium', { timeout: 120000 }, () => {
    const session = browserPage({
      found: findChromium,
      missing: 'Chromium not found (install the Debian package "chromium" or set CHROMIUM_PATH)',
      launch: (url) => launchChromium(url, { lifetimeS: 140 }),
      attachMs: 20000,
      outputName: 'Chromium stderr',
    });
    defineOriginScenarios({ name: 'Chromium', server: session.server });
    defineLinkScenarios({ name: 'Chromium', server: session.server });
  });
});
