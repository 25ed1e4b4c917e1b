'use strict';
// Headless Chromium, an independent WebTransport implementation, against the
// reference relay: it opens a session with a pinned certificate hash,
// registers, is assigned an address and exchanges Ethernet frames through the
// relay's switch with a second browser session and with this package's own
// client, and its largest datagrams are echoed and forwarded (the scenarios
// are in lib/scenarios.js, shared with Firefox). Everything runs in a private
// network namespace with loopback only (see lib/netns.js).
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { isolatedSuite, browserPage } = require('./lib/suite');

isolatedSuite(__filename, 'Chromium WebTransport interop', defineTests);

function defineTests() {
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
      const session = browserPage({
        found: findChromium,
        missing: 'Chromium not found (install the Debian package "chromium" or set CHROMIUM_PATH)',
        launch: (url) => launchChromium(url, { extraArgs: variant.args }),
        attachMs: 20000,
        outputName: 'Chromium stderr',
      });

      defineScenarios({ name: 'Chromium', userAgent: /Chrom/, server: session.server, page: session.page });

      test('Chromium made no DNS query and connected to nothing but loopback', async () => {
        await session.server().close();
        await session.browser().close();
        const report = checkNetLog(session.browser().netLogPath);
        assert.ok(report.events > 0, 'the net log has no events');
        assert.deepEqual(report.dnsQueries, [], 'DNS queries were made');
        assert.deepEqual(report.unmappedHosts, [], 'host names escaped the resolver rules');
        assert.deepEqual(report.nonLoopbackTraffic, [], 'traffic to non-loopback peers');
        assert.ok(report.remoteAddresses.some((a) => a.startsWith('127.0.0.1:')), 'the net log shows no loopback connection at all');
      });

      test(`every session Chromium opened spoke ${variant.draft}`, () => {
        const report = checkNetLog(session.browser().netLogPath);
        assert.ok(report.webTransportVersions.length >= 2, `sessions seen: ${JSON.stringify(report.webTransportVersions)}`);
        assert.deepEqual([...new Set(report.webTransportVersions)], [variant.draft]);
      });
    });
  }
}
