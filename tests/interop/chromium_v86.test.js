'use strict';
// A v86 guest in a headless Chromium page and one in Node on one segment of
// the relay (lib/v86_scenarios.js), in a private network namespace with
// loopback alone.
const { describe } = require('node:test');

const { isolatedSuite, browserPage } = require('./lib/suite');

isolatedSuite(__filename, 'v86 in Chromium beside v86 in Node', () => {
  const { launchChromium, findChromium } = require('./lib/chromium');
  const { defineV86Scenarios, machineFiles } = require('./lib/v86_scenarios');
  const { guestPrerequisites } = require('../js/helpers/v86_guest');
  describe('v86 in Chromium beside v86 in Node', { timeout: 280000 }, () => {
    const session = browserPage({
      found: findChromium,
      missing: 'Chromium not found (install the Debian package "chromium" or set CHROMIUM_PATH)',
      launch: (url) => launchChromium(url, { lifetimeS: 290 }),
      attachMs: 20000,
      outputName: 'Chromium stderr',
      files: () => {
        const { imageDir } = guestPrerequisites();
        return imageDir ? machineFiles(imageDir) : {};
      },
    });
    defineV86Scenarios({ name: 'Chromium', server: session.server });
  });
}, { timeoutMs: 300000 });
