'use strict';
// A v86 guest in a headless Firefox page and one in Node on one segment of
// the relay (lib/v86_scenarios.js), in a private network namespace with
// loopback alone.
const { describe } = require('node:test');

const { isolatedSuite, browserPage } = require('./lib/suite');

isolatedSuite(__filename, 'v86 in Firefox beside v86 in Node', () => {
  const { launchFirefox, findFirefox } = require('./lib/firefox');
  const { defineV86Scenarios, machineFiles } = require('./lib/v86_scenarios');
  const { guestPrerequisites } = require('../js/helpers/v86_guest');
  describe('v86 in Firefox beside v86 in Node', { timeout: 280000 }, () => {
    const session = browserPage({
      found: findFirefox,
      missing: 'Firefox not found (install the Debian package "firefox-esr" or set CHROMIUM_PATH)',
      launch: (url) => launchFirefox(url, { lifetimeS: 290 }),
      attachMs: 40000,
      outputName: 'Firefox output',
      files: () => {
        const { imageDir } = guestPrerequisites();
        return imageDir ? machineFiles(imageDir) : {};
      },
    });
    defineV86Scenarios({ name: 'Firefox', server: session.server });
  });
}, { timeoutMs: 300000 });
