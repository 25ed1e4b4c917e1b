'use strict';
// A Register lost on the way to the relay: the client repeats it (after 1,
// 2, 4, then every 8 s) until the relay answers, within the same session.
// The relay's --ignore-first switch loses the first datagrams of every
// session; the Register and the first heartbeat are the first two.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { connectClient } = require('../helpers/fixtures');
const { waitUntil } = require('../helpers/wait');

const CASES = [
  { ignored: 1, lost: 'the first Register', withinMs: 6000 },
  { ignored: 3, lost: 'the first Register, the first heartbeat and the first repeat', withinMs: 12000 },
];

for (const { ignored, lost, withinMs } of CASES) {
  describe(`a relay that loses ${lost}`, { timeout: 40000 }, () => {
    let relay;
    let host;
    before(async () => {
      ({ relay, host } = await startRelayAndHost(['--ignore-first', String(ignored)], { log: 'info' }, {
        env: { TOLVANE_LOG: 'tolvane::relay=debug' },
      }));
    });
    after(() => stopRelayAndHost({ relay, host }));

    it('still registers the client, on its first session', async () => {
      await connectClient(host, 'a', relay, { timeoutMs: withinMs });
      const s = await host.snapshot('a');
      assert.deepEqual(
        { status: s.status, connected: s.connected, registered: s.registered, attempts: s.attempts, ip: s.ip },
        { status: 2, connected: true, registered: true, attempts: 1, ip: '10.0.0.2' },
      );
      assert.equal(await host.call('a', 'connectionAttempts'), 1);
      assert.deepEqual(host.log.find(/Connection lost|Scheduling reconnection|Failed to send registration/), []);
      // The relay did lose what it was told to (its log may trail the answer).
      await waitUntil(() => relay.stderrText.includes(`datagram ${ignored} of ${ignored} ignored (--ignore-first)`), {
        timeoutMs: 2000,
        what: `the relay to report ${ignored} ignored datagrams; its log:\n${relay.stderrText}`,
      });
    });
  });
}
