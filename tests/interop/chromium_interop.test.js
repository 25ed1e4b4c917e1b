'use strict';
// Headless Chromium, an independent WebTransport implementation, against the
// reference relay: it opens a session with a pinned certificate hash,
// registers, is assigned an address and exchanges Ethernet frames through the
// relay's switch with a second browser session and with this package's own
// client, and its largest datagrams are echoed and forwarded (the scenarios
// are in lib/scenarios.js, shared with Firefox). Everything runs in a private
// network namespace with loopback only (see lib/netns.js).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { runIsolated } = require('./lib/netns');

const mode = runIsolated(__filename);
if (mode.skip && process.env.TOLVANE_INTEROP_REQUIRED === '1') {
  // CI sets this: there a skipped interop test would pass unnoticed.
  test('Chromium WebTransport interop', () => assert.fail(`required but cannot run: ${mode.skip}`));
} else if (mode.skip) {
  test('Chromium WebTransport interop', { skip: mode.skip }, () => {});
} else if (mode.isolated) {
  defineTests();
}

function defineTests() {
  const { PageServer } = require('./lib/page_server');
  const { launchChromium, findChromium } = require('./lib/chromium');
  const { checkNetLog } = require('./lib/netlog');
  const { defineScenarios } = require('./lib/scenarios');

  // Chromium speaks an early WebTransport draft by default and a later one
  // when asked to; the relay must serve both.
  const variants = [
    { name: 'Chromium WebTransport interop', args: [], draft: 'draft-02' },
    { name: 'Chromium WebTransport interop (draft 07)', args: ['--enable-features=EnableWebTransportDraft07'], draft: 'draft-07' },
  ];
  for (const variant of variants) interopSuite(variant);

  function interopSuite(variant) {
    describe(variant.name, { timeout: 60000 }, () => {
      let server;
      let browser;
      let page;

      before(async () => {
        assert.ok(findChromium(), 'Chromium not found (install the Debian package "chromium" or set CHROMIUM_PATH)');
        server = await new PageServer().listen();
        browser = launchChromium(server.url, { extraArgs: variant.args });
        try {
          page = await server.attach(20000);
        } catch (err) {
          err.message += `\nChromium stderr (tail):\n${browser.stderr.slice(-4000)}`;
          throw err;
        }
      });

      after(async () => {
        await server?.close();
        await browser?.close();
        // TOLVANE_INTEROP_KEEP_PROFILE=1 keeps the profile and net log for a look.
        if (process.env.TOLVANE_INTEROP_KEEP_PROFILE === '1') process.stderr.write(`interop: profile kept in ${browser?.userDataDir}\n`);
        else browser?.removeProfile();
      });

      defineScenarios({ name: 'Chromium', userAgent: /Chrom/, server: () => server, page: () => page });

      test('Chromium made no DNS query and connected to nothing but loopback', async () => {
        await server.close();
        await browser.close();
        const report = checkNetLog(browser.netLogPath);
        assert.ok(report.events > 0, 'the net log has no events');
        assert.deepEqual(report.dnsQueries, [], 'DNS queries were made');
        assert.deepEqual(report.unmappedHosts, [], 'host names escaped the resolver rules');
        assert.deepEqual(report.nonLoopbackTraffic, [], 'traffic to non-loopback peers');
        assert.ok(report.remoteAddresses.some((a) => a.startsWith('127.0.0.1:')), 'the net log shows no loopback connection at all');
      });

      test(`every session Chromium opened spoke ${variant.draft}`, () => {
        const report = checkNetLog(browser.netLogPath);
        assert.ok(report.webTransportVersions.length >= 2, `sessions seen: ${JSON.stringify(report.webTransportVersions)}`);
        assert.deepEqual([...new Set(report.webTransportVersions)], [variant.draft]);
      });
    });
  }
}
